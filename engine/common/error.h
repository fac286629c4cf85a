#pragma once
// Errors are values. An `Error` is an immutable, cheaply copied handle to one failure:
//   - its text is what a user or the app sees ("context: cause" once wrapped);
//   - its cause chain stays testable with `Is` (the "%w" of the texts we print);
//   - joined errors carry several parts whose texts are separated by line breaks;
//   - the shared sentinels below are compared by identity, never by text.
// `Result<T>` is `std::expected<T, Error>`; `Status` is the void form.
// Errors may be created and inspected from any thread.

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessik {

class Error {
 public:
  // A plain error with the given text.
  static Error New(std::string text);
  // "context: cause", keeping `cause` recognisable.
  static Error Wrap(const Error& cause, std::string_view context);
  // An error with a fully formatted text that still names `cause` as its wrapped cause
  // (for texts where the cause is not at the end, e.g. "dns resolve failed: %w").
  static Error WithCause(std::string text, const Error& cause);
  // Parts separated by line breaks; empty parts are dropped. Joining nothing gives no error.
  static std::optional<Error> Join(const std::vector<Error>& parts);
  // An operating-system or Asio error code; the text is the code's message.
  static Error FromCode(std::error_code code);
  static Error FromErrno(int errnum);
  // A sentinel: a shared error value compared by identity. Keep it in a function-local static
  // that is never destroyed (`static const Error& e = *new Error(Error::Sentinel(...))`):
  // worker threads may still read sentinels while the process runs its exit handlers.
  static Error Sentinel(std::string text, bool timeout = false);

  const std::string& Text() const;
  // The errors wrapped directly by this one (one for a wrap, several for a join).
  const std::vector<Error>& Causes() const;
  // The error code this error was made from, or an empty code.
  std::error_code Code() const;
  // True when this error or any error it wraps reports a time-out.
  bool IsTimeout() const;

  // Same identity (the same error value, not merely the same text).
  bool Same(const Error& other) const { return rep_ == other.rep_; }

  struct Rep;

 private:
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` is `target` or wraps it anywhere in its cause tree.
bool Is(const Error& err, const Error& target);
// True when `err` or one of its causes was made from an error code equal to `code`.
bool IsCode(const Error& err, std::error_code code);

// Shared sentinel errors, returned unwrapped and compared with `Is`.
const Error& ErrTimeout();      // "i/o timeout", reports itself as a time-out
const Error& ErrEOF();          // "EOF"
const Error& ErrClosedPipe();   // "io: read/write on closed pipe"
const Error& ErrShortBuffer();  // "short buffer"
const Error& ErrNetClosing();   // "use of closed network connection"

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error::New(std::move(text)));
}
// Errorf-like helper: a formatted plain error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tessik

template <>
struct fmt::formatter<tessik::Error> : fmt::formatter<std::string_view> {
  auto format(const tessik::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
