#include "common/error.h"

#include <cerrno>

namespace tessik {

struct Error::Rep {
  std::string text;
  std::vector<Error> causes;
  std::error_code code;
  bool timeout = false;
};

namespace {

std::string JoinTexts(const std::vector<Error>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '\n';
    out += p.Text();
  }
  return out;
}

}  // namespace

Error Error::Sentinel(std::string text, bool timeout) {
  auto rep = std::make_shared<Error::Rep>();
  rep->text = std::move(text);
  rep->timeout = timeout;
  return Error(std::move(rep));
}

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  auto rep = std::make_shared<Rep>();
  rep->text = fmt::format("{}: {}", context, cause.Text());
  rep->causes.push_back(cause);
  return Error(std::move(rep));
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->causes.push_back(cause);
  return Error(std::move(rep));
}

std::optional<Error> Error::Join(const std::vector<Error>& parts) {
  std::vector<Error> kept;
  for (const auto& p : parts) {
    if (!p.Text().empty()) kept.push_back(p);
  }
  if (kept.empty()) return std::nullopt;
  auto rep = std::make_shared<Rep>();
  rep->text = JoinTexts(kept);
  rep->causes = std::move(kept);
  return Error(std::move(rep));
}

Error Error::FromCode(std::error_code code) {
  auto rep = std::make_shared<Rep>();
  rep->text = code.message();
  rep->code = code;
  rep->timeout = code == std::errc::timed_out;
  return Error(std::move(rep));
}

Error Error::FromErrno(int errnum) {
  return FromCode(std::error_code(errnum, std::generic_category()));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> kNone;
  return rep_ ? rep_->causes : kNone;
}

std::error_code Error::Code() const {
  return rep_ ? rep_->code : std::error_code();
}

bool Error::IsTimeout() const {
  if (!rep_) return false;
  if (rep_->timeout) return true;
  for (const auto& c : rep_->causes) {
    if (c.IsTimeout()) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  if (err.Same(target)) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

bool IsCode(const Error& err, std::error_code code) {
  // One number under two categories is one error: sockets report the system's category, the
  // codes callers name (std::errc) and errno values the generic one.
  const std::error_code own = err.Code();
  if (own && (own == code || own.default_error_condition() == code.default_error_condition())) {
    return true;
  }
  for (const auto& c : err.Causes()) {
    if (IsCode(c, code)) return true;
  }
  return false;
}

const Error& ErrTimeout() {
  static const Error& e = *new Error(Error::Sentinel("i/o timeout", true));
  return e;
}
const Error& ErrEOF() {
  static const Error& e = *new Error(Error::Sentinel("EOF", false));
  return e;
}
const Error& ErrClosedPipe() {
  static const Error& e = *new Error(Error::Sentinel("io: read/write on closed pipe", false));
  return e;
}
const Error& ErrShortBuffer() {
  static const Error& e = *new Error(Error::Sentinel("short buffer", false));
  return e;
}
const Error& ErrNetClosing() {
  static const Error& e = *new Error(Error::Sentinel("use of closed network connection", false));
  return e;
}

}  // namespace tessik
