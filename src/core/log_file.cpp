#include "core/log_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kavro::log {

namespace fs = std::filesystem;

namespace {

// Paths are UTF-8 everywhere in the agent; Windows needs them as UTF-16.
fs::path toPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Windows tools expect CR LF; the file is opened in binary mode so that the
// byte count below is the file's size.
#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

}  // namespace

Result<std::unique_ptr<RotatingFile>> RotatingFile::open(const std::string& path, uint64_t maxBytes,
                                                         int keep) {
  if (path.empty()) return fail("empty path");
  std::unique_ptr<RotatingFile> f(new RotatingFile(path, maxBytes, keep));
  std::error_code ec;
  fs::path parent = toPath(path).parent_path();
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message(), ec.value());
  }
  if (auto st = f->reopen(); !st) return fail(st.error());
  return f;
}

RotatingFile::~RotatingFile() {
  if (file_) std::fclose(file_);
}

Status RotatingFile::reopen() {
  if (file_) std::fclose(file_);
  errno = 0;
#ifdef _WIN32
  file_ = _wfopen(toPath(path_).c_str(), L"ab");
#else
  file_ = std::fopen(path_.c_str(), "ab");
#endif
  if (!file_) {
    int err = errno;
    if (err == 0) return fail("cannot open");
    return fail(std::generic_category().message(err), err);
  }
  std::error_code ec;
  uint64_t size = fs::file_size(toPath(path_), ec);
  size_ = ec ? 0 : size;
  return {};
}

void RotatingFile::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  // Move each old file up one place; failures (a reader holding a file on
  // Windows) leave that file where it is and the agent keeps writing.
  std::error_code ec;
  fs::path base = toPath(path_);
  auto numbered = [&](int i) {
    fs::path p = base;
    p += "." + std::to_string(i);
    return p;
  };
  fs::remove(numbered(keep_), ec);
  for (int i = keep_ - 1; i >= 1; --i) {
    if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
  }
  if (keep_ > 0) {
    fs::rename(base, numbered(1), ec);
  } else {
    fs::remove(base, ec);
  }
  (void)reopen();
}

bool RotatingFile::write(std::string_view line) {
  uint64_t n = line.size() + kLineEnd.size();
  if (file_ && size_ > 0 && size_ + n > maxBytes_) rotate();
  // A file that could not be reopened is tried again at the next line.
  if (!file_ && !reopen()) return false;
  std::string out(line);
  out.append(kLineEnd);
  bool ok = std::fwrite(out.data(), 1, out.size(), file_) == out.size();
  ok = std::fflush(file_) == 0 && ok;
  size_ += n;
  return ok;
}

}  // namespace kavro::log
