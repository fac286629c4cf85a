#include "transport/shadowsocks/core/cipher.h"

#include <algorithm>
#include <map>
#include <string>

#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowaead/packet.h"
#include "transport/shadowsocks/shadowaead/stream.h"
#include "transport/shadowsocks/shadowstream/packet.h"
#include "transport/shadowsocks/shadowstream/stream.h"

namespace tessik::shadowsocks::core {

namespace {

template <typename Method>
struct Entry {
  size_t keySize;
  Result<std::unique_ptr<Method>> (*make)(std::span<const uint8_t>);
};

// ChaCha8-Poly1305 (the 8-round core) has no implementation to stand on here: its names
// fall through to "cipher not supported".
const std::map<std::string, Entry<shadowaead::Cipher>, std::less<>>& AeadTable() {
  static const auto& table = *new std::map<std::string, Entry<shadowaead::Cipher>, std::less<>>{
      {"AEAD_AES_128_GCM", {16, shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, shadowaead::AESGCM}},
      {"AEAD_AES_128_CCM", {16, shadowaead::AESCCM}},
      {"AEAD_AES_192_CCM", {24, shadowaead::AESCCM}},
      {"AEAD_AES_256_CCM", {32, shadowaead::AESCCM}},
      {"AEAD_CHACHA20_POLY1305", {32, shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, shadowaead::XChacha20Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, shadowaead::XChacha8Poly1305}},
  };
  return table;
}

const std::map<std::string, std::string, std::less<>>& AeadSecondNames() {
  static const auto& names = *new std::map<std::string, std::string, std::less<>>{
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  return names;
}

const std::map<std::string, Entry<shadowstream::Cipher>, std::less<>>& StreamTable() {
  static const auto& table = *new std::map<std::string, Entry<shadowstream::Cipher>, std::less<>>{
      {"RC4-MD5", {16, shadowstream::RC4MD5}},
      {"AES-128-CTR", {16, shadowstream::AESCTR}},
      {"AES-192-CTR", {24, shadowstream::AESCTR}},
      {"AES-256-CTR", {32, shadowstream::AESCTR}},
      {"AES-128-CFB", {16, shadowstream::AESCFB}},
      {"AES-192-CFB", {24, shadowstream::AESCFB}},
      {"AES-256-CFB", {32, shadowstream::AESCFB}},
      {"CHACHA20", {32, shadowstream::ChaCha20}},
      {"CHACHA20-IETF", {32, shadowstream::Chacha20IETF}},
      {"XCHACHA20", {32, shadowstream::Xchacha20}},
  };
  return table;
}

// The key given, or the password's; fails when a given key has the wrong size.
template <typename SizeError>
Result<std::vector<uint8_t>> KeyFor(size_t keySize, std::span<const uint8_t> key,
                                    std::string_view password, SizeError sizeError) {
  if (key.empty()) return Kdf(password, keySize);
  if (key.size() != keySize) return Fail(sizeError(keySize));
  return std::vector<uint8_t>(key.begin(), key.end());
}

}  // namespace

std::unique_ptr<net::EnhancePacketConn> AeadCipher::PacketConn(
    std::unique_ptr<net::EnhancePacketConn> pc) const {
  return std::make_unique<shadowaead::PacketConn>(std::move(pc), method_);
}

std::unique_ptr<net::Conn> AeadCipher::StreamConn(std::unique_ptr<net::Conn> conn) const {
  return std::make_unique<shadowaead::Conn>(std::move(conn), method_);
}

std::unique_ptr<net::EnhancePacketConn> StreamCipher::PacketConn(
    std::unique_ptr<net::EnhancePacketConn> pc) const {
  return std::make_unique<shadowstream::PacketConn>(std::move(pc), method_);
}

std::unique_ptr<net::Conn> StreamCipher::StreamConn(std::unique_ptr<net::Conn> conn) const {
  return std::make_unique<shadowstream::Conn>(std::move(conn), method_);
}

Result<std::span<uint8_t>> AeadCipher::OpenDatagram(std::span<uint8_t> datagram) const {
  return shadowaead::UnpackInplace(datagram, *method_);
}

Result<std::span<uint8_t>> AeadCipher::SealDatagram(std::span<uint8_t> dst,
                                                    std::span<const uint8_t> payload) const {
  return shadowaead::Pack(dst, payload, *method_);
}

Result<std::span<uint8_t>> StreamCipher::OpenDatagram(std::span<uint8_t> datagram) const {
  return shadowstream::UnpackInplace(datagram, *method_);
}

Result<std::span<uint8_t>> StreamCipher::SealDatagram(std::span<uint8_t> dst,
                                                      std::span<const uint8_t> payload) const {
  return shadowstream::Pack(dst, payload, *method_);
}

Result<std::span<uint8_t>> DummyCipher::SealDatagram(std::span<uint8_t> dst,
                                                     std::span<const uint8_t> payload) const {
  if (dst.size() < payload.size()) return Fail(ErrShortBuffer());
  std::copy(payload.begin(), payload.end(), dst.begin());
  return dst.first(payload.size());
}

const Error& ErrCipherNotSupported() {
  static const Error& e = *new Error(Error::Sentinel("cipher not supported"));
  return e;
}

Result<std::shared_ptr<const Cipher>> PickCipher(std::string_view name,
                                                 std::span<const uint8_t> key,
                                                 std::string_view password) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "DUMMY") return std::make_shared<const DummyCipher>();
  if (auto second = AeadSecondNames().find(upper); second != AeadSecondNames().end()) {
    upper = second->second;
  }
  if (auto it = AeadTable().find(upper); it != AeadTable().end()) {
    auto k = KeyFor(it->second.keySize, key, password, shadowaead::KeySizeError);
    if (!k) return Fail(k.error());
    auto method = it->second.make(*k);
    if (!method) return Fail(method.error());
    return std::make_shared<const AeadCipher>(std::move(*method), std::move(*k));
  }
  if (auto it = StreamTable().find(upper); it != StreamTable().end()) {
    auto k = KeyFor(it->second.keySize, key, password, shadowstream::KeySizeError);
    if (!k) return Fail(k.error());
    auto method = it->second.make(*k);
    if (!method) return Fail(method.error());
    return std::make_shared<const StreamCipher>(std::move(*method), std::move(*k));
  }
  return Fail(ErrCipherNotSupported());
}

std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen) {
  std::span<const uint8_t> secret(reinterpret_cast<const uint8_t*>(password.data()),
                                  password.size());
  std::vector<uint8_t> key;
  key.reserve(keyLen + 16);
  std::array<uint8_t, 16> block{};
  while (key.size() < keyLen) {
    block = key.empty() ? Md5({secret}) : Md5({block, secret});
    key.insert(key.end(), block.begin(), block.end());
  }
  key.resize(keyLen);
  return key;
}

}  // namespace tessik::shadowsocks::core
