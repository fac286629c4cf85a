#include "component/profile/cachefile/msgpack.h"

#include <fmt/format.h>

namespace tessik::cachefile::msgpack {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int8_t kTimestampType = -1;
// Deep enough for any record we write; bounds the recursion of Skip on hostile input.
constexpr int kMaxDepth = 32;

Error Truncated() {
  return Error::New("msgpack: unexpected end of data");
}

Error Unexpected(std::string_view want, uint8_t code) {
  return Errorf("msgpack: expected {}, found code 0x{:02x}", want, code);
}

}  // namespace

void Writer::PutBE(uint64_t v, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) Put8(static_cast<uint8_t>(v >> shift));
}

void Writer::MapHeader(uint32_t count) {
  if (count < 16) {
    Put8(0x80 | count);
  } else if (count <= 0xffff) {
    Put8(0xde);
    PutBE(count, 2);
  } else {
    Put8(0xdf);
    PutBE(count, 4);
  }
}

void Writer::Str(std::string_view text) {
  const uint64_t n = text.size();
  if (n < 32) {
    Put8(0xa0 | static_cast<uint8_t>(n));
  } else if (n <= 0xff) {
    Put8(0xd9);
    PutBE(n, 1);
  } else if (n <= 0xffff) {
    Put8(0xda);
    PutBE(n, 2);
  } else {
    Put8(0xdb);
    PutBE(n, 4);
  }
  out_.append(text);
}

void Writer::Bin(std::string_view bytes) {
  const uint64_t n = bytes.size();
  if (n <= 0xff) {
    Put8(0xc4);
    PutBE(n, 1);
  } else if (n <= 0xffff) {
    Put8(0xc5);
    PutBE(n, 2);
  } else {
    Put8(0xc6);
    PutBE(n, 4);
  }
  out_.append(bytes);
}

void Writer::Nil() {
  Put8(0xc0);
}

void Writer::Timestamp(TimePoint time) {
  const int64_t total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  int64_t sec = total / kNanosPerSecond;
  int64_t nsec = total % kNanosPerSecond;
  if (nsec < 0) {  // the extension wants floor seconds and a non-negative fraction
    nsec += kNanosPerSecond;
    sec -= 1;
  }
  if (sec >= 0 && (static_cast<uint64_t>(sec) >> 34) == 0) {
    const uint64_t data64 = (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec);
    if ((data64 >> 32) == 0) {
      Put8(0xd6);
      Put8(static_cast<uint8_t>(kTimestampType));
      PutBE(data64, 4);
    } else {
      Put8(0xd7);
      Put8(static_cast<uint8_t>(kTimestampType));
      PutBE(data64, 8);
    }
    return;
  }
  Put8(0xc7);
  Put8(12);
  Put8(static_cast<uint8_t>(kTimestampType));
  PutBE(static_cast<uint64_t>(nsec), 4);
  PutBE(static_cast<uint64_t>(sec), 8);
}

Result<uint8_t> Reader::Take8() {
  if (pos_ >= in_.size()) return Fail(Truncated());
  return static_cast<uint8_t>(in_[pos_++]);
}

Result<uint64_t> Reader::TakeBE(int width) {
  if (in_.size() - pos_ < static_cast<size_t>(width)) return Fail(Truncated());
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(in_[pos_++]);
  return v;
}

Result<std::string_view> Reader::TakeBytes(uint64_t count) {
  if (count > in_.size() - pos_) return Fail(Truncated());
  std::string_view out = in_.substr(pos_, count);
  pos_ += count;
  return out;
}

bool Reader::TryNil() {
  if (pos_ < in_.size() && static_cast<uint8_t>(in_[pos_]) == 0xc0) {
    ++pos_;
    return true;
  }
  return false;
}

Result<uint32_t> Reader::MapHeader() {
  auto code = Take8();
  if (!code) return Fail(code.error());
  uint64_t count;
  if ((*code & 0xf0) == 0x80) {
    count = *code & 0x0f;
  } else if (*code == 0xde || *code == 0xdf) {
    auto n = TakeBE(*code == 0xde ? 2 : 4);
    if (!n) return Fail(n.error());
    count = *n;
  } else {
    return Fail(Unexpected("map", *code));
  }
  // Every entry takes at least two bytes, so a larger count cannot be honest.
  if (count > (in_.size() - pos_) / 2) return Fail(Truncated());
  return static_cast<uint32_t>(count);
}

Result<std::string> Reader::Str() {
  auto code = Take8();
  if (!code) return Fail(code.error());
  uint64_t len;
  if ((*code & 0xe0) == 0xa0) {
    len = *code & 0x1f;
  } else if (*code >= 0xd9 && *code <= 0xdb) {
    auto n = TakeBE(1 << (*code - 0xd9));
    if (!n) return Fail(n.error());
    len = *n;
  } else {
    return Fail(Unexpected("string", *code));
  }
  auto bytes = TakeBytes(len);
  if (!bytes) return Fail(bytes.error());
  return std::string(*bytes);
}

