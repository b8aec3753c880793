// The file's DACL admits the account that owns this process and nobody else,
// and is protected so that no ACE is inherited from the directory.
// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/owner_acl.h"
#include "platform/owner_file.h"
#include "platform/win32_util.h"

namespace kavro::platform {

using win::lastError;
using win::UniqueHandle;

namespace win {

Result<OwnerOnlyAcl> OwnerOnlyAcl::forCurrentUser() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(lastError());
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return fail(lastError());
  OwnerOnlyAcl o;
  o.user_.resize(size);
  if (!GetTokenInformation(token.get(), TokenUser, o.user_.data(), size, &size)) {
    return fail(lastError());
  }
  PSID owner = reinterpret_cast<TOKEN_USER*>(o.user_.data())->User.Sid;
  o.sidOffset_ = static_cast<unsigned char*>(owner) - o.user_.data();

  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(owner);
  o.acl_.resize(aclSize);
  auto* acl = reinterpret_cast<PACL>(o.acl_.data());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, owner)) {
    return fail(lastError());
  }
  o.sd_.resize(sizeof(SECURITY_DESCRIPTOR));
  auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(o.sd_.data());
  if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return fail(lastError());
  }
  return o;
}

}  // namespace win

Status writeOwnerOnlyFile(const std::string& path, std::string_view content) {
  auto access = win::OwnerOnlyAcl::forCurrentUser();
  if (!access) return fail(access.error());
  auto* acl = static_cast<PACL>(access->acl());
  SECURITY_ATTRIBUTES sa{sizeof sa, access->securityDescriptor(), FALSE};

  UniqueHandle file(CreateFileW(win::widen(path).c_str(), GENERIC_WRITE | WRITE_DAC, 0, &sa,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return failWrap("open " + path + ": ", lastError());
  // CreateFileW ignores the security attributes when the file already
  // exists, so an old file's looser DACL is replaced before any content lands.
  DWORD rc = SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, acl, nullptr);
  if (rc != ERROR_SUCCESS) return failWrap("set access of " + path + ": ", win::winError(rc));

  while (!content.empty()) {
    DWORD chunk = content.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(content.size());
    DWORD written = 0;
    if (!WriteFile(file.get(), content.data(), chunk, &written, nullptr)) {
      return failWrap("write " + path + ": ", lastError());
    }
    content.remove_prefix(written);
  }
  return {};
}

}  // namespace kavro::platform
