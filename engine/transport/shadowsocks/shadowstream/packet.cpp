#include "transport/shadowsocks/shadowstream/packet.h"

#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowstream {

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& method) {
  const size_t ivSize = method.IVSize();
  if (dst.size() < plaintext.size() + ivSize) return Fail(ErrShortBuffer());
  auto iv = dst.first(ivSize);
  if (auto s = shadowsocks::RandomBytes(iv); !s) return Fail(s.error());
  auto stream = method.Encrypter(iv);
  if (!stream) return Fail(stream.error());
  (*stream)->XORKeyStream(dst.data() + ivSize, plaintext.data(), plaintext.size());
  return dst.first(ivSize + plaintext.size());
}

Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> datagram, const Cipher& method) {
  const size_t ivSize = method.IVSize();
  if (datagram.size() < ivSize) return Fail(ErrShortPacket());
  auto stream = method.Decrypter(datagram.first(ivSize));
  if (!stream) return Fail(stream.error());
  auto payload = datagram.subspan(ivSize);
  (*stream)->XORKeyStream(payload.data(), payload.data(), payload.size());
  return payload;
}

}  // namespace tessik::shadowstream
