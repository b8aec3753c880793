// Owner-only files on POSIX. The mode is fixed on the open descriptor
// before anything is written, so the secret never sits in a file that
// others may read, even when an older copy was created with a wider mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/owner_file.h"

namespace kavro::platform {

namespace {

Error osError(const char* op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return Error(std::string(op) + " " + path + ": " + text, err);
}

}  // namespace

Status writeOwnerOnlyFile(const std::string& path, std::string_view content) {
  // O_NOFOLLOW: a link planted in the directory must not receive the key.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  auto closeWith = [&](Error e) -> Status {
    ::close(fd);
    return fail(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return closeWith(osError("chmod", path, errno));
  if (::ftruncate(fd, 0) != 0) return closeWith(osError("truncate", path, errno));
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return closeWith(osError("write", path, errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(osError("close", path, errno));
  return {};
}

}  // namespace kavro::platform
