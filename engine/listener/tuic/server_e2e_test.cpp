// The TUIC server of "tuic-server" against our TUIC adapter on loopback, through the engine's
// tunnel to echo peers, and the slot's re-creation rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/parser.h"
#include "listener/listener.h"
#include "listener/tuic/server.h"
#include "testing/adapter_route.h"
#include "testing/echo_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"

namespace tessik::listener::tuic_e2e_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "00000000-0000-0000-0000-000000000001";

config::TuicServer Record(uint16_t port) {
  config::TuicServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:" + std::to_string(port);
  r.Token = {"tok"};
  r.Users = {{kUser, "pw"}};
  r.AuthenticationTimeout = 1000;
  return r;
}

std::shared_ptr<adapter::Proxy> Proxy(uint16_t port, nlohmann::ordered_json extra) {
  nlohmann::ordered_json map = {{"type", "tuic"},
                                {"name", "t"},
                                {"server", "127.0.0.1"},
                                {"port", port},
                                {"skip-cert-verify", true}};
  for (auto& [k, v] : extra.items()) map[k] = v;
  auto proxy = adapter::ParseProxy(map);
  EXPECT_TRUE(proxy) << proxy.error().Text();
  return proxy ? *proxy : nullptr;
}

// Writes a pattern and reads it back; false when anything fails.
bool Echoes(asio::any_io_executor executor, net::Conn& conn, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31);
  if (!BlockOn(executor, conn.Write(out))) return false;
  std::vector<uint8_t> back(size);
  size_t got = 0;
  (void)conn.SetReadDeadline(net::DeadlineAfter(10s));
  while (got < size) {
    auto n = BlockOn(executor, conn.Read(std::span(back).subspan(got)));
    if (!n) return false;
    got += *n;
  }
  return back == out;
}

bool UdpEchoes(asio::any_io_executor executor, net::PacketConn& pc, uint16_t port, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 17);
  const auto to = net::Addr::Udp(net::IpAddr::V4Loopback(), port);
  if (!BlockOn(executor, pc.WriteTo(out, to))) return false;
  std::vector<uint8_t> back(65536);
  (void)pc.SetReadDeadline(net::DeadlineAfter(10s));
  auto got = BlockOn(executor, pc.ReadFrom(back));
  if (!got) return false;
  back.resize(got->n);
  return back == out && got->from.Port() == port;
}

Result<std::unique_ptr<constant::PacketConn>> ListenTo(asio::any_io_executor executor,
                                                       adapter::Proxy& proxy, uint16_t port) {
  return BlockOn(executor, proxy.ListenPacketContext(
                               context::Background(),
                               testing::Destination("127.0.0.1", port, constant::NetWork::UDP)));
}

class TuicServerTest : public ::testing::Test {
 protected:
  void TearDown() override { StopListener(); }
  testing::EngineTunnel tunnel_;
};

