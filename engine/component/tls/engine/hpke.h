#pragma once
// Hybrid Public Key Encryption (RFC 9180), base mode, with the suites ECH uses: the KEM
// DHKEM(X25519, HKDF-SHA256), the KDFs HKDF-SHA256/384/512 and the AEADs AES-128-GCM,
// AES-256-GCM and ChaCha20-Poly1305. A context belongs to one user at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"

namespace tessik::tls::engine::hpke {

inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kKdfHkdfSha384 = 0x0002;
inline constexpr uint16_t kKdfHkdfSha512 = 0x0003;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

struct Suite {
  uint16_t kem = kKemX25519HkdfSha256;
  uint16_t kdf = kKdfHkdfSha256;
  uint16_t aead = kAeadAes128Gcm;
};
bool Supported(const Suite& suite);

// An X25519 key pair of the KEM.
struct KeyPair {
  std::vector<uint8_t> privateKey;  // 32 bytes
  std::vector<uint8_t> publicKey;   // 32 bytes
};
// DeriveKeyPair of the KEM (deterministic, for tests and key files).
Result<KeyPair> DeriveKeyPair(uint16_t kem, std::span<const uint8_t> ikm);
Result<KeyPair> GenerateKeyPair(uint16_t kem);

class Context {
 public:
  ~Context();
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;

  Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plain);
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> aad, std::span<const uint8_t> sealed);
  std::vector<uint8_t> Export(std::span<const uint8_t> exporterContext, size_t length) const;

  // For known-answer tests.
  const std::vector<uint8_t>& Key() const;
  const std::vector<uint8_t>& BaseNonce() const;
  const std::vector<uint8_t>& ExporterSecret() const;

  struct Impl;
  explicit Context(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct Sender {
  std::vector<uint8_t> enc;
  Context context;
};

// SetupBaseS: encapsulates to the recipient's public key. `ephemeralIkm`, when given, derives
// the ephemeral key (known-answer tests); otherwise a fresh key is drawn.
Result<Sender> SetupBaseS(const Suite& suite, std::span<const uint8_t> recipientPublic,
                          std::span<const uint8_t> info,
                          std::span<const uint8_t> ephemeralIkm = {});
// SetupBaseR: the recipient's context from the sender's encapsulation.
Result<Context> SetupBaseR(const Suite& suite, std::span<const uint8_t> enc,
                           std::span<const uint8_t> recipientPrivate,
                           std::span<const uint8_t> info);

}  // namespace tessik::tls::engine::hpke