Result<std::string> Reader::Bin() {
  auto code = Take8();
  if (!code) return Fail(code.error());
  if (*code < 0xc4 || *code > 0xc6) return Fail(Unexpected("bin", *code));
  auto len = TakeBE(1 << (*code - 0xc4));
  if (!len) return Fail(len.error());
  auto bytes = TakeBytes(*len);
  if (!bytes) return Fail(bytes.error());
  return std::string(*bytes);
}

Result<TimePoint> Reader::Timestamp() {
  auto code = Take8();
  if (!code) return Fail(code.error());
  uint64_t len;
  if (*code == 0xd6) {
    len = 4;
  } else if (*code == 0xd7) {
    len = 8;
  } else if (*code == 0xc7) {
    auto n = TakeBE(1);
    if (!n) return Fail(n.error());
    len = *n;
  } else {
    return Fail(Unexpected("timestamp", *code));
  }
  auto type = Take8();
  if (!type) return Fail(type.error());
  if (static_cast<int8_t>(*type) != kTimestampType) {
    return Fail(
        Errorf("msgpack: extension type {} is not a timestamp", static_cast<int8_t>(*type)));
  }
  int64_t sec;
  uint64_t nsec;
  if (len == 4) {
    auto v = TakeBE(4);
    if (!v) return Fail(v.error());
    sec = static_cast<int64_t>(*v);
    nsec = 0;
  } else if (len == 8) {
    auto v = TakeBE(8);
    if (!v) return Fail(v.error());
    nsec = *v >> 34;
    sec = static_cast<int64_t>(*v & ((uint64_t{1} << 34) - 1));
  } else if (len == 12) {
    auto n = TakeBE(4);
    if (!n) return Fail(n.error());
    auto s = TakeBE(8);
    if (!s) return Fail(s.error());
    nsec = *n;
    sec = static_cast<int64_t>(*s);
  } else {
    return Fail(Errorf("msgpack: timestamp of {} bytes", len));
  }
  if (nsec >= static_cast<uint64_t>(kNanosPerSecond)) {
    return Fail(Errorf("msgpack: timestamp nanoseconds {} out of range", nsec));
  }
  int64_t total;
  if (__builtin_mul_overflow(sec, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, static_cast<int64_t>(nsec), &total)) {
    return Fail(Errorf("msgpack: timestamp {}s out of range", sec));
  }
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(total)));
}

Status Reader::Skip() {
  return SkipDepth(0);
}

Status Reader::SkipDepth(int depth) {
  if (depth > kMaxDepth) return Fail("msgpack: nesting too deep");
  auto code = Take8();
  if (!code) return Fail(code.error());
  const uint8_t c = *code;
  uint64_t items = 0;  // nested values that follow
  uint64_t bytes = 0;  // raw bytes that follow
  if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) {
    // fixint, nil, bool: nothing follows
  } else if ((c & 0xf0) == 0x80) {
    items = uint64_t{c & 0x0fu} * 2;
  } else if ((c & 0xf0) == 0x90) {
    items = c & 0x0f;
  } else if ((c & 0xe0) == 0xa0) {
    bytes = c & 0x1f;
  } else {
    switch (c) {
      case 0xc4:
      case 0xc5:
      case 0xc6:
      case 0xd9:
      case 0xda:
      case 0xdb: {
        const int width = c <= 0xc6 ? 1 << (c - 0xc4) : 1 << (c - 0xd9);
        auto n = TakeBE(width);
        if (!n) return Fail(n.error());
        bytes = *n;
        break;
      }
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        auto n = TakeBE(1 << (c - 0xc7));
        if (!n) return Fail(n.error());
        bytes = *n + 1;  // the type byte
        break;
      }
      case 0xca:
      case 0xcb:
        bytes = c == 0xca ? 4 : 8;
        break;
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        bytes = uint64_t{1} << (c - 0xcc);
        break;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3:
        bytes = uint64_t{1} << (c - 0xd0);
        break;
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        bytes = (uint64_t{1} << (c - 0xd4)) + 1;
        break;
      case 0xdc:
      case 0xdd: {
        auto n = TakeBE(c == 0xdc ? 2 : 4);
        if (!n) return Fail(n.error());
        items = *n;
        break;
      }
      case 0xde:
      case 0xdf: {
        auto n = TakeBE(c == 0xde ? 2 : 4);
        if (!n) return Fail(n.error());
        items = *n * 2;
        break;
      }
      default:
        return Fail(Errorf("msgpack: invalid code 0x{:02x}", c));
    }
  }
  if (bytes > 0) {
    auto skipped = TakeBytes(bytes);
    if (!skipped) return Fail(skipped.error());
  }
  // Each nested value takes at least one byte.
  if (items > in_.size() - pos_) return Fail(Truncated());
  for (uint64_t i = 0; i < items; ++i) {
    auto st = SkipDepth(depth + 1);
    if (!st) return st;
  }
  return {};
}

}  // namespace tessik::cachefile::msgpack
