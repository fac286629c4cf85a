#pragma once
// Reading and writing the length-prefixed big-endian structures of TLS messages.
//
// `ByteReader` never reads past its span: every accessor reports whether the bytes were there,
// so a peer's message is checked field by field without exceptions. `ByteWriter` appends to a
// vector; a length prefix is reserved first and patched when its body is complete.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessik::tls::engine {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  bool Empty() const { return data_.empty(); }
  size_t Size() const { return data_.size(); }
  std::span<const uint8_t> Rest() const { return data_; }

  bool U8(uint8_t& v) {
    if (data_.empty()) return false;
    v = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (data_.size() < 2) return false;
    v = static_cast<uint16_t>(data_[0] << 8 | data_[1]);
    data_ = data_.subspan(2);
    return true;
  }
  bool U24(uint32_t& v) {
    if (data_.size() < 3) return false;
    v = static_cast<uint32_t>(data_[0]) << 16 | static_cast<uint32_t>(data_[1]) << 8 | data_[2];
    data_ = data_.subspan(3);
    return true;
  }
  bool U32(uint32_t& v) {
    if (data_.size() < 4) return false;
    v = static_cast<uint32_t>(data_[0]) << 24 | static_cast<uint32_t>(data_[1]) << 16 |
        static_cast<uint32_t>(data_[2]) << 8 | data_[3];
    data_ = data_.subspan(4);
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  bool Skip(size_t n) {
    std::span<const uint8_t> ignored;
    return Bytes(n, ignored);
  }
  // A body behind a 1-, 2- or 3-byte length.
  bool Prefixed8(ByteReader& out) { return Prefixed(1, out); }
  bool Prefixed16(ByteReader& out) { return Prefixed(2, out); }
  bool Prefixed24(ByteReader& out) { return Prefixed(3, out); }
  bool Prefixed8(std::span<const uint8_t>& out) { return PrefixedSpan(1, out); }
  bool Prefixed16(std::span<const uint8_t>& out) { return PrefixedSpan(2, out); }
  bool Prefixed24(std::span<const uint8_t>& out) { return PrefixedSpan(3, out); }

 private:
  bool PrefixedSpan(int width, std::span<const uint8_t>& out) {
    uint32_t n = 0;
    uint8_t b8 = 0;
    uint16_t b16 = 0;
    std::span<const uint8_t> saved = data_;
    bool ok = width == 1   ? (U8(b8) && ((n = b8), true))
              : width == 2 ? (U16(b16) && ((n = b16), true))
                           : U24(n);
    if (!ok || !Bytes(n, out)) {
      data_ = saved;
      return false;
    }
    return true;
  }
  bool Prefixed(int width, ByteReader& out) {
    std::span<const uint8_t> body;
    if (!PrefixedSpan(width, body)) return false;
    out = ByteReader(body);
    return true;
  }

  std::span<const uint8_t> data_;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U24(uint32_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 16));
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void Text(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

  // Reserves a `width`-byte length and gives its position for `Close`.
  size_t Open(int width) {
    size_t at = out_.size();
    out_.resize(at + static_cast<size_t>(width));
    return at;
  }
  // Writes the length of everything after the prefix at `at`; false when it does not fit.
  bool Close(size_t at, int width) {
    size_t n = out_.size() - at - static_cast<size_t>(width);
    if (width < 3 && n >> (8 * width) != 0) return false;
    if (n >> 24 != 0) return false;
    for (int i = width - 1; i >= 0; --i) {
      out_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(n);
      n >>= 8;
    }
    return true;
  }
  size_t Size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace tessik::tls::engine
