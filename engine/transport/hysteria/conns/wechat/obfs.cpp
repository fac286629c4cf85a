#include "transport/hysteria/conns/wechat/obfs.h"

#include <openssl/rand.h>

#include "log/log.h"

namespace tessik::transport::hysteria::conns::wechat {
namespace {

uint32_t FirstSN() {
  uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = 0;
  return r & 0xffff;
}

}  // namespace

ObfsWeChatUDPConn::ObfsWeChatUDPConn(std::unique_ptr<net::PacketConn> orig,
                                     std::shared_ptr<const obfs::Obfuscator> obfuscator)
    : ObfsWeChatUDPConn(std::move(orig), std::move(obfuscator), FirstSN()) {}

ObfsWeChatUDPConn::ObfsWeChatUDPConn(std::unique_ptr<net::PacketConn> orig,
                                     std::shared_ptr<const obfs::Obfuscator> obfuscator,
                                     uint32_t firstSN)
    : udp::ObfsUDPConn(std::move(orig), std::move(obfuscator), HeaderSize), sn_(firstSN) {}

void ObfsWeChatUDPConn::WriteHeader(std::span<uint8_t> header) {
  header[0] = 0xa1;
  header[1] = 0x08;
  for (int i = 0; i < 4; ++i) header[2 + i] = static_cast<uint8_t>(sn_ >> (24 - 8 * i));
  static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  std::copy(std::begin(kTail), std::end(kTail), header.begin() + 6);
  ++sn_;
}

std::unique_ptr<net::PacketConn> NewObfsWeChatUDPConn(
    std::unique_ptr<net::PacketConn> orig, std::shared_ptr<const obfs::Obfuscator> obfuscator) {
  log::Infoln("new wechat");
  return std::make_unique<ObfsWeChatUDPConn>(std::move(orig), std::move(obfuscator));
}

}  // namespace tessik::transport::hysteria::conns::wechat
