#pragma once
// The "wechat-video" disguise: every datagram starts with a 13-byte header shaped like that of a
// video call (A1 08, a 32-bit big-endian sequence number, 00 10 11 18 30 22 30), followed by
// the obfuscator's output. The received header is ignored.

#include <cstdint>
#include <memory>

#include "transport/hysteria/conns/udp/obfs.h"

namespace tessik::transport::hysteria::conns::wechat {

inline constexpr size_t HeaderSize = 13;

class ObfsWeChatUDPConn final : public udp::ObfsUDPConn {
 public:
  // `obfuscator` is never absent: a DummyObfuscator when no password is set. The first
  // sequence number is random and below 65536.
  ObfsWeChatUDPConn(std::unique_ptr<net::PacketConn> orig,
                    std::shared_ptr<const obfs::Obfuscator> obfuscator);
  // For tests: the sequence number the next datagram carries.
  ObfsWeChatUDPConn(std::unique_ptr<net::PacketConn> orig,
                    std::shared_ptr<const obfs::Obfuscator> obfuscator, uint32_t firstSN);

 private:
  void WriteHeader(std::span<uint8_t> header) override;
  uint32_t sn_;  // changed only under the write lock
};

std::unique_ptr<net::PacketConn> NewObfsWeChatUDPConn(
    std::unique_ptr<net::PacketConn> orig, std::shared_ptr<const obfs::Obfuscator> obfuscator);

}  // namespace tessik::transport::hysteria::conns::wechat
