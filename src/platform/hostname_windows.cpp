// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>

#include "platform/hostname.h"
#include "platform/win32_util.h"

namespace kavro::platform {

Result<std::string> dnsHostName() {
  // Ask for the size first: DNS names may be longer than NetBIOS names.
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return fail(win::lastError());
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) {
    return fail(win::lastError());
  }
  buf.resize(size);
  return win::narrow(buf);
}

}  // namespace kavro::platform
