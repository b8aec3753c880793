// The child program of the Windows child-process tests.
//   child_helper report <file> [args...]  writes what it received to <file>:
//       the arguments after <file> as its C runtime split them, NUL-terminated,
//       then "stdin:eof" or "stdin:data"; then writes one line to stdout and
//       one to stderr and exits with status 3.
//   child_helper sleep <ms>               sleeps, then exits with status 0.
//   child_helper env <file>               writes the names of its environment
//       variables to <file>, one a line, and exits with status 0.
// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void writeAll(HANDLE h, const std::string& s) {
  DWORD done = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &done, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return 64;
  std::wstring mode = argv[1];
  if (mode == L"sleep") {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (mode == L"env") {
    std::string names;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return 65;
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      // Entries such as "=C:=C:\dir" name a drive's directory, not a variable.
      const wchar_t* eq = wcschr(e + 1, L'=');
      names += utf8(std::wstring(e, eq == nullptr ? wcslen(e) : size_t(eq - e)).c_str()) + "\n";
    }
    FreeEnvironmentStringsW(block);
    HANDLE f = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 65;
    writeAll(f, names);
    CloseHandle(f);
    return 0;
  }
  if (mode != L"report") return 64;

  std::string out;
  for (int i = 3; i < argc; ++i) {
    out += utf8(argv[i]);
    out.push_back('\0');
  }
  char buf[16];
  DWORD got = 0;
  BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr);
  out += (ok && got == 0) ? "stdin:eof" : "stdin:data";
  HANDLE f = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 65;
  writeAll(f, out);
  CloseHandle(f);
  writeAll(GetStdHandle(STD_OUTPUT_HANDLE), "child stdout\n");
  writeAll(GetStdHandle(STD_ERROR_HANDLE), "child stderr\n");
  return 3;
}