TEST_F(TuicServerTest, BothVersionsCarryStreamsAndPacketsThroughTheTunnel) {
  const uint16_t port = testing::FreeLoopbackPort();
  ReCreateTuic(Record(port), tunnel_.Ptr());
  ASSERT_TRUE(GetTuicConf().Enable);
  testing::TcpEcho tcp;
  testing::UdpEcho udp;
  testing::UdpEcho other;
  auto executor = Workers::Default().Next();
  struct Case {
    const char* name;
    nlohmann::ordered_json extra;
  };
  const Case cases[] = {
      {"v5 native", {{"uuid", kUser}, {"password", "pw"}}},
      {"v5 quic", {{"uuid", kUser}, {"password", "pw"}, {"udp-relay-mode", "quic"}}},
      {"v4 quic", {{"token", "tok"}, {"udp-relay-mode", "quic"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = Proxy(port, c.extra);
    ASSERT_NE(proxy, nullptr);
    auto conn = BlockOn(
        executor,
        proxy->DialContext(context::Background(), testing::Destination("127.0.0.1", tcp.Port())));
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_TRUE(Echoes(executor, **conn, 256 * 1024));
    (void)(*conn)->Close();
    auto pc = ListenTo(executor, *proxy, udp.Port());
    ASSERT_TRUE(pc) << pc.error().Text();
    // 3000 bytes: fragmented by v5 in native mode, one stream in QUIC mode.
    EXPECT_TRUE(UdpEchoes(executor, **pc, udp.Port(), 3000));
    EXPECT_TRUE(UdpEchoes(executor, **pc, udp.Port(), 100));
    // One association's packets to two destinations in turns: each goes where it is meant to
    // (the metadata one packet shares with the one before it is that destination's).
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(UdpEchoes(executor, **pc, (i % 2 == 0 ? other : udp).Port(), 100 + i)) << i;
    }
    (void)(*pc)->Close();
  }
  // UDP over one TUIC stream, in both framings.
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto proxy = Proxy(port, {{"uuid", kUser},
                              {"password", "pw"},
                              {"udp-over-stream", true},
                              {"udp-over-stream-version", version}});
    ASSERT_NE(proxy, nullptr);
    auto pc = ListenTo(executor, *proxy, udp.Port());
    ASSERT_TRUE(pc) << pc.error().Text();
    EXPECT_TRUE(UdpEchoes(executor, **pc, udp.Port(), 1200));
    (void)(*pc)->Close();
  }

  auto wrong = Proxy(port, {{"uuid", kUser}, {"password", "wrong"}});
  auto refused = BlockOn(
      executor,
      wrong->DialContext(context::Background(), testing::Destination("127.0.0.1", tcp.Port())));
  if (refused) {
    EXPECT_FALSE(Echoes(executor, **refused, 16));
  }
}

// A packet's metadata carries the listener's additions and, for version 5, its user: the rules
// pass the user's packets and refuse those of the version 4 client, which names none.
TEST(TuicServerUsers, PacketsCarryTheInNameAndTheirUser) {
  testing::EngineTunnel tunnel(
      {{"IN-USER", kUser, "DIRECT"}, {"IN-NAME", "DEFAULT-TUIC", "REJECT"}});
  const uint16_t port = testing::FreeLoopbackPort();
  ReCreateTuic(Record(port), tunnel.Ptr());
  testing::UdpEcho udp;
  auto executor = Workers::Default().Next();
  for (bool v5 : {true, false}) {
    SCOPED_TRACE(v5 ? "v5" : "v4");
    auto proxy = Proxy(port, v5 ? nlohmann::ordered_json{{"uuid", kUser}, {"password", "pw"}}
                                : nlohmann::ordered_json{{"token", "tok"}});
    ASSERT_NE(proxy, nullptr);
    auto pc = ListenTo(executor, *proxy, udp.Port());
    ASSERT_TRUE(pc) << pc.error().Text();
    if (v5) {
      EXPECT_TRUE(UdpEchoes(executor, **pc, udp.Port(), 100));
    } else {
      const auto to = net::Addr::Udp(net::IpAddr::V4Loopback(), udp.Port());
      std::vector<uint8_t> out(100, 7);
      ASSERT_TRUE(BlockOn(executor, (*pc)->WriteTo(out, to)));
      std::vector<uint8_t> back(256);
      (void)(*pc)->SetReadDeadline(net::DeadlineAfter(1s));
      EXPECT_FALSE(BlockOn(executor, (*pc)->ReadFrom(back))) << "refused by its in-name";
    }
    (void)(*pc)->Close();
  }
  StopListener();
}

TEST_F(TuicServerTest, ReCreationKeepsChangesAndRefusesHalfBoundStarts) {
  const uint16_t port = testing::FreeLoopbackPort();
  auto record = Record(port);
  ReCreateTuic(record, tunnel_.Ptr());
  testing::TcpEcho tcp;
  auto executor = Workers::Default().Next();
  auto proxy = Proxy(port, {{"token", "tok"}});
  auto conn = BlockOn(executor, proxy->DialContext(context::Background(),
                                                   testing::Destination("127.0.0.1", tcp.Port())));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE(Echoes(executor, **conn, 1000));

  // The same record: the client stays connected.
  ReCreateTuic(record, tunnel_.Ptr());
  EXPECT_TRUE(Echoes(executor, **conn, 1000));
  // Another window: a new server, the old connection ends.
  record.CWND = 64;
  ReCreateTuic(record, tunnel_.Ptr());
  EXPECT_EQ(GetTuicConf().CWND, 64);
  EXPECT_FALSE(Echoes(executor, **conn, 1000));
  (void)(*conn)->Close();

  // Off: nothing runs.
  record.Enable = false;
  ReCreateTuic(record, tunnel_.Ptr());
  EXPECT_FALSE(GetTuicConf().Enable);

  // A second address that cannot be bound: nothing stays bound, the error is logged.
  testing::LogCapture logs;
  const uint16_t other = testing::FreeLoopbackPort();
  record.Enable = true;
  record.Listen = "127.0.0.1:" + std::to_string(other) + ",192.0.2.1:1";
  ReCreateTuic(record, tunnel_.Ptr());
  EXPECT_EQ(logs.Count("Start Tuic server error: "), 1) << logs.Text();
  EXPECT_FALSE(GetTuicConf().Enable);
  record.Listen = "127.0.0.1:" + std::to_string(other);
  ReCreateTuic(record, tunnel_.Ptr());
  EXPECT_TRUE(GetTuicConf().Enable);
  EXPECT_EQ(logs.Count("Tuic proxy listening at: 127.0.0.1:" + std::to_string(other)), 1);
}

TEST(TuicSizesTest, RelaySizesFollowTheOverheadOfTheVersions) {
  config::TuicServer usersOnly;
  usersOnly.Users = {{kUser, "pw"}};
  EXPECT_EQ(tuic::SizesOf(usersOnly).maxDatagramFrameSize, 1400u);
  EXPECT_EQ(tuic::SizesOf(usersOnly).maxUdpRelayPacketSize, 1400u - 29);
  config::TuicServer both = usersOnly;
  both.Token = {"t"};
  EXPECT_EQ(tuic::SizesOf(both).maxUdpRelayPacketSize, 1400u - 27);
  both.MaxUdpRelayPacketSize = 1000;
  EXPECT_EQ(tuic::SizesOf(both).maxUdpRelayPacketSize, 1000u);
  EXPECT_EQ(tuic::SizesOf(both).maxDatagramFrameSize, 1027u);
}

}  // namespace
}  // namespace tessik::listener::tuic_e2e_test
