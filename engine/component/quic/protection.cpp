#include "component/quic/protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "component/tls/engine/handshake.h"

namespace tessik::quic {

namespace engine = tls::engine;

namespace {

constexpr uint8_t kInitialSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

InitialSecrets DeriveInitialSecrets(std::span<const uint8_t> dcid) {
  auto initial = engine::HkdfExtract(engine::HashKind::SHA256, kInitialSalt, dcid);
  InitialSecrets s;
  s.client = engine::HkdfExpandLabel(engine::HashKind::SHA256, initial, "client in", {}, 32);
  s.server = engine::HkdfExpandLabel(engine::HashKind::SHA256, initial, "server in", {}, 32);
  return s;
}

struct PacketKeys::Impl {
  engine::AeadKind aeadKind{};
  engine::HashKind hashKind{};
  std::vector<uint8_t> secret;
  std::vector<uint8_t> key;
  std::vector<uint8_t> hpKey;
  std::array<uint8_t, 12> iv{};
  // Set up on first use: keys of one direction only seal or only open, apart from tests.
  std::optional<engine::Aead> seal;
  std::optional<engine::Aead> open;
  CipherCtx hp;
  bool chacha = false;

  ~Impl() {
    OPENSSL_cleanse(secret.data(), secret.size());
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(hpKey.data(), hpKey.size());
  }

