// Errors as values. An Error carries the full text a user sees and,
// when it wraps another, that cause, so callers can both print it
// and look through it (the "%w" of the log formats).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kavro {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  // "prefix" + cause's text, keeping the cause (the "%w" convention).
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.message_, cause.code_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // A text of the caller's own shape around a cause, for forms such as
  // "%w: suffix" where the cause's text is not a prefix. Keeps cause and code.
  static Error withCause(std::string message, Error cause) {
    Error e(std::move(message), cause.code_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  // OS error number (errno on POSIX, GetLastError()/HRESULT on Windows), 0 if none.
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given code.
  bool hasCode(int code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

 private:
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Shorthand for "prefix: %w" wrapping in one return statement.
inline std::unexpected<Error> failWrap(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::wrap(prefix, std::move(cause)));
}

}  // namespace kavro
