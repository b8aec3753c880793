// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <filesystem>
#include <vector>

#include "platform/file_access.h"
#include "platform/win32_util.h"

namespace kavro::platform {

using win::widen;

namespace {

// A well-known SID in a buffer of its own.
std::vector<unsigned char> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<unsigned char> sid(size);
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

}  // namespace

namespace {

Status applyAdministratorsOnly(const std::string& path, DWORD inherit) {
  auto system = wellKnownSid(WinLocalSystemSid);
  auto admins = wellKnownSid(WinBuiltinAdministratorsSid);
  if (system.empty() || admins.empty()) return fail(win::lastError());
  const DWORD aclSize = sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) +
                        static_cast<DWORD>(system.size() + admins.size());
  std::vector<unsigned char> buf(aclSize);
  auto* acl = reinterpret_cast<PACL>(buf.data());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, system.data()) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, admins.data())) {
    return fail(win::lastError());
  }
  std::wstring wpath = widen(path);
  DWORD rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, acl, nullptr);
  if (rc != ERROR_SUCCESS) return fail(path + ": " + win::systemMessage(rc));
  return {};
}

}  // namespace

Status restrictToAdministrators(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(widen(folder)), ec);
  if (ec) return fail(folder + ": " + ec.message());
  return applyAdministratorsOnly(folder, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

Status restrictFileToAdministrators(const std::string& file) {
  return applyAdministratorsOnly(file, 0);
}

Result<bool> othersCanRead(const std::string& path) {
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath = widen(path);
  DWORD rc = GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(path + ": " + win::systemMessage(rc));
  auto system = wellKnownSid(WinLocalSystemSid);
  auto admins = wellKnownSid(WinBuiltinAdministratorsSid);
  // No DACL at all: everybody has every right.
  bool others = dacl == nullptr;
  const ACCESS_MASK reading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  for (DWORD i = 0; dacl && !others && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
      continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (!(ace->Mask & reading)) continue;
    PSID sid = &ace->SidStart;
    bool trusted = (!system.empty() && EqualSid(sid, system.data())) ||
                   (!admins.empty() && EqualSid(sid, admins.data())) ||
                   (owner && EqualSid(sid, owner));
    others = !trusted;
  }
  LocalFree(sd);
  return others;
}

}  // namespace kavro::platform
