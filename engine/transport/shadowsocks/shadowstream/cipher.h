#pragma once
// Shadowsocks stream ciphers (no authentication): each direction starts with a random IV and
// continues as the data XORed with one keystream over the whole direction.
//
// Method objects hold the key, are immutable and shared by every connection; a keystream
// belongs to one direction of one connection and is not synchronised.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace tessik::shadowstream {

// XORs a keystream into bytes, continuing byte-exactly where the previous call stopped.
class Stream {
 public:
  virtual ~Stream() = default;
  // `dst` and `src` have the same length and are the same bytes or do not overlap.
  virtual void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};

class Cipher {
 public:
  virtual ~Cipher() = default;
  // The keystream that decrypts a direction that began with `iv` (IVSize() bytes).
  virtual Result<std::unique_ptr<Stream>> Decrypter(std::span<const uint8_t> iv) const = 0;
  // The keystream that encrypts a direction that begins with `iv`.
  virtual Result<std::unique_ptr<Stream>> Encrypter(std::span<const uint8_t> iv) const = 0;
  virtual size_t IVSize() const = 0;
};

// "key size error: need <n> bytes".
Error KeySizeError(size_t n);
// "short packet": a datagram shorter than its IV (a value of this package).
const Error& ErrShortPacket();

// AES-CTR and AES-CFB (128-bit segments): 16, 24 or 32-byte keys, 16-byte IV.
Result<std::unique_ptr<Cipher>> AESCTR(std::span<const uint8_t> key);
Result<std::unique_ptr<Cipher>> AESCFB(std::span<const uint8_t> key);
// RC4 keyed with MD5(key, IV); 16-byte IV; any key length.
Result<std::unique_ptr<Cipher>> RC4MD5(std::span<const uint8_t> key);
// A bare RC4 keystream under a 16-byte `key` (no IV), for protocols that key RC4 themselves.
Result<std::unique_ptr<Stream>> RC4(std::span<const uint8_t> key);
// ChaCha20 with a 64-bit nonce (8-byte IV) and a 64-bit block counter.
Result<std::unique_ptr<Cipher>> ChaCha20(std::span<const uint8_t> key);
// ChaCha20 of RFC 8439 (12-byte IV).
Result<std::unique_ptr<Cipher>> Chacha20IETF(std::span<const uint8_t> key);
// XChaCha20 (24-byte IV).
Result<std::unique_ptr<Cipher>> Xchacha20(std::span<const uint8_t> key);

}  // namespace tessik::shadowstream
