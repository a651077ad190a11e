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
    NotFound,    // the thing asked for does not exist (any more)
    Busy,        // another process holds the database lock past the time limit
    Damaged,     // the database file is damaged: only reads are served
    Unreadable,  // the thing exists but cannot be read (a row of no known form)
  };

  Error() = default;
  explicit Error(std::string message, Code code = Code::Other)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  Code code() const { return code_; }
  // The failure in a few words without where it happened ("database or disk is full"),
  // for answers that must not name files; the whole message when none was given.
  const std::string& cause() const { return cause_.empty() ? message_ : cause_; }
  Error WithCause(std::string cause) const {
    Error e = *this;
    e.cause_ = std::move(cause);
    return e;
  }

  // "context: inner message", the one way errors are wrapped; the code and the cause stay.
  Error Wrap(std::string_view context) const {
    Error e(std::string(context) + ": " + message_, code_);
    e.cause_ = cause_;
    return e;
  }

  // An error that describes errno (or the given errno value) after a context.
  static Error FromErrno(std::string_view context, int err = errno) {
    return Error(std::string(context) + ": " + std::strerror(err));
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  Code code_ = Code::Other;
  std::string cause_;
};

// A std::expected that cannot be dropped: the attribute sits on the type, so every function
// returning one is [[nodiscard]], virtual ones included (g++ 12 ignores the attribute on a
// virtual function at a call through the base). `(void)` marks a result left unread on purpose.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
  Result() = default;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit
};

// The one spelling for failing and for passing an error on:
//   return base::Fail("no such alarm");
//   if (!r) return base::Fail(r.error());                    // as it came
//   if (!r) return base::Fail(r.error().Wrap("open database")); // with where it happened
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace base
