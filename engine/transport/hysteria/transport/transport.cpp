#include "transport/hysteria/transport/transport.h"

#include <openssl/rand.h>

#include <atomic>
#include <vector>

#include "log/log.h"
#include "transport/hysteria/conns/wechat/obfs.h"

namespace tessik::transport::hysteria::transport {

namespace {

uint32_t FirstSequenceNumber() {
  uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = 0;
  return r & 0xffff;
}

// What an obfuscator adds to every datagram.
size_t OverheadOf(const obfs::Obfuscator& o) {
  return dynamic_cast<const obfs::XPlusObfuscator*>(&o) != nullptr ? obfs::XPlusObfuscator::SaltLen
                                                                   : 0;
}

}  // namespace

Status CheckProtocol(std::string_view protocol) {
  if (protocol.empty() || protocol == "udp" || protocol == "wechat-video") return {};
  if (protocol == "faketcp") return Fail("faketcp is not supported on this platform");
  return Fail(Errorf("unsupported protocol: {}", protocol));
}

void ApplyObfs(quic::Config& config, std::string_view protocol,
               std::shared_ptr<const obfs::Obfuscator> obfuscator) {
  if (protocol == "wechat-video") {
    log::Infoln("new wechat");
    if (!obfuscator) obfuscator = std::make_shared<const obfs::DummyObfuscator>();
    auto sn = std::make_shared<std::atomic<uint32_t>>(FirstSequenceNumber());
    constexpr size_t header = conns::wechat::HeaderSize;
    config.obfuscate = [obfuscator, sn](std::span<const uint8_t> in,
                                        std::span<uint8_t> out) -> Result<size_t> {
      if (out.size() < header) return Fail("hysteria: output buffer too small");
      const uint32_t n = sn->fetch_add(1, std::memory_order_relaxed);
      static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
      out[0] = 0xa1;
      out[1] = 0x08;
      for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
      std::copy(std::begin(kTail), std::end(kTail), out.begin() + 6);
      auto body = obfuscator->Obfuscate(in, out.subspan(header));
      if (!body) return Fail(body.error());
      return header + *body;
    };
    config.deobfuscate = [obfuscator](std::span<uint8_t> datagram) -> size_t {
      if (datagram.size() <= header) return 0;
      // The plain bytes go to the front of the same buffer; a copy keeps the ranges apart.
      thread_local std::vector<uint8_t> scratch;
      scratch.assign(datagram.begin() + header, datagram.end());
      return obfuscator->Deobfuscate(scratch, datagram);
    };
    config.obfuscationOverhead = header + OverheadOf(*obfuscator);
    return;
  }
  if (!obfuscator) return;
  config.obfuscate = [obfuscator](std::span<const uint8_t> in, std::span<uint8_t> out) {
    return obfuscator->Obfuscate(in, out);
  };
  config.deobfuscate = [obfuscator](std::span<uint8_t> datagram) -> size_t {
    thread_local std::vector<uint8_t> scratch;
    scratch.assign(datagram.begin(), datagram.end());
    return obfuscator->Deobfuscate(scratch, datagram);
  };
  config.obfuscationOverhead = OverheadOf(*obfuscator);
}

}  // namespace tessik::transport::hysteria::transport
