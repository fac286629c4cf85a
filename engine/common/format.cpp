#include "common/format.h"

#include <climits>
#include <cstdint>
#include <ctime>
#include <iterator>

namespace tessik::format {

namespace {

// Writes the fraction v / 10^precision (".123", trailing zeros and an empty fraction left out)
// backwards before `end`; returns the new start and v's whole part.
char* PutFraction(char* end, uint64_t& v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* PutInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  for (; v > 0; v /= 10) *--end = static_cast<char>('0' + v % 10);
  return end;
}

}  // namespace

std::string Duration(std::chrono::nanoseconds d) {
  char buffer[40];
  char* end = buffer + sizeof(buffer);
  char* w = end;
  int64_t count = d.count();
  bool negative = count < 0;
  // Unsigned negation keeps the most negative value exact.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    int precision = 0;
    *--w = 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      *--w = 'n';
    } else if (u < kMilli) {
      precision = 3;
      // U+00B5 MICRO SIGN in UTF-8.
      *--w = '\xB5';
      *--w = '\xC2';
    } else {
      precision = 6;
      *--w = 'm';
    }
    w = PutFraction(w, u, precision);
    w = PutInt(w, u);
  } else {
    *--w = 's';
    w = PutFraction(w, u, 9);
    w = PutInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = PutInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = PutInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

namespace {

void Put2(char* at, int v) {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

// The text of one whole second, "2024-05-01T12:30:05", and its zone ("Z", "+02:00"), kept per
// thread for the last second asked: every connection of a second is stamped alike, and the
// look-up of the zone takes a process-wide lock.
struct SecondText {
  int64_t second = INT64_MIN;
  char date[40];
  size_t dateLen = 0;
  char zone[6];
  size_t zoneLen = 0;
};

const SecondText& TextOf(int64_t seconds) {
  thread_local SecondText cached;
  if (cached.second == seconds) return cached;
  std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &whole);
  long offset = static_cast<long>(_mkgmtime(&local) - whole);
#else
  localtime_r(&whole, &local);
  long offset = local.tm_gmtoff;
#endif
  int64_t year = int64_t{local.tm_year} + 1900;
  if (year < 0 || year > 9999) {
    auto r = fmt::format_to_n(cached.date, sizeof(cached.date), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                              year, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec);
    cached.dateLen = r.size;
  } else {
    char* d = cached.date;
    Put2(d, static_cast<int>(year / 100));
    Put2(d + 2, static_cast<int>(year % 100));
    d[4] = '-';
    Put2(d + 5, local.tm_mon + 1);
    d[7] = '-';
    Put2(d + 8, local.tm_mday);
    d[10] = 'T';
    Put2(d + 11, local.tm_hour);
    d[13] = ':';
    Put2(d + 14, local.tm_min);
    d[16] = ':';
    Put2(d + 17, local.tm_sec);
    cached.dateLen = 19;
  }
  if (offset == 0) {
    cached.zone[0] = 'Z';
    cached.zoneLen = 1;
  } else {
    long abs = offset < 0 ? -offset : offset;
    cached.zone[0] = offset < 0 ? '-' : '+';
    Put2(cached.zone + 1, static_cast<int>(abs / 3600));
    cached.zone[3] = ':';
    Put2(cached.zone + 4, static_cast<int>(abs / 60 % 60));
    cached.zoneLen = 6;
  }
  cached.second = seconds;
  return cached;
}

}  // namespace

void AppendRfc3339Nano(std::string& out, SysNanos t) {
  int64_t nanos = t.time_since_epoch().count();
  int64_t seconds = nanos / 1000000000;
  int64_t fraction = nanos % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  const SecondText& text = TextOf(seconds);
  out.append(text.date, text.dateLen);
  char digits[10];
  char* end = digits + sizeof(digits);
  auto v = static_cast<uint64_t>(fraction);
  out.append(PutFraction(end, v, 9), end);
  out.append(text.zone, text.zoneLen);
}

std::string Rfc3339Nano(SysNanos t) {
  std::string out;
  out.reserve(36);
  AppendRfc3339Nano(out, t);
  return out;
}

}  // namespace tessik::format
