#pragma once
// The cryptography of the VMess protocol: digests, the nested-HMAC key derivation of its
// AEAD header, the AEAD and stream ciphers of its payloads, SHAKE128 for length masks, and
// FNV-1a. OpenSSL stays in the source file. Internal to transport/vmess.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"

namespace tessik::vmess::crypto {

using Bytes16 = std::array<uint8_t, 16>;
using Bytes32 = std::array<uint8_t, 32>;

// Fills `out` from the cryptographic random source.
Status RandomBytes(std::span<uint8_t> out);

Bytes16 Md5(std::initializer_list<std::span<const uint8_t>> parts);
Bytes32 Sha256(std::span<const uint8_t> data);
Bytes16 HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data);
uint32_t Crc32(std::span<const uint8_t> data);
uint32_t Fnv1a32(std::span<const uint8_t> data);

inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The key derivation of the AEAD header: HMAC-SHA256 keyed "VMess AEAD KDF", then one HMAC
// layer per path element, each keyed by the element and hashing with the layer before; the
// result is that chain applied to `key`.
Bytes32 KDF(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);
inline Bytes16 KDF16(std::span<const uint8_t> key,
                     std::initializer_list<std::span<const uint8_t>> path) {
  Bytes32 full = KDF(key, path);
  Bytes16 out;
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

// One AES-128 block under `key` (ECB, no padding).
Bytes16 AesEncryptBlock(const Bytes16& key, const Bytes16& block);
Bytes16 AesDecryptBlock(const Bytes16& key, const Bytes16& block);

// An AEAD with a fixed key: AES-128-GCM (16-byte key) or ChaCha20-Poly1305 (32-byte key).
// 12-byte nonces, 16-byte tags. Not thread-safe (one context, reused for every call).
class Aead {
 public:
  enum class Kind { kAes128Gcm, kChacha20Poly1305 };
  static Result<std::unique_ptr<Aead>> New(Kind kind, std::span<const uint8_t> key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  static constexpr size_t kOverhead = 16;
  static constexpr size_t kNonceSize = 12;

  // `out` holds plaintext.size() + 16 bytes; it may start where the plaintext does.
  Status Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
              std::span<const uint8_t> ad, uint8_t* out);
  // `out` holds sealed.size() - 16 bytes; it may start where the sealed bytes do. Fails with
  // ErrAuthentication() when the tag does not match.
  Status Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
              std::span<const uint8_t> ad, uint8_t* out);

 private:
  struct Impl;
  explicit Aead(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "cipher: message authentication failed"
const Error& ErrAuthentication();

// AES-128-CFB as a stream cipher: each call continues where the last one stopped.
class CfbStream {
 public:
  static Result<std::unique_ptr<CfbStream>> New(const Bytes16& key, const Bytes16& iv,
                                                bool encrypt);
  ~CfbStream();
  CfbStream(const CfbStream&) = delete;
  CfbStream& operator=(const CfbStream&) = delete;
  // In place.
  void Apply(std::span<uint8_t> bytes);

 private:
  struct Impl;
  explicit CfbStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// SHAKE128 as an extendable output: absorb once, then squeeze as much as wanted, piece by
// piece (the pieces join into one output stream).
class Shake128 {
 public:
  explicit Shake128(std::span<const uint8_t> seed);
  void Squeeze(std::span<uint8_t> out);
  // The next two output bytes, big-endian.
  uint16_t Next16();

 private:
  void Permute();
  std::array<uint64_t, 25> state_{};
  std::array<uint8_t, 168> block_{};  // the current output block
  size_t offset_ = 168;               // bytes of `block_` already handed out
};

// The ChaCha20-Poly1305 key of a VMess body key: MD5(key) followed by MD5 of that.
Bytes32 ChachaKey(std::span<const uint8_t> key);

}  // namespace tessik::vmess::crypto
