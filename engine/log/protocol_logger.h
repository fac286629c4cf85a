#pragma once
// The logger interface that the protocol libraries (TUN stack, multiplexing, Shadowsocks,
// Hysteria2, WireGuard, ShadowTLS, ...) take, and the two adapters that feed their messages
// into the engine's logger. A library passes its operands; they are joined like a plain
// print (operands concatenated, a space between two operands when neither is a text).
// The adapters are stateless and safe to use from any thread.

#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/log.h"

namespace tessik::log {

namespace detail {

template <typename T>
constexpr bool IsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void AppendOperand(std::string& out, const T& value) {
  if constexpr (IsText<T>) {
    out += std::string_view(value);
  } else if constexpr (fmt::is_formattable<T>::value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else {
    std::ostringstream stream;
    stream << value;
    out += stream.str();
  }
}

}  // namespace detail

// Joins operands the way the libraries expect their messages to be joined.
template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool previousIsText = true;
  bool first = true;
  auto append = [&]<typename T>(const T& value) {
    constexpr bool isText = detail::IsText<T>;
    if (!first && !isText && !previousIsText) out += ' ';
    detail::AppendOperand(out, value);
    previousIsText = isText;
    first = false;
  };
  (append(args), ...);
  return out;
}

class ContextLogger {
 public:
  enum class Op { Trace, Debug, Info, Warn, Error };

  virtual ~ContextLogger() = default;
  // The engine level this logger maps a library operation to.
  virtual LogLevel LevelOf(Op op) const = 0;

  template <typename... Args>
  void Trace(const Args&... args) const {
    Log(Op::Trace, args...);
  }
  template <typename... Args>
  void Debug(const Args&... args) const {
    Log(Op::Debug, args...);
  }
  template <typename... Args>
  void Info(const Args&... args) const {
    Log(Op::Info, args...);
  }
  template <typename... Args>
  void Warn(const Args&... args) const {
    Log(Op::Warn, args...);
  }
  template <typename... Args>
  void Error(const Args&... args) const {
    Log(Op::Error, args...);
  }

  // The context forms; the context is not used.
  template <typename Context, typename... Args>
  void TraceContext(const Context&, const Args&... args) const {
    Log(Op::Trace, args...);
  }
  template <typename Context, typename... Args>
  void DebugContext(const Context&, const Args&... args) const {
    Log(Op::Debug, args...);
  }
  template <typename Context, typename... Args>
  void InfoContext(const Context&, const Args&... args) const {
    Log(Op::Info, args...);
  }
  template <typename Context, typename... Args>
  void WarnContext(const Context&, const Args&... args) const {
    Log(Op::Warn, args...);
  }
  template <typename Context, typename... Args>
  void ErrorContext(const Context&, const Args&... args) const {
    Log(Op::Error, args...);
  }

 private:
  template <typename... Args>
  void Log(Op op, const Args&... args) const {
    LogLevel level = LevelOf(op);
    // The joined text is the message itself, never a format: a library message holding braces
    // or percent signs is logged as it is.
    if (Wanted(level)) Emit(level, Sprint(args...));
  }
};

// Trace and Debug at debug, Info at info, Warn at warning, Error at error.
const ContextLogger& ProtocolLogger();
// As ProtocolLogger, but Info at debug (for chatty services such as inbound multiplexing).
const ContextLogger& QuietProtocolLogger();

}  // namespace tessik::log
