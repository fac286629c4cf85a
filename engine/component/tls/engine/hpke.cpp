#include "component/tls/engine/hpke.h"

#include <openssl/crypto.h>

#include <string_view>

#include "component/tls/engine/crypto.h"
#include "component/tls/settings.h"

namespace tessik::tls::engine::hpke {
namespace {

constexpr std::string_view kVersion = "HPKE-v1";

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}
void Append(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
void AppendU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Bytes KemSuiteId(uint16_t kem) {
  Bytes id;
  Append(id, "KEM");
  AppendU16(id, kem);
  return id;
}

Bytes HpkeSuiteId(const Suite& s) {
  Bytes id;
  Append(id, "HPKE");
  AppendU16(id, s.kem);
  AppendU16(id, s.kdf);
  AppendU16(id, s.aead);
  return id;
}

Bytes LabeledExtract(HashKind hash, const Bytes& suiteId, std::span<const uint8_t> salt,
                     std::string_view label, std::span<const uint8_t> ikm) {
  Bytes labeled;
  Append(labeled, kVersion);
  Append(labeled, suiteId);
  Append(labeled, label);
  Append(labeled, ikm);
  return HkdfExtract(hash, salt, labeled);
}

Bytes LabeledExpand(HashKind hash, const Bytes& suiteId, std::span<const uint8_t> prk,
                    std::string_view label, std::span<const uint8_t> info, size_t length) {
  Bytes labeled;
  AppendU16(labeled, static_cast<uint16_t>(length));
  Append(labeled, kVersion);
  Append(labeled, suiteId);
  Append(labeled, label);
  Append(labeled, info);
  return HkdfExpand(hash, prk, labeled, length);
}

std::optional<HashKind> KdfHash(uint16_t kdf) {
  switch (kdf) {
    case kKdfHkdfSha256:
      return HashKind::SHA256;
    case kKdfHkdfSha384:
      return HashKind::SHA384;
    case kKdfHkdfSha512:
      return HashKind::SHA512;
    default:
      return std::nullopt;
  }
}

std::optional<AeadKind> AeadOf(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm:
      return AeadKind::AES128GCM;
    case kAeadAes256Gcm:
      return AeadKind::AES256GCM;
    case kAeadChaCha20Poly1305:
      return AeadKind::ChaCha20Poly1305;
    default:
      return std::nullopt;
  }
}

// DHKEM's ExtractAndExpand.
Bytes KemSharedSecret(uint16_t kem, std::span<const uint8_t> dh, std::span<const uint8_t> context) {
  Bytes id = KemSuiteId(kem);
  Bytes prk = LabeledExtract(HashKind::SHA256, id, {}, "eae_prk", dh);
  return LabeledExpand(HashKind::SHA256, id, prk, "shared_secret", context, 32);
}

}  // namespace

struct Context::Impl {
  AeadKind aead = AeadKind::AES128GCM;
  HashKind hash = HashKind::SHA256;
  Bytes suiteId;
  Bytes key;
  Bytes baseNonce;
  Bytes exporterSecret;
  uint64_t seq = 0;

  Bytes Nonce() const {
    Bytes nonce = baseNonce;
    for (size_t i = 0; i < 8; ++i) {
      nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
    }
    return nonce;
  }
};

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;

Result<Bytes> Context::Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plain) {
  if (impl_->seq == UINT64_MAX) return Fail("hpke: message limit reached");
  auto out = AeadSeal(impl_->aead, impl_->key, impl_->Nonce(), aad, plain);
  if (out) ++impl_->seq;
  return out;
}

Result<Bytes> Context::Open(std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  if (impl_->seq == UINT64_MAX) return Fail("hpke: message limit reached");
  auto out = AeadOpen(impl_->aead, impl_->key, impl_->Nonce(), aad, sealed);
  if (!out) return Fail("hpke: decryption failed");
  ++impl_->seq;
  return out;
}

Bytes Context::Export(std::span<const uint8_t> exporterContext, size_t length) const {
  return LabeledExpand(impl_->hash, impl_->suiteId, impl_->exporterSecret, "sec", exporterContext,
                       length);
}

const Bytes& Context::Key() const {
  return impl_->key;
}
const Bytes& Context::BaseNonce() const {
  return impl_->baseNonce;
}
const Bytes& Context::ExporterSecret() const {
  return impl_->exporterSecret;
}