  engine::Aead* Cipher(std::optional<engine::Aead>& slot, bool forSealing) {
    if (!slot) {
      auto made = engine::Aead::New(aeadKind, key, forSealing);
      if (!made) return nullptr;
      slot.emplace(std::move(*made));
    }
    return &*slot;
  }
};

PacketKeys::~PacketKeys() = default;

Result<std::unique_ptr<PacketKeys>> PacketKeys::New(uint16_t suite,
                                                    std::span<const uint8_t> secret) {
  return Make(suite, secret, {});
}

Result<std::unique_ptr<PacketKeys>> PacketKeys::Make(uint16_t suite,
                                                     std::span<const uint8_t> secret,
                                                     std::span<const uint8_t> hpKey) {
  auto params = engine::LookupSuite(suite);
  if (!params || !params->tls13) return Fail("quic: cipher suite unusable for QUIC");
  auto keys = std::unique_ptr<PacketKeys>(new PacketKeys());
  keys->suite_ = suite;
  keys->impl_ = std::make_unique<Impl>();
  Impl& i = *keys->impl_;
  i.aeadKind = static_cast<engine::AeadKind>(params->aead);
  i.hashKind = static_cast<engine::HashKind>(params->hash);
  i.secret.assign(secret.begin(), secret.end());
  size_t keyLen = engine::AeadKeySize(i.aeadKind);
  // A key update keeps the header protection key: its "quic hp" is not derived.
  auto derived =
      hpKey.empty()
          ? engine::HkdfExpandLabels(i.hashKind, secret,
                                     {{"quic key", keyLen}, {"quic iv", 12}, {"quic hp", keyLen}})
          : engine::HkdfExpandLabels(i.hashKind, secret, {{"quic key", keyLen}, {"quic iv", 12}});
  i.key = std::move(derived[0]);
  std::copy(derived[1].begin(), derived[1].end(), i.iv.begin());
  if (hpKey.empty()) {
    i.hpKey = std::move(derived[2]);
  } else {
    i.hpKey.assign(hpKey.begin(), hpKey.end());
  }
  OPENSSL_cleanse(derived[1].data(), derived[1].size());
  i.hp.reset(EVP_CIPHER_CTX_new());
  i.chacha = i.aeadKind == engine::AeadKind::ChaCha20Poly1305;
  // Fetched once: an implicit fetch per context is a good part of setting up a key.
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  const EVP_CIPHER* cipher = i.chacha                                    ? chacha
                             : i.aeadKind == engine::AeadKind::AES128GCM ? aes128
                                                                         : aes256;
  uint8_t zeroIv[16] = {};
  if (!i.hp || EVP_EncryptInit_ex(i.hp.get(), cipher, nullptr, i.hpKey.data(),
                                  i.chacha ? zeroIv : nullptr) != 1) {
    return Fail("quic: cannot set up header protection");
  }
  EVP_CIPHER_CTX_set_padding(i.hp.get(), 0);
  return keys;
}

Result<std::unique_ptr<PacketKeys>> PacketKeys::Next() const {
  auto next = engine::HkdfExpandLabel(impl_->hashKind, impl_->secret, "quic ku", {},
                                      engine::HashSize(impl_->hashKind));
  // The header protection key does not change with the key phase.
  auto keys = Make(suite_, next, impl_->hpKey);
  OPENSSL_cleanse(next.data(), next.size());
  return keys;
}

bool PacketKeys::Mask(std::span<const uint8_t> sample, std::array<uint8_t, 5>& mask) {
  Impl& i = *impl_;
  if (sample.size() < 16) return false;
  int n = 0;
  if (i.chacha) {
    // The sample is the ChaCha20 counter (4 bytes, little endian) and nonce: OpenSSL's IV.
    static const uint8_t zeros[5] = {};
    if (EVP_EncryptInit_ex(i.hp.get(), nullptr, nullptr, nullptr, sample.data()) != 1) return false;
    return EVP_EncryptUpdate(i.hp.get(), mask.data(), &n, zeros, 5) == 1;
  }
  uint8_t out[32];
  if (EVP_EncryptUpdate(i.hp.get(), out, &n, sample.data(), 16) != 1 || n < 16) return false;
  std::memcpy(mask.data(), out, 5);
  return true;
}

bool PacketKeys::MaskMany(std::span<const uint8_t* const> samples,
                          std::span<std::array<uint8_t, 5>> masks) {
  if (masks.size() < samples.size()) return false;
  if (impl_->chacha) {
    for (size_t k = 0; k < samples.size(); ++k) {
      if (!Mask(std::span(samples[k], 16), masks[k])) return false;
    }
    return true;
  }
  // The samples side by side: ECB encrypts each block on its own, several in flight.
  constexpr size_t kRun = 64;
  uint8_t in[kRun * 16];
  uint8_t out[kRun * 16 + 16];
  for (size_t from = 0; from < samples.size(); from += kRun) {
    size_t n = std::min(kRun, samples.size() - from);
    for (size_t k = 0; k < n; ++k) std::memcpy(in + 16 * k, samples[from + k], 16);
    int len = 0;
    if (EVP_EncryptUpdate(impl_->hp.get(), out, &len, in, static_cast<int>(16 * n)) != 1 ||
        len != static_cast<int>(16 * n)) {
      return false;
    }
    for (size_t k = 0; k < n; ++k) std::memcpy(masks[from + k].data(), out + 16 * k, 5);
  }
  return true;
}

namespace {
std::array<uint8_t, 12> Nonce(const std::array<uint8_t, 12>& iv, uint64_t pn) {
  std::array<uint8_t, 12> nonce = iv;
  for (int k = 0; k < 8; ++k) nonce[11 - k] ^= static_cast<uint8_t>(pn >> (8 * k));
  return nonce;
}
}  // namespace

bool PacketKeys::Seal(uint64_t pn, std::span<const uint8_t> header, std::span<uint8_t> payload,
                      std::span<const engine::Aead::Source> sources, std::span<uint8_t> tag) {
  engine::Aead* aead = impl_->Cipher(impl_->seal, true);
  if (aead == nullptr) return false;
  auto nonce = Nonce(impl_->iv, pn);
  return aead->SealGathered(nonce, header, payload, sources, tag).has_value();
}

bool PacketKeys::Open(uint64_t pn, std::span<const uint8_t> header, std::span<uint8_t> payload) {
  if (payload.size() < engine::kAeadTagSize) return false;
  engine::Aead* aead = impl_->Cipher(impl_->open, false);
  if (aead == nullptr) return false;
  auto nonce = Nonce(impl_->iv, pn);
  size_t n = payload.size() - engine::kAeadTagSize;
  return aead->Open(nonce, header, payload.first(n), payload.subspan(n)).has_value();
}

std::array<uint8_t, 16> RetryIntegrityTag(std::span<const uint8_t> originalDcid,
                                          std::span<const uint8_t> retryWithoutTag) {
  static const uint8_t key[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                  0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
  static const uint8_t nonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                    0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
  std::vector<uint8_t> pseudo;
  pseudo.push_back(static_cast<uint8_t>(originalDcid.size()));
  pseudo.insert(pseudo.end(), originalDcid.begin(), originalDcid.end());
  pseudo.insert(pseudo.end(), retryWithoutTag.begin(), retryWithoutTag.end());
  std::array<uint8_t, 16> tag{};
  auto sealed = engine::AeadSeal(engine::AeadKind::AES128GCM, key, nonce, pseudo, {});
  if (sealed && sealed->size() == 16) std::copy(sealed->begin(), sealed->end(), tag.begin());
  return tag;
}

}  // namespace tessik::quic
