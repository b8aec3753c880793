#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/file_access.h"

namespace kavro::platform {

Status restrictToAdministrators(const std::string&) {
  return fail("restricting a folder to administrators is not available on this system");
}

Status restrictFileToAdministrators(const std::string&) {
  return fail("restricting a file to administrators is not available on this system");
}

Result<bool> othersCanRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(path + ": " + std::strerror(errno));
  if (st.st_mode & S_IROTH) return true;
  if (!(st.st_mode & S_IRGRP) || st.st_gid == 0) return false;
  // A group of the owner's own (Debian's user private groups) adds nobody.
  const struct passwd* owner = ::getpwuid(st.st_uid);
  return !(owner && owner->pw_gid == st.st_gid);
}

}  // namespace kavro::platform