bool Supported(const Suite& suite) {
  return suite.kem == kKemX25519HkdfSha256 && KdfHash(suite.kdf) && AeadOf(suite.aead);
}

Result<KeyPair> DeriveKeyPair(uint16_t kem, std::span<const uint8_t> ikm) {
  if (kem != kKemX25519HkdfSha256) return Fail("hpke: unsupported KEM");
  Bytes id = KemSuiteId(kem);
  Bytes prk = LabeledExtract(HashKind::SHA256, id, {}, "dkp_prk", ikm);
  Bytes sk = LabeledExpand(HashKind::SHA256, id, prk, "sk", {}, 32);
  auto key = EcdhKey::FromX25519Private(sk);
  if (!key) return Fail(key.error());
  return KeyPair{(*key)->RawPrivate(), (*key)->Public()};
}

Result<KeyPair> GenerateKeyPair(uint16_t kem) {
  if (kem != kKemX25519HkdfSha256) return Fail("hpke: unsupported KEM");
  auto key = EcdhKey::Generate(X25519);
  if (!key) return Fail(key.error());
  return KeyPair{(*key)->RawPrivate(), (*key)->Public()};
}

namespace {

Result<Context> KeySchedule(const Suite& suite, std::span<const uint8_t> shared,
                            std::span<const uint8_t> info) {
  auto hash = KdfHash(suite.kdf);
  auto aead = AeadOf(suite.aead);
  if (!hash || !aead || suite.kem != kKemX25519HkdfSha256) return Fail("hpke: unsupported suite");
  auto impl = std::make_unique<Context::Impl>();
  impl->aead = *aead;
  impl->hash = *hash;
  impl->suiteId = HpkeSuiteId(suite);
  Bytes pskIdHash = LabeledExtract(*hash, impl->suiteId, {}, "psk_id_hash", {});
  Bytes infoHash = LabeledExtract(*hash, impl->suiteId, {}, "info_hash", info);
  Bytes context = {0};  // mode_base
  Append(context, pskIdHash);
  Append(context, infoHash);
  Bytes secret = LabeledExtract(*hash, impl->suiteId, shared, "secret", {});
  impl->key = LabeledExpand(*hash, impl->suiteId, secret, "key", context, AeadKeySize(*aead));
  impl->baseNonce = LabeledExpand(*hash, impl->suiteId, secret, "base_nonce", context, 12);
  impl->exporterSecret =
      LabeledExpand(*hash, impl->suiteId, secret, "exp", context, HashSize(*hash));
  OPENSSL_cleanse(secret.data(), secret.size());
  return Context(std::move(impl));
}

}  // namespace

Result<Sender> SetupBaseS(const Suite& suite, std::span<const uint8_t> recipientPublic,
                          std::span<const uint8_t> info, std::span<const uint8_t> ephemeralIkm) {
  if (!Supported(suite)) return Fail("hpke: unsupported suite");
  Result<KeyPair> ephemeral =
      ephemeralIkm.empty() ? GenerateKeyPair(suite.kem) : DeriveKeyPair(suite.kem, ephemeralIkm);
  if (!ephemeral) return Fail(ephemeral.error());
  auto key = EcdhKey::FromX25519Private(ephemeral->privateKey);
  if (!key) return Fail(key.error());
  auto dh = (*key)->Agree(recipientPublic);
  if (!dh) return Fail("hpke: invalid recipient key");
  Bytes kemContext = ephemeral->publicKey;
  Append(kemContext, recipientPublic);
  Bytes shared = KemSharedSecret(suite.kem, *dh, kemContext);
  auto context = KeySchedule(suite, shared, info);
  if (!context) return Fail(context.error());
  return Sender{ephemeral->publicKey, std::move(*context)};
}

Result<Context> SetupBaseR(const Suite& suite, std::span<const uint8_t> enc,
                           std::span<const uint8_t> recipientPrivate,
                           std::span<const uint8_t> info) {
  if (!Supported(suite)) return Fail("hpke: unsupported suite");
  auto key = EcdhKey::FromX25519Private(recipientPrivate);
  if (!key) return Fail(key.error());
  auto dh = (*key)->Agree(enc);
  if (!dh) return Fail("hpke: invalid encapsulated key");
  Bytes kemContext(enc.begin(), enc.end());
  Append(kemContext, (*key)->Public());
  Bytes shared = KemSharedSecret(suite.kem, *dh, kemContext);
  return KeySchedule(suite, shared, info);
}

}  // namespace tessik::tls::engine::hpke
