#include "rules/wrapper/wrapper.h"

#include "common/format.h"

namespace tessik::rules::wrapper {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The wall clock at the resolution of the scheduler tick (a few milliseconds): hit and miss
// times are shown to people, and every rule of every connection's walk reads the clock, so the
// cheaper coarse read is worth its resolution.
system_clock::time_point CoarseNow() {
#if defined(CLOCK_REALTIME_COARSE)
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0) {
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
  }
#endif
  return system_clock::now();
}

}  // namespace

void atomicTime::Store(TimePoint t) {
  StoreNanos(duration_cast<nanoseconds>(t.time_since_epoch()).count());
}

atomicTime::TimePoint atomicTime::Load() const {
  return TimePoint(duration_cast<system_clock::duration>(nanoseconds(LoadNanos())));
}

std::string atomicTime::MarshalText() const {
  return format::Rfc3339Nano(format::SysNanos(nanoseconds(LoadNanos())));
}

Status atomicTime::UnmarshalText(std::string_view s) {
  auto fail = [&] { return Fail(Errorf("parsing time \"{}\" as RFC 3339: cannot parse", s)); };
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return fail();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 9) return fail();
    for (size_t i = digits; i < 9; ++i) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  StoreNanos(secs * 1'000'000'000 + frac);
  return {};
}

Task<constant::RuleMatch> RuleWrapper::Match(constant::Metadata& metadata,
                                             constant::RuleMatchHelper& helper) {
  if (IsDisabled()) co_return constant::RuleMatch{};
  constant::RuleMatch result = co_await rule_->Match(metadata, helper);
  Count(result.matched);
  co_return result;
}

constant::ImmediateMatch RuleWrapper::TryMatch(constant::Metadata& metadata,
                                               const constant::RuleMatchHelper& helper) {
  if (IsDisabled()) return constant::ImmediateMatch::Miss();
  const constant::ImmediateMatch result = rule_->TryMatch(metadata, helper);
  if (!result.Waits()) Count(result.Matched());
  return result;
}

void RuleWrapper::Count(bool matched) {
  if (matched) {
    hitCount_.fetch_add(1, std::memory_order_relaxed);
    hitAt_.Store(CoarseNow());
  } else {
    missCount_.fetch_add(1, std::memory_order_relaxed);
    missAt_.Store(CoarseNow());
  }
}

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) {
  return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace tessik::rules::wrapper
