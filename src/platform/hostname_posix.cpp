#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/hostname.h"

namespace kavro::platform {

Result<std::string> dnsHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    int e = errno;
    return fail(std::strerror(e), e);
  }
  return std::string(buf);
}

}  // namespace kavro::platform
