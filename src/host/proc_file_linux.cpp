#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/proc_file.h"

namespace kavro::host {

Error procOsError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err), err);
}

Result<ProcFile> readProcFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(procOsError("open", path, errno));
  ProcFile out;
  std::string& buf = out.text;
  // One byte past the limit tells a file that fits from one that does not.
  const size_t want = limit + 1;
  // Most files read here (a process's stat, status, io; uptime, loadavg)
  // are far below a page: they go through a buffer on the stack and are
  // copied once, at their size, instead of growing a zero-filled string.
  char small[4096];
  size_t have = 0;
  const size_t smallWant = std::min(sizeof small, want);
  bool eof = false;
  while (have < smallWant) {
    ssize_t n = ::read(fd, small + have, smallWant - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(procOsError("read", path, err));
    }
    if (n == 0) {
      eof = true;
      break;
    }
    have += static_cast<size_t>(n);
  }
  buf.assign(small, have);
  size_t chunk = 8192;
  while (!eof) {
    have = buf.size();
    if (have >= want) break;
    size_t ask = std::min(chunk, want - have);
    buf.resize(have + ask);
    ssize_t n = ::read(fd, buf.data() + have, ask);
    if (n < 0) {
      buf.resize(have);
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(procOsError("read", path, err));
    }
    buf.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
    chunk = std::min<size_t>(chunk * 2, 256 * 1024);
  }
  ::close(fd);
  if (buf.size() > limit) {
    buf.resize(limit);
    out.truncated = true;
  }
  return out;
}

}  // namespace kavro::host
