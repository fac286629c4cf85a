#pragma once
// `HashType`: the MD5 digest with which downloaded content is compared with what is cached.
// A digest here tells "changed or not"; it is not used for anything secret. The all-zero
// value stands for "no digest".

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessik::utils {

class HashType {
 public:
  HashType() = default;

  bool Equal(const HashType& other) const { return md5_ == other.md5_; }
  bool operator==(const HashType&) const = default;
  std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // 32 hexadecimal digits of either case; on error the digest is left unchanged.
  Status UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  // Exactly 16 bytes; on error the digest is left unchanged.
  Status UnmarshalBinary(std::span<const uint8_t> data);
  static constexpr int Len() { return 16; }
  bool IsValid() const { return md5_ != std::array<uint8_t, 16>{}; }

 private:
  friend HashType MakeHash(std::span<const uint8_t> data);
  friend class HashBuilder;
  std::array<uint8_t, 16> md5_{};
};

// The MD5 digest of `data`.
HashType MakeHash(std::span<const uint8_t> data);

// The same digest built from pieces, for content too large to hold at once.
class HashBuilder {
 public:
  HashBuilder();
  ~HashBuilder();
  HashBuilder(const HashBuilder&) = delete;
  HashBuilder& operator=(const HashBuilder&) = delete;
  void Update(std::span<const uint8_t> data);
  // The digest of everything given so far; the builder is spent afterwards.
  HashType Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
inline HashType MakeHash(std::string_view data) {
  return MakeHash(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace tessik::utils
