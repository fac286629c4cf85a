#pragma once
// A cursor over bytes held in memory, for decoding file formats that come from outside
// (downloaded rule sets and geo data). Every read is checked against the bytes present, so a
// count or length taken from the data can be refused before anything is allocated for it.
// A plain value; not shared between threads.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "common/utils/byte_order.h"

namespace tessik::utils {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Remaining() const { return data_.size() - offset_; }
  size_t Offset() const { return offset_; }
  bool Empty() const { return Remaining() == 0; }

  // ErrEOF() when fewer bytes remain than asked.
  Result<uint8_t> ReadU8() {
    if (Remaining() < 1) return Fail(ErrEOF());
    return data_[offset_++];
  }
  Result<uint64_t> ReadBE64() {
    if (Remaining() < 8) return Fail(ErrEOF());
    uint64_t v = LoadBE64(data_.data() + offset_);
    offset_ += 8;
    return v;
  }
  // The next `n` bytes, without copying.
  Result<std::span<const uint8_t>> ReadBytes(uint64_t n) {
    if (Remaining() < n) return Fail(ErrEOF());
    auto out = data_.subspan(offset_, static_cast<size_t>(n));
    offset_ += static_cast<size_t>(n);
    return out;
  }
  Status Skip(uint64_t n) {
    if (Remaining() < n) return Fail(ErrEOF());
    offset_ += static_cast<size_t>(n);
    return {};
  }
  // The bytes not read yet.
  std::span<const uint8_t> Rest() const { return data_.subspan(offset_); }

 private:
  std::span<const uint8_t> data_;
  size_t offset_ = 0;
};

}  // namespace tessik::utils
