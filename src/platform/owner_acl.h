// The access list of owner-only files, open to tests. Windows only, yet free
// of <windows.h>.
#pragma once

#include <vector>

#include "core/error.h"

namespace kavro::platform::win {

// A protected DACL with one ACE: all file rights for the user of this
// process's token. Nothing is inherited from the parent directory.
class OwnerOnlyAcl {
 public:
  static Result<OwnerOnlyAcl> forCurrentUser();

  // Move-only: the descriptor points into the ACL's buffer.
  OwnerOnlyAcl(OwnerOnlyAcl&&) = default;
  OwnerOnlyAcl& operator=(OwnerOnlyAcl&&) = default;
  OwnerOnlyAcl(const OwnerOnlyAcl&) = delete;
  OwnerOnlyAcl& operator=(const OwnerOnlyAcl&) = delete;

  void* acl() { return acl_.data(); }                     // PACL
  void* securityDescriptor() { return sd_.data(); }       // PSECURITY_DESCRIPTOR (absolute)
  void* ownerSid() { return user_.data() + sidOffset_; }  // PSID

 private:
  OwnerOnlyAcl() = default;
  std::vector<unsigned char> user_;  // TOKEN_USER with its SID
  size_t sidOffset_ = 0;
  std::vector<unsigned char> acl_;
  std::vector<unsigned char> sd_;
};

}  // namespace kavro::platform::win
