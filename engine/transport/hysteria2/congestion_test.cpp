#include "transport/hysteria2/congestion.h"

#include <gtest/gtest.h>

namespace tessik::transport::hysteria2 {
namespace {

TEST(Hysteria2CongestionTest, Client) {
  struct Case {
    uint64_t send;
    const char* serverRx;
    bool bbr;
    uint64_t bps;
  } cases[] = {
      {1000, "auto", true, 0},   {0, "500", true, 0},      {1000, "500", false, 500},
      {500, "1000", false, 500}, {1000, "0", false, 1000},
  };
  for (const auto& c : cases) {
    auto got = ClientCongestion(c.send, c.serverRx);
    ASSERT_TRUE(got) << c.serverRx;
    EXPECT_EQ(got->bbr, c.bbr) << c.send << " " << c.serverRx;
    if (!c.bbr) {
      EXPECT_EQ(got->bps, c.bps) << c.send << " " << c.serverRx;
    }
  }
  for (const char* bad : {"", "fast", "12x", "-1", "AUTO"}) {
    auto got = ClientCongestion(1000, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), std::string("invalid Hysteria-CC-RX: ") + bad);
  }
}

TEST(Hysteria2CongestionTest, Server) {
  struct Case {
    ServerRates rates;
    uint64_t clientRx;
    std::optional<uint64_t> brutal;  // nullopt: BBR
    bool refused;
    const char* header;
  } cases[] = {
      // Brutal at the client's rate, lowered to "up".
      {{.up = 0, .down = 0}, 800, 800, false, "0"},
      {{.up = 500, .down = 900}, 800, 500, false, "900"},
      {{.up = 900, .down = 0}, 800, 800, false, "0"},
      // No announced rate: BBR.
      {{.up = 500, .down = 900}, 0, std::nullopt, false, "900"},
      // Ignoring the client: BBR without "down", a refusal with it when the client has none.
      {{.down = 0, .ignoreClientBandwidth = true}, 800, std::nullopt, false, "auto"},
      {{.down = 900, .ignoreClientBandwidth = true}, 0, std::nullopt, true, "auto"},
      {{.up = 500, .down = 900, .ignoreClientBandwidth = true}, 800, 500, false, "auto"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto got = ServerCongestion(c.rates, c.clientRx);
    EXPECT_EQ(ServerRxHeader(c.rates), c.header) << i;
    if (c.refused) {
      EXPECT_FALSE(got) << i;
      continue;
    }
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->bbr, !c.brutal) << i;
    if (c.brutal) {
      EXPECT_EQ(got->bps, *c.brutal) << i;
    }
  }
}

}  // namespace
}  // namespace tessik::transport::hysteria2
