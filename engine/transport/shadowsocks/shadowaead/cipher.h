#pragma once
// Shadowsocks AEAD methods: a method object turns a salt into an AEAD instance keyed with
// HKDF-SHA1(pre-shared key, salt, "ss-subkey"); the stream (`Conn`) and datagram (`Pack`,
// `PacketConn`) forms are built on any object that offers the `Cipher` operations.
//
// Method objects are immutable and shared by every connection; an `Aead` instance belongs to
// one direction of one connection (or one datagram) and is not synchronised.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"

namespace tessik::shadowaead {

// Every method here has a 16-byte tag.
inline constexpr size_t kTagSize = 16;
// The largest payload of one chunk, and the mask applied to a received length.
inline constexpr size_t kMaxPayload = 0x3FFF;
// Room for one chunk's payload and tag, as the stream halves take it from the pool.
inline constexpr size_t kBufferSize = 17408;
// The longest nonce of any method (AEGIS-256's).
inline constexpr size_t kMaxNonceSize = 32;

// An authenticated cipher with a fixed key. Seal and Open work in place when `out` is the
// input's own first byte; other overlaps are not allowed.
class Aead {
 public:
  virtual ~Aead() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return kTagSize; }
  // Writes plaintext.size() + 16 bytes to `out`.
  virtual Status Seal(uint8_t* out, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> plaintext) = 0;
  // Writes sealed.size() - 16 bytes to `out`, or fails with ErrMessageAuthentication(), in
  // which case what `out` holds is meaningless.
  virtual Status Open(uint8_t* out, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> sealed) = 0;
  // Lets go of what the next Seal or Open can build again from the key (a library context),
  // for an instance that may wait long before its next use.
  virtual void Park() {}
};

// The method operations the stream and packet forms use.
class Cipher {
 public:
  virtual ~Cipher() = default;
  // The instance that opens what the peer sealed under `salt`.
  virtual Result<std::unique_ptr<Aead>> Decrypter(std::span<const uint8_t> salt) const = 0;
  // The instance that seals under `salt`.
  virtual Result<std::unique_ptr<Aead>> Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};

// Builds an AEAD instance from a (sub)key.
using AeadMaker = std::function<Result<std::unique_ptr<Aead>>(std::span<const uint8_t> key)>;

// The method object of every AEAD method here: the subkey of a salt is HKDF-SHA1 over the
// pre-shared key; encrypting and decrypting instances are made the same way.
class VudeCipher final : public Cipher {
 public:
  VudeCipher(std::vector<uint8_t> psk, AeadMaker makeAEAD)
      : psk_(std::move(psk)), makeAEAD_(std::move(makeAEAD)) {}
  Result<std::unique_ptr<Aead>> Decrypter(std::span<const uint8_t> salt) const override;
  Result<std::unique_ptr<Aead>> Encrypter(std::span<const uint8_t> salt) const override;
  size_t KeySize() const override { return psk_.size(); }
  size_t SaltSize() const override { return psk_.size() > 16 ? psk_.size() : 16; }

 private:
  std::vector<uint8_t> psk_;
  AeadMaker makeAEAD_;
};

// "key size error: need <n> bytes".
Error KeySizeError(size_t n);
// "zero chunk": a chunk of length 0 arrived.
const Error& ErrZeroChunk();
// "short packet": a datagram too short for salt and tag.
const Error& ErrShortPacket();

// The method constructors. The AES ones take 16, 24 or 32 bytes; the ChaCha ones 32.
Result<std::unique_ptr<Cipher>> AESGCM(std::span<const uint8_t> psk);
Result<std::unique_ptr<Cipher>> AESCCM(std::span<const uint8_t> psk);
Result<std::unique_ptr<Cipher>> Chacha20Poly1305(std::span<const uint8_t> psk);
Result<std::unique_ptr<Cipher>> XChacha20Poly1305(std::span<const uint8_t> psk);
// 20 rounds, not 8: the same construction as XChacha20Poly1305.
Result<std::unique_ptr<Cipher>> XChacha8Poly1305(std::span<const uint8_t> psk);

// The AEAD instances themselves, keyed directly (no subkey derivation); for tests and for
// transports that derive their keys in another way.
Result<std::unique_ptr<Aead>> NewAesGcm(std::span<const uint8_t> key);
Result<std::unique_ptr<Aead>> NewAesCcm(std::span<const uint8_t> key);
Result<std::unique_ptr<Aead>> NewChacha20Poly1305(std::span<const uint8_t> key);
Result<std::unique_ptr<Aead>> NewXChacha20Poly1305(std::span<const uint8_t> key);

}  // namespace tessik::shadowaead
