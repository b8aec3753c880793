// Reads back what the installer tests check from the Windows side:
//   resource_check version <exe>             the version resource's FileVersion and
//                                            ProductVersion strings and the fixed
//                                            file version, one per line
//   resource_check event <exe> <kind> <text> the description Event Viewer shows for an
//                                            event of <kind> (error, warning, info)
//                                            the service reports with <text>, from
//                                            <exe>'s message table
//   resource_check readable <path>           "others" or "private"
//   resource_check idle                      waits until its standard input ends
// Exit status 0, or 1 with the error on stderr.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/file_access.h"
#include "platform/win32_util.h"

using kavro::platform::win::narrow;
using kavro::platform::win::widen;

namespace {

int version(const std::string& exe) {
  std::wstring path = widen(exe);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) {
    std::fprintf(stderr, "no version resource: %lu\n", GetLastError());
    return 1;
  }
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return 1;
  for (const wchar_t* name : {L"FileVersion", L"ProductVersion", L"ProductName"}) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(data.data(), key.c_str(), &value, &len)) return 1;
    std::printf("%s\n", narrow(static_cast<wchar_t*>(value)).c_str());
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len)) return 1;
  std::printf("%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
              HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  return 0;
}

int event(const std::string& exe, const std::string& kind, const std::string& text) {
  using kavro::platform::eventlog::Kind;
  Kind k = kind == "error" ? Kind::kError : kind == "warning" ? Kind::kWarning : Kind::kInfo;
  auto out = kavro::platform::eventlog::render(exe, k, text);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", out->c_str());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  if (args.size() == 2 && args[0] == "version") return version(args[1]);
  if (args.size() == 4 && args[0] == "event") return event(args[1], args[2], args[3]);
  if (args.size() == 2 && args[0] == "readable") {
    auto others = kavro::platform::othersCanRead(args[1]);
    if (!others) {
      std::fprintf(stderr, "%s\n", others.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", *others ? "others" : "private");
    return 0;
  }
  if (args.size() == 1 && args[0] == "idle") {
    char buf[64];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    return 0;
  }
  std::fprintf(stderr, "usage: resource_check version|event|readable|idle ...\n");
  return 2;
}
