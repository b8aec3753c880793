// Small Win32 helpers shared by the Windows files (*_windows.cpp and the
// Windows tests): system error texts as Error values, UTF-8 <-> UTF-16, and an
// owning handle. Windows only, yet free of <windows.h> so that including it
// drags nothing into other code.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace kavro::platform::win {

// The system's text for an error code (FormatMessageW, trimmed, as UTF-8).
// Falls back to "Windows error 0x%08X" when the system has no text for it.
std::string systemMessage(unsigned long code);

// An Error with the system text and code() = the code.
Error winError(unsigned long code);
// winError(GetLastError()).
Error lastError();

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// Owns one kernel handle; closes it on destruction. Null and
// INVALID_HANDLE_VALUE both count as empty.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  void* get() const { return h_; }
  explicit operator bool() const;
  void reset(void* h = nullptr);
  void* release() { return std::exchange(h_, nullptr); }

 private:
  void* h_ = nullptr;
};

}  // namespace kavro::platform::win
