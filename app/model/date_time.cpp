#include "model/date_time.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace tessik::app {
namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

std::string format(const DateTime::Parts& p, char separator, bool utc) {
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}.{:03}", p.year, p.month,
                                p.day, separator, p.hour, p.minute, p.second, p.microsecond / 1000);
  if (p.microsecond % 1000 != 0) out += fmt::format("{:03}", p.microsecond % 1000);
  if (utc) out += 'Z';
  return out;
}

}  // namespace

std::int64_t DateTime::millis() const {
  return floorDiv(micros_, 1000);
}
std::int64_t DateTime::seconds() const {
  return floorDiv(micros_, 1'000'000);
}

DateTime DateTime::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::microseconds>(since).count(), false};
}

DateTime::Parts DateTime::parts() const {
  Parts p;
  const std::int64_t secs = seconds();
  p.microsecond = static_cast<int>(micros_ - secs * 1'000'000);
  if (utc_) {
    const std::int64_t days = floorDiv(secs, 86400);
    const std::int64_t rest = secs - days * 86400;
    civilFromDays(days, p.year, p.month, p.day);
    p.hour = static_cast<int>(rest / 3600);
    p.minute = static_cast<int>(rest % 3600 / 60);
    p.second = static_cast<int>(rest % 60);
    return p;
  }
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(secs);
  localtime_r(&t, &tm);
  p.year = tm.tm_year + 1900;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hour = tm.tm_hour;
  p.minute = tm.tm_min;
  p.second = tm.tm_sec;
  return p;
}

std::optional<DateTime> DateTime::fromParts(const Parts& p, bool utc) {
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > 31 || p.hour < 0 || p.hour > 23 ||
      p.minute < 0 || p.minute > 59 || p.second < 0 || p.second > 59 || p.microsecond < 0 ||
      p.microsecond > 999999) {
    return std::nullopt;
  }
  std::int64_t secs = 0;
  if (utc) {
    secs = daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) *
               86400 +
           p.hour * 3600 + p.minute * 60 + p.second;
  } else {
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    tm.tm_isdst = -1;
    secs = static_cast<std::int64_t>(std::mktime(&tm));
  }
  return DateTime(secs * 1'000'000 + p.microsecond, utc);
}

std::string DateTime::toIso() const {
  return format(parts(), 'T', utc_);
}
std::string DateTime::toText() const {
  return format(parts(), ' ', utc_);
}

std::optional<DateTime> DateTime::parseIso(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  Parts p;
  bool negativeYear = expect('-');
  if (!negativeYear) expect('+');
  if (!digits(4, p.year)) return std::nullopt;
  if (negativeYear) p.year = -p.year;
  if (!expect('-') || !digits(2, p.month) || !expect('-') || !digits(2, p.day)) {
    return std::nullopt;
  }
  bool utc = false;
  std::int64_t offsetSeconds = 0;
  if (i < s.size()) {
    if (!expect('T') && !expect('t') && !expect(' ')) return std::nullopt;
    if (!digits(2, p.hour)) return std::nullopt;
    if (expect(':')) {
      if (!digits(2, p.minute)) return std::nullopt;
      if (expect(':')) {
        if (!digits(2, p.second)) return std::nullopt;
        if (expect('.') || expect(',')) {
          int scale = 100000;
          bool any = false;
          while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            // Digits past the microsecond are dropped.
            p.microsecond += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
            any = true;
          }
          if (!any) return std::nullopt;
        }
      }
    } else if (!digits(2, p.minute) || !digits(2, p.second)) {
      return std::nullopt;
    }
    if (expect('Z') || expect('z')) {
      utc = true;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      const int sign = s[i] == '-' ? -1 : 1;
      ++i;
      int oh = 0, om = 0;
      if (!digits(2, oh)) return std::nullopt;
      expect(':');
      if (i < s.size() && !digits(2, om)) return std::nullopt;
      utc = true;
      offsetSeconds = sign * (oh * 3600 + om * 60);
    }
    if (i != s.size()) return std::nullopt;
  }
  auto value = fromParts(p, utc);
  if (!value) return std::nullopt;
  return DateTime(value->micros_ - offsetSeconds * 1'000'000, utc);
}

std::string durationText(Duration d) {
  std::int64_t us = d.count();
  std::string sign;
  if (us < 0) {
    sign = "-";
    us = -us;
  }
  const std::int64_t hours = us / 3'600'000'000;
  const std::int64_t minutes = us / 60'000'000 % 60;
  const std::int64_t seconds = us / 1'000'000 % 60;
  return fmt::format("{}{}:{:02}:{:02}.{:06}", sign, hours, minutes, seconds, us % 1'000'000);
}

std::string localTimestampText(const DateTime& at) {
  const auto p = at.toLocal().parts();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

}  // namespace tessik::app
