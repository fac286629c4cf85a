// The TUIC adapter: what it makes of its settings, and streams and packets through it to our
// TUIC server on loopback.

#include "adapter/outbound/tuic.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "adapter/parser.h"

namespace tessik::outbound::tuic_test {
namespace {

Result<std::shared_ptr<adapter::Proxy>> ParseTuic(const nlohmann::ordered_json& extra) {
  nlohmann::ordered_json map = {{"type", "tuic"},
                                {"name", "t"},
                                {"server", "127.0.0.1"},
                                {"port", 443},
                                {"uuid", "00000000-0000-0000-0000-000000000001"},
                                {"password", "pw"}};
  for (auto& [k, v] : extra.items()) map[k] = v;
  return adapter::ParseProxy(map);
}

const Tuic& Unwrapped(const std::shared_ptr<adapter::Proxy>& proxy) {
  auto wrapper = std::dynamic_pointer_cast<autoCloseProxyAdapter>(proxy->Adapter());
  return dynamic_cast<const Tuic&>(*wrapper->Wrapped());
}

TEST(TuicAdapterTest, SettingsTable) {
  struct Case {
    const char* name;
    nlohmann::ordered_json extra;
    bool v4;
    size_t frame;
    size_t relay;
    int64_t streams;
    uint64_t incoming;
    bool quicRelay;
  };
  const Case cases[] = {
      {"version 5 defaults", {}, false, 1281, 1168, 90, 110, false},
      {"version 4 defaults", {{"token", "t"}}, true, 1279, 1252, 90, 110, false},
      {"token wins over uuid", {{"token", "t"}, {"uuid", "x"}}, true, 1279, 1252, 90, 110, false},
      {"large relay size v4",
       {{"token", "t"}, {"max-udp-relay-packet-size", 1500}},
       true,
       1400,
       1373,
       90,
       110,
       false},
      {"large relay size v5",
       {{"max-udp-relay-packet-size", 1500}},
       false,
       1400,
       1168,
       90,
       110,
       false},
      {"small frame v4",
       {{"token", "t"}, {"max-datagram-frame-size", 1200}},
       true,
       1200,
       1173,
       90,
       110,
       false},
      {"small frame v5", {{"max-datagram-frame-size", 1200}}, false, 1200, 1168, 90, 110, false},
      {"50 streams", {{"max-open-streams", 50}}, false, 1281, 1168, 50, 55, false},
      {"quic relay", {{"udp-relay-mode", "quic"}}, false, 1281, 1168, 90, 110, true},
      {"QUIC in capitals is native",
       {{"udp-relay-mode", "QUIC"}},
       false,
       1281,
       1168,
       90,
       110,
       false},
  };
  for (const auto& c : cases) {
    auto proxy = ParseTuic(c.extra);
    ASSERT_TRUE(proxy) << c.name << ": " << proxy.error().Text();
    const auto& s = Unwrapped(*proxy).Settings();
    EXPECT_EQ(s.v4, c.v4) << c.name;
    EXPECT_EQ(s.maxDatagramFrameSize, c.frame) << c.name;
    // The QUIC parameter counts the DATAGRAM frame's type and length as well.
    EXPECT_EQ(s.quic.maxDatagramFrameSize, c.frame + 3) << c.name;
    EXPECT_EQ(s.maxUdpRelayPacketSize, c.relay) << c.name;
    EXPECT_EQ(s.maxOpenStreams, c.streams) << c.name;
    EXPECT_EQ(s.quic.maxIncomingStreams, c.incoming) << c.name;
    EXPECT_EQ(s.quicRelay, c.quicRelay) << c.name;
    EXPECT_EQ(s.quic.keepAlivePeriod, std::chrono::milliseconds(10000)) << c.name;
    EXPECT_EQ(s.requestTimeout, std::chrono::milliseconds(8000)) << c.name;
    EXPECT_TRUE(s.quic.enableDatagrams) << c.name;
  }

  for (bool off : {false, true}) {
    auto parsed = ParseTuic({{"disable-mtu-discovery", off}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(Unwrapped(*parsed).Settings().quic.disablePathMtuDiscovery, off);
  }

  auto negative = ParseTuic({{"heartbeat-interval", -5}});
  ASSERT_TRUE(negative);
  EXPECT_EQ(Unwrapped(*negative).Settings().quic.keepAlivePeriod, std::chrono::seconds(10));
  auto windows = ParseTuic({});
  ASSERT_TRUE(windows);
  EXPECT_EQ(Unwrapped(*windows).Settings().quic.initialStreamWindow, 1572864u);
  EXPECT_EQ(Unwrapped(*windows).Settings().quic.maxConnectionWindow, 67108864u);
  EXPECT_EQ(Unwrapped(*windows).Addr(), "127.0.0.1:443");
  auto viaIp = ParseTuic({{"ip", "::1"}});
  ASSERT_TRUE(viaIp);
  EXPECT_EQ(Unwrapped(*viaIp).Addr(), "[::1]:443");
}

TEST(TuicAdapterTest, Refusals) {
  auto bad = ParseTuic({{"udp-over-stream-version", 3}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tuic 127.0.0.1:443 unknown udp over stream protocol version: 3");
  // A uuid that is no UUID is not an error: the client uses the all-zero UUID.
  EXPECT_TRUE(ParseTuic({{"uuid", "not a uuid"}}));
  EXPECT_TRUE(ParseTuic({{"udp-over-stream", true}, {"udp-over-stream-version", 2}}));
}

}  // namespace
}  // namespace tessik::outbound::tuic_test
