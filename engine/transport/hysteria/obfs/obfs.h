#pragma once
// Disguises for the datagrams that carry a Hysteria QUIC connection. The obfuscators keep no
// state between calls and are shared by every connection of a client.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace tessik::transport::hysteria::obfs {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // The plain bytes of one received datagram into `out`; 0: not valid, drop it.
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  // The disguised form of `in` into `out`. An `out` too small for the result fails, so a
  // datagram is never cut short or written past its buffer.
  virtual Result<size_t> Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
};

// A fresh random salt in front of the bytes, which are XORed with a 32-byte key stream drawn
// from the salt, repeated every 32 bytes. No integrity check: a wrong key decodes into garbage
// that QUIC then discards.
class SaltedXorObfuscator : public Obfuscator {
 public:
  using KeyStream = std::array<uint8_t, 32>;
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const final;
  Result<size_t> Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const final;

 protected:
  explicit SaltedXorObfuscator(size_t saltLen) : saltLen_(saltLen) {}
  // Built per call from the salt, never in shared storage, so that one obfuscator serves
  // concurrent connections.
  virtual KeyStream StreamFor(std::span<const uint8_t> salt) const = 0;

 private:
  const size_t saltLen_;
};

// XPlus: a 16-byte salt and the key stream SHA-256(key || salt).
class XPlusObfuscator final : public SaltedXorObfuscator {
 public:
  static constexpr size_t SaltLen = 16;
  explicit XPlusObfuscator(std::string key) : SaltedXorObfuscator(SaltLen), Key(std::move(key)) {}

  const std::string Key;

 private:
  KeyStream StreamFor(std::span<const uint8_t> salt) const override;
};

// Copies bytes unchanged (the wechat-video disguise without a password).
class DummyObfuscator final : public Obfuscator {
 public:
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  Result<size_t> Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
};

}  // namespace tessik::transport::hysteria::obfs
