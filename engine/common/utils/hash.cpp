#include "common/utils/hash.h"

#include <openssl/evp.h>

#include <algorithm>

#include "common/utils/hex.h"

namespace tessik::utils {

namespace {

Error InvalidHashLength() {
  return Error::New("invalid hash length");
}

}  // namespace

HashType MakeHash(std::span<const uint8_t> data) {
  HashType hash;
  unsigned int length = 0;
  // MD5 is in OpenSSL's default provider; a failure here means a broken installation.
  if (EVP_Digest(data.data(), data.size(), hash.md5_.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != hash.md5_.size()) {
    hash.md5_.fill(0);
  }
  return hash;
}

struct HashBuilder::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  ~State() { EVP_MD_CTX_free(ctx); }
};

HashBuilder::HashBuilder() : state_(std::make_unique<State>()) {}
HashBuilder::~HashBuilder() = default;

void HashBuilder::Update(std::span<const uint8_t> data) {
  state_->ok = state_->ok && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
}

HashType HashBuilder::Finish() {
  HashType hash;
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, hash.md5_.data(), &length) != 1 ||
      length != hash.md5_.size()) {
    hash.md5_.fill(0);
  }
  state_->ok = false;
  return hash;
}

std::string HashType::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : md5_) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

Status HashType::UnmarshalText(std::string_view text) {
  if (text.size() / 2 != md5_.size()) return Fail(InvalidHashLength());
  std::array<uint8_t, 16> decoded{};
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexDigitValue(text[i]) < 0) {
      return Fail(
          Errorf("invalid hex byte {:#04x} at offset {}", static_cast<uint8_t>(text[i]), i));
    }
  }
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  for (size_t i = 0; i < decoded.size(); ++i) {
    decoded[i] =
        static_cast<uint8_t>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
  }
  md5_ = decoded;
  return {};
}

Status HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != md5_.size()) return Fail(InvalidHashLength());
  std::copy(data.begin(), data.end(), md5_.begin());
  return {};
}

}  // namespace tessik::utils
