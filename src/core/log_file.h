// A log file that rotates by size: before a line would take the file past
// `maxBytes`, the file becomes <path>.1, older ones move up to <path>.<keep>
// and the oldest is dropped. Lines are written whole and flushed at once, so
// a crash loses nothing already logged. (spdlog's rotating sink does the
// same, but it is not among the Windows program's libraries, and the line
// format is the logger's own; the rotation alone is small.)
//
// Not thread-safe: the logger calls it under its own lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kavro::log {

inline constexpr uint64_t kRotateBytes = 10ull * 1024 * 1024;
inline constexpr int kKeepFiles = 3;

class RotatingFile {
 public:
  // Creates missing parent folders and opens the file for appending. The
  // error holds the system's reason ("Permission denied").
  static Result<std::unique_ptr<RotatingFile>> open(const std::string& path,
                                                    uint64_t maxBytes = kRotateBytes,
                                                    int keep = kKeepFiles);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one line (without its line break). Returns false when the line
  // could not be written to the file, so the caller can put it elsewhere.
  bool write(std::string_view line);

 private:
  RotatingFile(std::string path, uint64_t maxBytes, int keep)
      : path_(std::move(path)), maxBytes_(maxBytes), keep_(keep) {}
  Status reopen();
  void rotate();

  std::string path_;
  uint64_t maxBytes_;
  int keep_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace kavro::log
