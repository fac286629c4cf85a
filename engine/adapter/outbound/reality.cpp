#include "adapter/outbound/reality.h"

#include <openssl/evp.h>

#include "common/base64/base64.h"

namespace tessik::outbound {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::shared_ptr<const RealityParams>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::shared_ptr<const RealityParams>();
  auto params = std::make_shared<RealityParams>();
  auto key = base64::Decode(PublicKey, base64::RawURLEncoding);
  if (!key || key->size() != params->PublicKey.size()) return Fail("invalid REALITY public key");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key->data(), key->size());
  if (pkey == nullptr) {
    return Fail(Error::Wrap(Error::New("X25519 refused"), "fail to create REALITY public key"));
  }
  EVP_PKEY_free(pkey);
  std::copy(key->begin(), key->end(), params->PublicKey.begin());

  // Two texts on purpose: a short ID too long to fit and one that is no hex are told apart.
  if (ShortID.size() / 2 > params->ShortID.size()) return Fail("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return Fail("invalid REALITY short ID");
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    int hi = HexDigit(ShortID[i]);
    int lo = HexDigit(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid REALITY short ID");
    params->ShortID[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  params->SupportX25519MLKEM768 = SupportX25519MLKEM768;
  return std::shared_ptr<const RealityParams>(std::move(params));
}

}  // namespace tessik::outbound
