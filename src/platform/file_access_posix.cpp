#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/file_access.h"

namespace kavro::platform {

Result<bool> readableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    return fail("stat " + path + ": " + std::strerror(e), e);
  }
  return (st.st_mode & S_IROTH) != 0;
}

}  // namespace kavro::platform
