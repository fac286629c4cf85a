#include "common/format.h"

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

std::string Rfc3339Nano(SysNanos t) {
  int64_t nanos = t.time_since_epoch().count();
  int64_t seconds = nanos / 1000000000;
  int64_t fraction = nanos % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &whole);
  long offset = static_cast<long>(_mkgmtime(&local) - whole);
#else
  localtime_r(&whole, &local);
  long offset = local.tm_gmtoff;
#endif
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    long abs = offset < 0 ? -offset : offset;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600,
                   abs / 60 % 60);
  }
  return out;
}

}  // namespace tessik::format
