#pragma once
// The few MessagePack forms the cache file's records use: maps, strings, bin, nil and the
// timestamp extension (type -1), plus a skipper that steps over any well-formed value so
// that records written with extra fields still decode.
// Decoding never trusts a length: every count is checked against the bytes that remain.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessik::cachefile::msgpack {

using TimePoint = std::chrono::system_clock::time_point;

class Writer {
 public:
  void MapHeader(uint32_t count);
  void Str(std::string_view text);
  void Bin(std::string_view bytes);
  void Nil();
  // The shortest of the three timestamp forms that holds the time.
  void Timestamp(TimePoint time);

  const std::string& Bytes() const& { return out_; }
  std::string Bytes() && { return std::move(out_); }

 private:
  void Put8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void PutBE(uint64_t v, int width);
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  bool AtEnd() const { return pos_ == in_.size(); }
  // True when the next value is nil; consumes it.
  bool TryNil();
  Result<uint32_t> MapHeader();
  Result<std::string> Str();
  Result<std::string> Bin();
  Result<TimePoint> Timestamp();
  // Steps over one value of any type.
  Status Skip();

 private:
  Result<uint8_t> Take8();
  Result<uint64_t> TakeBE(int width);
  Result<std::string_view> TakeBytes(uint64_t count);
  Status SkipDepth(int depth);

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace tessik::cachefile::msgpack
