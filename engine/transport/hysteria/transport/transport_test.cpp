// The carriers' datagram hooks as they appear on the wire: the wechat-video header with its
// rising sequence number, XPlus's salt, and both turning back into the plain bytes.

#include "transport/hysteria/transport/transport.h"

#include <gtest/gtest.h>

namespace tessik::transport::hysteria::transport {
namespace {

std::vector<uint8_t> Disguise(const quic::Config& config, std::span<const uint8_t> plain) {
  std::vector<uint8_t> out(plain.size() + config.obfuscationOverhead);
  auto n = config.obfuscate(plain, out);
  EXPECT_TRUE(n) << n.error().Text();
  out.resize(n ? *n : 0);
  return out;
}

TEST(HysteriaCarrierTest, WechatVideoHeaderAndXPlusOnTheWire) {
  const std::vector<uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (const char* key : {"", "k"}) {
    SCOPED_TRACE(key);
    quic::Config config;
    std::shared_ptr<const obfs::Obfuscator> o;
    if (*key) o = std::make_shared<obfs::XPlusObfuscator>(key);
    ApplyObfs(config, "wechat-video", o);
    auto first = Disguise(config, plain);
    auto second = Disguise(config, plain);
    ASSERT_EQ(first.size(), 13 + plain.size() + (*key ? 16 : 0));
    EXPECT_EQ(first[0], 0xa1);
    EXPECT_EQ(first[1], 0x08);
    const std::vector<uint8_t> tail = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
    EXPECT_EQ(std::vector<uint8_t>(first.begin() + 6, first.begin() + 13), tail);
    auto sn = [](const std::vector<uint8_t>& d) {
      return (uint32_t{d[2]} << 24) | (uint32_t{d[3]} << 16) | (uint32_t{d[4]} << 8) | d[5];
    };
    EXPECT_LT(sn(first), 65536u);
    EXPECT_EQ(sn(second), sn(first) + 1);
    const size_t n = config.deobfuscate(second);
    EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + n), plain);
  }

  quic::Config xplus;
  ApplyObfs(xplus, "udp", std::make_shared<obfs::XPlusObfuscator>("k"));
  EXPECT_EQ(xplus.obfuscationOverhead, 16u);
  auto wire = Disguise(xplus, plain);
  ASSERT_EQ(wire.size(), 16 + plain.size());
  EXPECT_NE(std::vector<uint8_t>(wire.begin() + 16, wire.end()), plain);
  const size_t n = xplus.deobfuscate(wire);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + n), plain);

  quic::Config none;
  ApplyObfs(none, "udp", nullptr);
  EXPECT_FALSE(none.obfuscate);
  EXPECT_EQ(CheckProtocol("faketcp").error().Text(), "faketcp is not supported on this platform");
  EXPECT_EQ(CheckProtocol("tcp").error().Text(), "unsupported protocol: tcp");
  EXPECT_TRUE(CheckProtocol(""));
}

}  // namespace
}  // namespace tessik::transport::hysteria::transport
