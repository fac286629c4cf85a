#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessik::app {

// A signed length of time to the microsecond.
using Duration = std::chrono::microseconds;

// An instant to the microsecond, shown either in local time or in UTC. Two values are equal
// only when both the instant and the zone flag agree.
class DateTime {
 public:
  struct Parts {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int microsecond = 0;  // 0..999999
  };

  DateTime() = default;
  static DateTime fromMicros(std::int64_t micros, bool utc = false) { return {micros, utc}; }
  static DateTime fromSeconds(std::int64_t seconds, bool utc = false) {
    return {seconds * 1'000'000, utc};
  }
  static DateTime fromMillis(std::int64_t millis, bool utc = false) {
    return {millis * 1'000, utc};
  }
  // Components in the zone the value is shown in.
  static std::optional<DateTime> fromParts(const Parts& parts, bool utc);
  static DateTime now();  // local

  std::int64_t micros() const { return micros_; }
  // Whole milliseconds and seconds, rounded toward the past.
  std::int64_t millis() const;
  std::int64_t seconds() const;
  bool isUtc() const { return utc_; }
  DateTime toLocal() const { return {micros_, false}; }
  DateTime toUtc() const { return {micros_, true}; }
  Parts parts() const;

  // ISO 8601: "2024-05-01T08:30:00.000" (microseconds added when not zero, "Z" for UTC).
  std::string toIso() const;
  // The text form: "2024-05-01 08:30:00.000", the same additions.
  std::string toText() const;
  // Reads "YYYY-MM-DD", optionally "T" or a blank and "HH:MM[:SS[.fraction]]", then "Z" or an
  // offset ("+08:00", "+0800"); a value with a zone becomes UTC, one without is local time.
  static std::optional<DateTime> parseIso(std::string_view text);

  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  DateTime(std::int64_t micros, bool utc) : micros_(micros), utc_(utc) {}
  std::int64_t micros_ = 0;
  bool utc_ = false;
};

// "0:00:03.000000": whole hours, minutes and seconds, six digits of fractions.
std::string durationText(Duration d);
// "2024-05-01 08:30:05": the local time of a log line.
std::string localTimestampText(const DateTime& at);

}  // namespace tessik::app
