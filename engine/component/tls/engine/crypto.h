#pragma once
// The engine's cryptographic primitives on OpenSSL's EVP interface: hashes, HMAC, HKDF with
// the TLS 1.3 labels, the record AEADs, (EC)DHE key shares and signature checks. OpenSSL stays
// behind the .cpp so that including this header costs nothing.
//
// Objects are used by one connection at a time; functions are thread-safe.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/tls/certificate.h"

namespace tessik::tls::engine {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

enum class HashKind : uint8_t { SHA256, SHA384, SHA512 };
size_t HashSize(HashKind kind);

Bytes Digest(HashKind kind, ByteSpan data);
Bytes Hmac(HashKind kind, ByteSpan key, ByteSpan data);
Bytes HkdfExtract(HashKind kind, ByteSpan salt, ByteSpan ikm);
Bytes HkdfExpand(HashKind kind, ByteSpan prk, ByteSpan info, size_t length);
// HKDF-Expand-Label of TLS 1.3 ("tls13 " + label).
Bytes HkdfExpandLabel(HashKind kind, ByteSpan secret, std::string_view label, ByteSpan context,
                      size_t length);
struct LabelRequest {
  std::string_view label;
  size_t length = 0;
};
// HkdfExpandLabel of each label with an empty context under one secret, in order; the secret's
// HMAC key is set up once for all (packet keys: key, IV and header protection).
std::vector<Bytes> HkdfExpandLabels(HashKind kind, ByteSpan secret,
                                    std::initializer_list<LabelRequest> labels);
// Compares in time independent of where the inputs differ.
bool ConstantTimeEqual(ByteSpan a, ByteSpan b);
// Fills `out` from OpenSSL's generator.
void RandomBytes(std::span<uint8_t> out);

// A running hash of handshake messages whose value can be read at any point.
class Transcript {
 public:
  explicit Transcript(HashKind kind);
  ~Transcript();
  Transcript(Transcript&&) noexcept;
  Transcript& operator=(Transcript&&) noexcept;
  void Update(ByteSpan data);
  Bytes Sum() const;
  HashKind Kind() const { return kind_; }

 private:
  struct Impl;
  HashKind kind_;
  std::unique_ptr<Impl> impl_;
};

enum class AeadKind : uint8_t { AES128GCM, AES256GCM, ChaCha20Poly1305 };
size_t AeadKeySize(AeadKind kind);
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAeadNonceSize = 12;

// One direction of an AEAD with a fixed key; the nonce changes per call.
class Aead {
 public:
  static Result<Aead> New(AeadKind kind, ByteSpan key, bool seal);
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;

  // Encrypts `inOut[0, n)` in place and writes the tag into `tag`.
  Status Seal(ByteSpan nonce, ByteSpan aad, std::span<uint8_t> inOut, std::span<uint8_t> tag);
  // Bytes of the plaintext that live elsewhere: `out[offset, offset + data.size())` is not
  // read, the ciphertext of `data` goes there.
  struct Source {
    size_t offset = 0;
    ByteSpan data;
  };
  // Encrypts `out` in place except for the `sources` (ascending, apart), whose ciphertext is
  // written from where their bytes are: a packet's payload need not be copied in first.
  Status SealGathered(ByteSpan nonce, ByteSpan aad, std::span<uint8_t> out,
                      std::span<const Source> sources, std::span<uint8_t> tag);
  // Decrypts in place; fails when the tag does not match.
  Status Open(ByteSpan nonce, ByteSpan aad, std::span<uint8_t> inOut, ByteSpan tag);

 private:
  struct Impl;
  explicit Aead(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One-shot AEAD helpers (the output carries the tag at its end).
Result<Bytes> AeadSeal(AeadKind kind, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plain);
Result<Bytes> AeadOpen(AeadKind kind, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed);

// An (EC)DHE private key of one named group: X25519, P-256, P-384 or P-521.
class EcdhKey {
 public:
  // A fresh key; X25519 keys come from `seed` when it holds 32 bytes.
  static Result<std::shared_ptr<const EcdhKey>> Generate(uint16_t group, ByteSpan seed = {});
  // An X25519 key from its 32 private bytes.
  static Result<std::shared_ptr<const EcdhKey>> FromX25519Private(ByteSpan privateKey);
  ~EcdhKey();

  uint16_t Group() const { return group_; }
  // The public value as TLS sends it (32 bytes, or an uncompressed point).
  const Bytes& Public() const { return public_; }
  // The raw private key (X25519 only; empty for the curves).
  Bytes RawPrivate() const;
  // The shared secret with a peer's public value; fails on an invalid point.
  Result<Bytes> Agree(ByteSpan peerPublic) const;

  struct Impl;

 private:
  EcdhKey() = default;
  uint16_t group_ = 0;
  Bytes public_;
  std::unique_ptr<Impl> impl_;
};

// True for the groups EcdhKey supports.
bool IsEcdhGroup(uint16_t group);

// Checks `signature` of `message` by the leaf's key under a TLS signature scheme. TLS 1.3
// forbids PKCS #1 v1.5 signatures in CertificateVerify; `allowPkcs1` is for TLS 1.2.
Status VerifySignature(uint16_t scheme, const Certificate& leaf, ByteSpan message,
                       ByteSpan signature, bool allowPkcs1);
// Signs `message` with a private key under a scheme (client certificates).
Result<Bytes> SignMessage(uint16_t scheme, const PrivateKey& key, ByteSpan message);
// The schemes of `offered` (in order) that the key can sign a TLS 1.3 CertificateVerify with.
std::vector<uint16_t> SchemesForKey(const PrivateKey& key, std::span<const uint16_t> offered);
// The leaf's raw Ed25519 public key, or empty when it has another key type.
Bytes Ed25519PublicKey(const Certificate& leaf);
// The signature bits of a certificate.
Bytes CertificateSignature(const Certificate& cert);

}  // namespace tessik::tls::engine
