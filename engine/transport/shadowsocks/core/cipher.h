#pragma once
// Picking a Shadowsocks cipher by method name and password (or raw key), and the key
// derivation of Shadowsocks passwords (EVP_BytesToKey with MD5, no salt, one round).
//
// A picked cipher is immutable and shared by every connection of its owner; each
// `StreamConn` / `PacketConn` call makes a wrapper of its own. Thread-safe.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowstream/cipher.h"

namespace tessik::shadowsocks::core {

class Cipher {
 public:
  virtual ~Cipher() = default;
  // The packet connection with every datagram encrypted and decrypted.
  virtual std::unique_ptr<net::EnhancePacketConn> PacketConn(
      std::unique_ptr<net::EnhancePacketConn> pc) const = 0;
  // The stream with what is written encrypted and what is read decrypted. No I/O happens
  // here: salt or IV go out with the first write and come in with the first read.
  virtual std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn) const = 0;
  // One datagram opened in place (the server's side, which reads raw datagrams off its own
  // socket): the plaintext, a part of `datagram`. A datagram that does not open fails.
  virtual Result<std::span<uint8_t>> OpenDatagram(std::span<uint8_t> datagram) const = 0;
  // `payload` sealed into `dst`; the datagram, a prefix of `dst`.
  virtual Result<std::span<uint8_t>> SealDatagram(std::span<uint8_t> dst,
                                                  std::span<const uint8_t> payload) const = 0;
};

class AeadCipher final : public Cipher {
 public:
  AeadCipher(std::shared_ptr<const shadowaead::Cipher> method, std::vector<uint8_t> key)
      : method_(std::move(method)), key_(std::move(key)) {}
  std::unique_ptr<net::EnhancePacketConn> PacketConn(
      std::unique_ptr<net::EnhancePacketConn> pc) const override;
  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn) const override;
  Result<std::span<uint8_t>> OpenDatagram(std::span<uint8_t> datagram) const override;
  Result<std::span<uint8_t>> SealDatagram(std::span<uint8_t> dst,
                                          std::span<const uint8_t> payload) const override;

  const shadowaead::Cipher& Method() const { return *method_; }
  const std::vector<uint8_t>& Key() const { return key_; }
  size_t KeySize() const { return method_->KeySize(); }
  size_t SaltSize() const { return method_->SaltSize(); }

 private:
  std::shared_ptr<const shadowaead::Cipher> method_;
  std::vector<uint8_t> key_;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(std::shared_ptr<const shadowstream::Cipher> method, std::vector<uint8_t> key)
      : method_(std::move(method)), key_(std::move(key)) {}
  std::unique_ptr<net::EnhancePacketConn> PacketConn(
      std::unique_ptr<net::EnhancePacketConn> pc) const override;
  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn) const override;
  Result<std::span<uint8_t>> OpenDatagram(std::span<uint8_t> datagram) const override;
  Result<std::span<uint8_t>> SealDatagram(std::span<uint8_t> dst,
                                          std::span<const uint8_t> payload) const override;

  const shadowstream::Cipher& Method() const { return *method_; }
  const std::vector<uint8_t>& Key() const { return key_; }
  size_t IVSize() const { return method_->IVSize(); }

 private:
  std::shared_ptr<const shadowstream::Cipher> method_;
  std::vector<uint8_t> key_;
};

// The pass-through cipher: both wrappers give back what they are handed.
class DummyCipher final : public Cipher {
 public:
  std::unique_ptr<net::EnhancePacketConn> PacketConn(
      std::unique_ptr<net::EnhancePacketConn> pc) const override {
    return pc;
  }
  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn) const override {
    return conn;
  }
  Result<std::span<uint8_t>> OpenDatagram(std::span<uint8_t> datagram) const override {
    return datagram;
  }
  Result<std::span<uint8_t>> SealDatagram(std::span<uint8_t> dst,
                                          std::span<const uint8_t> payload) const override;
};

// "cipher not supported": compare with Is.
const Error& ErrCipherNotSupported();

// The cipher of a method name (any letter case; the AEAD methods also by their short names,
// such as "AES-128-GCM"). The key comes from `password` through Kdf unless `key` is given,
// which must then have the method's key size. "DUMMY" is the pass-through cipher.
Result<std::shared_ptr<const Cipher>> PickCipher(std::string_view name,
                                                 std::span<const uint8_t> key,
                                                 std::string_view password);

// `keyLen` bytes derived from `password`: MD5 blocks, each over the previous block and the
// password.
std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen);

}  // namespace tessik::shadowsocks::core
