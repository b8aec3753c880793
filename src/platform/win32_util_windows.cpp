// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstdio>

#include "platform/win32_util.h"

namespace kavro::platform::win {

namespace {
bool isValid(void* h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

std::string formatFrom(DWORD flags, HMODULE module, DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                           module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return {};
  std::wstring_view text(buf, n);
  // System texts end in CR LF (and sometimes a blank); a log line needs none of it.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string out = narrow(text);
  LocalFree(buf);
  return out;
}
}  // namespace

std::string systemMessage(unsigned long code) {
  std::string text = formatFrom(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
  if (text.empty()) {
    // Performance-data statuses live in pdh.dll's message table, not the system's.
    if (HMODULE pdh = GetModuleHandleW(L"pdh.dll")) {
      text = formatFrom(FORMAT_MESSAGE_FROM_HMODULE, pdh, code);
    }
  }
  if (text.empty()) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "Windows error 0x%08lX", code);
    text = buf;
  }
  return text;
}

Error winError(unsigned long code) { return Error(systemMessage(code), static_cast<int>(code)); }

Error lastError() { return winError(GetLastError()); }

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

UniqueHandle::operator bool() const { return isValid(h_); }

void UniqueHandle::reset(void* h) {
  if (isValid(h_)) CloseHandle(h_);
  h_ = h;
}

}  // namespace kavro::platform::win
