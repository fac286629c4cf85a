#include "log/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/observable/observable.h"

namespace tessik::log {

namespace {

constexpr std::string_view kLevelTexts[] = {"debug", "info", "warning", "error", "silent"};

std::atomic<LogLevel> currentLevel{LogLevel::INFO};

// Lives until the process ends: threads may log while static objects are being destroyed.
observable::Observable<Event>& Stream() {
  static auto* stream = new observable::Observable<Event>(observable::kDefaultBufferSize);
  return *stream;
}

struct Printer {
  std::mutex mu;  // serialises writes of whole lines and guards `out`
  std::FILE* out = stdout;
  bool color = false;
};

Printer& printer() {
  static auto* p = [] {
    auto* created = new Printer;
    const char* force = std::getenv("CLICOLOR_FORCE");
    created->color = force != nullptr && std::string_view(force) != "0";
    return created;
  }();
  return *p;
}

// Text-logger level names of what `print` writes.
std::string_view PrintName(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "debug";
    case LogLevel::INFO:
      return "info";
    case LogLevel::WARNING:
      return "warning";
    case LogLevel::ERROR:
      return "error";
    default:
      return "unknown";
  }
}

void WriteLine(std::string_view levelName, std::string_view payload) {
  auto now = std::chrono::system_clock::now();
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(nanos / 1000000000);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
  long offset = static_cast<long>(_mkgmtime(&local) - seconds);
#else
  localtime_r(&seconds, &local);
  long offset = local.tm_gmtoff;
#endif
  Printer& p = printer();
  std::string line =
      detail::FormatLine(levelName, payload, nanos, static_cast<int32_t>(offset), p.color);
  line += '\n';
  std::lock_guard lock(p.mu);
  std::fwrite(line.data(), 1, line.size(), p.out);
  std::fflush(p.out);
}

void Print(LogLevel level, std::string_view payload) {
  if (level < Level()) return;
  WriteLine(PrintName(level), payload);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for
// an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) return {-1, 1};
  int32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Code points that would disturb a line when printed raw: separators, format characters and
// private-use characters; everything else outside ASCII control ranges prints as itself.
bool PrintableNonASCII(int32_t cp) {
  if (cp <= 0xA0 || cp == 0xAD || cp == 0x1680) return false;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
  if ((cp >= 0x205F && cp <= 0x2064) || cp == 0x3000 || cp == 0xFEFF) return false;
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF)) return false;
  return true;
}

bool NeedsQuoting(std::string_view value) {
  for (char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

}  // namespace

std::string_view String(LogLevel level) {
  auto i = static_cast<int64_t>(level);
  if (i < 0 || i > 4) return "unknown";
  return kLevelTexts[i];
}

Status UnmarshalText(std::string_view text, LogLevel& out) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (int i = 0; i < 5; ++i) {
    if (kLevelTexts[i] == lower) {
      out = static_cast<LogLevel>(i);
      return {};
    }
  }
  return Fail("invalid log-level");
}

std::string Event::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["LogLevel"] = std::string(String(LogLevel));
  j["Payload"] = Payload;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void SetLevel(LogLevel level) {
  currentLevel.store(level, std::memory_order_relaxed);
}

LogLevel Level() {
  return currentLevel.load(std::memory_order_relaxed);
}

Subscription Subscribe() {
  // The log stream is never closed, so subscribing cannot fail.
  auto sub = Stream().Subscribe();
  return sub ? *sub : nullptr;
}

void UnSubscribe(const Subscription& sub) {
  Stream().UnSubscribe(sub);
}

bool Wanted(LogLevel level) {
  return level >= Level() || Stream().SubscriberCount() > 0;
}

void Emit(LogLevel level, std::string payload) {
  auto& stream = Stream();
  if (stream.SubscriberCount() > 0) stream.Publish(Event{level, payload});
  Print(level, payload);
}

void Fatal(std::string payload) {
  WriteLine("fatal", payload);
  std::fflush(nullptr);
  // Other threads keep running; skipping static destructors avoids tearing objects out from
  // under them.
  std::_Exit(1);
}

std::FILE* SetOutput(std::FILE* out) {
  Printer& p = printer();
  std::lock_guard lock(p.mu);
  std::FILE* previous = p.out;
  p.out = out;
  return previous;
}

namespace detail {

std::string QuoteValue(std::string_view value) {
  if (!NeedsQuoting(value)) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (size_t i = 0; i < value.size();) {
    auto [cp, len] = DecodeRune(value, i);
    if (cp < 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(value[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x80) {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
      }
    } else if (PrintableNonASCII(cp)) {
      out.append(value.substr(i, len));
    } else if (cp < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", cp);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatLine(std::string_view levelName, std::string_view message, int64_t unixNanos,
                       int32_t utcOffsetSeconds, bool color) {
  int64_t seconds = unixNanos / 1000000000;
  int64_t fraction = unixNanos % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  std::time_t localSeconds = static_cast<std::time_t>(seconds + utcOffsetSeconds);
  std::tm fields{};
#ifdef _WIN32
  gmtime_s(&fields, &localSeconds);
#else
  gmtime_r(&localSeconds, &fields);
#endif
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}",
                                  fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                                  fields.tm_hour, fields.tm_min, fields.tm_sec, fraction);
  if (utcOffsetSeconds == 0) {
    stamp += 'Z';
  } else {
    int32_t off = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
    fmt::format_to(std::back_inserter(stamp), "{}{:02}:{:02}", utcOffsetSeconds < 0 ? '-' : '+',
                   off / 3600, off / 60 % 60);
  }
  if (color) {
    int code = 36;
    if (levelName == "debug") code = 37;
    if (levelName == "warning") code = 33;
    if (levelName == "error" || levelName == "fatal") code = 31;
    std::string tag(levelName.substr(0, 4));
    for (char& c : tag) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return fmt::format("\x1b[{}m{}\x1b[0m[{}] {}", code, tag, stamp, message);
  }
  return fmt::format("time={} level={} msg={}", QuoteValue(stamp), QuoteValue(levelName),
                     QuoteValue(message));
}

}  // namespace detail

}  // namespace tessik::log
