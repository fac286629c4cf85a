#include "log/protocol_logger.h"

namespace tessik::log {

namespace {

class Adapter final : public ContextLogger {
 public:
  explicit Adapter(LogLevel infoLevel) : infoLevel_(infoLevel) {}

  LogLevel LevelOf(Op op) const override {
    switch (op) {
      case Op::Trace:
      case Op::Debug:
        return LogLevel::DEBUG;
      case Op::Info:
        return infoLevel_;
      case Op::Warn:
        return LogLevel::WARNING;
      case Op::Error:
        return LogLevel::ERROR;
    }
    return LogLevel::DEBUG;
  }

 private:
  const LogLevel infoLevel_;
};

}  // namespace

const ContextLogger& ProtocolLogger() {
  static const Adapter logger(LogLevel::INFO);
  return logger;
}

const ContextLogger& QuietProtocolLogger() {
  static const Adapter logger(LogLevel::DEBUG);
  return logger;
}

}  // namespace tessik::log
