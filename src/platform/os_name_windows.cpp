// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>

#include "platform/os_name.h"
#include "platform/win32_util.h"

namespace kavro::platform {

namespace {

// GetVersionEx lies to programs without a compatibility manifest; the
// kernel's own answer does not.
bool kernelVersion(RTL_OSVERSIONINFOW& v) {
  using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  v = {};
  v.dwOSVersionInfoSize = sizeof(v);
  return fn != nullptr && fn(&v) == 0;
}

std::string registryText(const wchar_t* value) {
  DWORD size = 0;
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t)) {
    return "";
  }
  std::wstring buf(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, buf.data(), &size) !=
      ERROR_SUCCESS) {
    return "";
  }
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return win::narrow(buf);
}

}  // namespace

std::string osReleasePrettyName(std::string_view) { return ""; }

std::string osDisplayName() {
  RTL_OSVERSIONINFOW v;
  const bool haveVersion = kernelVersion(v);
  std::string name = registryText(L"ProductName");
  // Windows 11 kept "Windows 10" in ProductName; its builds start at 22000.
  if (haveVersion && v.dwBuildNumber >= 22000 && name.starts_with("Windows 10")) {
    name.replace(0, 10, "Windows 11");
  }
  if (name.empty()) {
    name = haveVersion ? "Windows " + std::to_string(v.dwMajorVersion) + "." +
                             std::to_string(v.dwMinorVersion)
                       : std::string("Windows");
  }
  if (auto display = registryText(L"DisplayVersion"); !display.empty()) name += " " + display;
  if (haveVersion) name += " (build " + std::to_string(v.dwBuildNumber) + ")";
  return name;
}

}  // namespace kavro::platform
