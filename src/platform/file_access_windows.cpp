// Reads the DACL rather than trying to open the file as someone else: the
// agent cannot impersonate other accounts, and the DACL is what an operator
// changes to fix it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include "platform/file_access.h"
#include "platform/win32_util.h"

namespace kavro::platform {

namespace {

// Accounts that may read any file anyway: the owner, SYSTEM, Administrators.
bool trusted(PSID sid, PSID owner) {
  if (owner != nullptr && EqualSid(sid, owner)) return true;
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

constexpr DWORD kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

}  // namespace

Result<bool> readableByOthers(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(win::widen(path).c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return failWrap("read access of " + path + ": ", win::winError(rc));
  bool open = dacl == nullptr;  // no DACL: everyone has every right
  for (DWORD i = 0; !open && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
      continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kReadRights) == 0) continue;
    if (!trusted(const_cast<DWORD*>(&allowed->SidStart), owner)) open = true;
  }
  LocalFree(sd);
  return open;
}

}  // namespace kavro::platform
