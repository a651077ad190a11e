#pragma once
// Errors are values: an Error carries a message text, a Result<T> is either a T or an Error.

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  // What a caller may need to tell apart; most failures are just Other.
  enum class Code {
    Other,
    NotFound,  // the thing asked for does not exist (any more)
  };

  Error() = default;
  explicit Error(std::string message, Code code = Code::Other)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  Code code() const { return code_; }

  // "context: inner message", the one way errors are wrapped; the code stays.
  Error Wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message_, code_);
  }

  // An error that describes errno (or the given errno value) after a context.
  static Error FromErrno(std::string_view context, int err = errno) {
    return Error(std::string(context) + ": " + std::strerror(err));
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  Code code_ = Code::Other;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Wraps the error of a failed result with a context; passes a success through.
template <class T>
Result<T> Wrap(Result<T> r, std::string_view context) {
  if (r) return r;
  return std::unexpected<Error>(r.error().Wrap(context));
}

}  // namespace base
