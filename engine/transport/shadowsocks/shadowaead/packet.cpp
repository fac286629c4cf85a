#include "transport/shadowsocks/shadowaead/packet.h"

#include <array>

#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowaead {

namespace {
// Datagrams have a fresh salt each, so they all seal under the all-zero nonce.
constexpr std::array<uint8_t, kMaxNonceSize> kZeroNonce{};
}  // namespace

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& method) {
  const size_t saltSize = method.SaltSize();
  const size_t total = saltSize + plaintext.size() + kTagSize;
  if (dst.size() < total) return Fail(ErrShortBuffer());
  auto salt = dst.first(saltSize);
  if (auto s = shadowsocks::RandomBytes(salt); !s) return Fail(s.error());
  auto aead = method.Encrypter(salt);
  if (!aead) return Fail(aead.error());
  auto nonce = std::span(kZeroNonce).first((*aead)->NonceSize());
  if (auto s = (*aead)->Seal(dst.data() + saltSize, nonce, plaintext); !s) return Fail(s.error());
  return dst.first(total);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> packet,
                                  const Cipher& method) {
  const size_t saltSize = method.SaltSize();
  if (packet.size() < saltSize) return Fail(ErrShortPacket());
  auto aead = method.Decrypter(packet.first(saltSize));
  if (!aead) return Fail(aead.error());
  if (packet.size() < saltSize + kTagSize) return Fail(ErrShortPacket());
  const size_t len = packet.size() - saltSize - kTagSize;
  if (dst.size() < len) return Fail(ErrShortBuffer());
  auto nonce = std::span(kZeroNonce).first((*aead)->NonceSize());
  if (auto s = (*aead)->Open(dst.data(), nonce, packet.subspan(saltSize)); !s) {
    return Fail(s.error());
  }
  return dst.first(len);
}

Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> datagram, const Cipher& method) {
  const size_t saltSize = method.SaltSize();
  if (datagram.size() < saltSize) return Fail(ErrShortPacket());
  return Unpack(datagram.subspan(saltSize), datagram, method);
}

}  // namespace tessik::shadowaead
