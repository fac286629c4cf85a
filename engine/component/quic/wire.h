#pragma once
// QUIC's wire integers (RFC 9000, section 16) over byte spans: a bounds-checked reader and a
// writer into a caller's buffer. Every read reports failure instead of reading past the end.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tessik::quic {

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

inline size_t VarintSize(uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (uint64_t{1} << 30) ? 4 : 8;
}

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  size_t Left() const { return data_.size() - pos_; }
  size_t Pos() const { return pos_; }
  bool Empty() const { return pos_ >= data_.size(); }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

  bool U8(uint8_t& out) {
    if (Left() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  bool Uint(size_t n, uint64_t& out) {
    if (Left() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = out << 8 | data_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool U32(uint32_t& out) {
    uint64_t v = 0;
    if (!Uint(4, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  bool Varint(uint64_t& out) {
    if (Left() < 1) return false;
    size_t n = size_t{1} << (data_[pos_] >> 6);
    if (Left() < n) return false;
    out = data_[pos_] & 0x3f;
    for (size_t i = 1; i < n; ++i) out = out << 8 | data_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (Left() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A varint length, then that many bytes.
  bool Prefixed(std::span<const uint8_t>& out) {
    uint64_t n = 0;
    return Varint(n) && n <= Left() && Bytes(static_cast<size_t>(n), out);
  }
  bool Skip(size_t n) {
    if (Left() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Writes into a fixed buffer; `Ok()` turns false (and nothing more is written) once a write
// would not fit.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}
  size_t Len() const { return pos_; }
  size_t Left() const { return out_.size() - pos_; }
  bool Ok() const { return ok_; }
  uint8_t* At(size_t pos) { return out_.data() + pos; }

  void U8(uint8_t v) {
    if (!Room(1)) return;
    out_[pos_++] = v;
  }
  void Uint(size_t n, uint64_t v) {
    if (!Room(n)) return;
    for (size_t i = 0; i < n; ++i) out_[pos_ + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    pos_ += n;
  }
  void Varint(uint64_t v) {
    size_t n = VarintSize(v);
    if (!Room(n)) return;
    uint64_t tag = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
    Uint(n, v | tag << (8 * n - 2));
  }
  // A varint of a fixed size (for lengths written after the fact).
  void VarintN(uint64_t v, size_t n) {
    uint64_t tag = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
    Uint(n, v | tag << (8 * n - 2));
  }
  void Bytes(std::span<const uint8_t> b) {
    if (!Room(b.size())) return;
    if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  // Room for `n` bytes that someone else fills in later.
  void Skip(size_t n) {
    if (Room(n)) pos_ += n;
  }
  void Zeros(size_t n) {
    if (!Room(n)) return;
    std::memset(out_.data() + pos_, 0, n);
    pos_ += n;
  }

 private:
  bool Room(size_t n) {
    if (!ok_ || Left() < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<uint8_t> out_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends a varint to a growing buffer.
inline void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t tmp[8];
  Writer w(tmp);
  w.Varint(v);
  out.insert(out.end(), tmp, tmp + w.Len());
}

}  // namespace tessik::quic
