// The Hysteria 2 server against our Hysteria 2 adapter on loopback, through the engine's
// tunnel to echo peers: streams and fragmented UDP with and without Salamander, the senders
// both ends agree on, a wrong password that meets the masquerade, and the start checks.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "adapter/parser.h"
#include "constant/path.h"
#include "listener/sing_hysteria2/server.h"
#include "log/log.h"
#include "testing/adapter_route.h"
#include "testing/echo_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"

namespace tessik::listener::hysteria2_e2e_test {
namespace {

using namespace std::chrono_literals;

config::Hysteria2Server Record(uint16_t port) {
  config::Hysteria2Server r;
  r.Enable = true;
  r.Listen = "127.0.0.1:" + std::to_string(port);
  r.Users = {{"alice", "pw"}};
  return r;
}

std::shared_ptr<adapter::Proxy> Proxy(uint16_t port, nlohmann::ordered_json extra) {
  nlohmann::ordered_json map = {{"type", "hysteria2"},   {"name", "h"},
                                {"server", "127.0.0.1"}, {"port", port},
                                {"password", "pw"},      {"skip-cert-verify", true}};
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
  return back == out;
}

class Hysteria2ServerTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<sing_hysteria2::Listener>> Start(const config::Hysteria2Server& r) {
    return sing_hysteria2::Listener::New(r, tunnel_.Ptr(), {});
  }
  testing::EngineTunnel tunnel_;
};

TEST_F(Hysteria2ServerTest, StreamsAndFragmentedPacketsWithAndWithoutSalamander) {
  testing::TcpEcho tcp;
  testing::UdpEcho udp;
  auto executor = Workers::Default().Next();
  for (bool salamander : {false, true}) {
    SCOPED_TRACE(salamander);
    const uint16_t port = testing::FreeLoopbackPort();
    auto record = Record(port);
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    if (salamander) {
      record.Obfs = "salamander";
      record.ObfsPassword = "cover";
      extra = {{"obfs", "salamander"}, {"obfs-password", "cover"}};
    }
    auto listener = Start(record);
    ASSERT_TRUE(listener) << listener.error().Text();
    auto proxy = Proxy(port, extra);
    ASSERT_NE(proxy, nullptr);
    auto conn = BlockOn(
        executor,
        proxy->DialContext(context::Background(), testing::Destination("127.0.0.1", tcp.Port())));
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_TRUE(Echoes(executor, **conn, 256 * 1024));
    (void)(*conn)->Close();
    auto pc = BlockOn(executor,
                      proxy->ListenPacketContext(
                          context::Background(),
                          testing::Destination("127.0.0.1", udp.Port(), constant::NetWork::UDP)));
    ASSERT_TRUE(pc) << pc.error().Text();
    // 3000 bytes travel in three fragments of at most 1197 bytes.
    EXPECT_TRUE(UdpEchoes(executor, **pc, udp.Port(), 3000));
    EXPECT_TRUE(UdpEchoes(executor, **pc, udp.Port(), 100));
    (void)(*pc)->Close();
    (void)proxy->Close();
  }
}

// The rates both ends announce decide the sender: the debug line of each connection names it.
TEST_F(Hysteria2ServerTest, TheAnnouncedRatesPickTheSender) {
  const auto level = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  testing::TcpEcho tcp;
  auto executor = Workers::Default().Next();
  struct Case {
    const char* name;
    std::string serverUp, serverDown;
    bool ignore;
    nlohmann::ordered_json client;
    std::string serverLine;  // empty: refused
    std::string clientLine;
  };
  const Case cases[] = {
      {"no rates", "", "", false, nlohmann::ordered_json::object(), "congestion control BBR",
       "congestion control BBR"},
      {"client down",
       "",
       "",
       false,
       {{"down", "80 Mbps"}, {"up", "40 Mbps"}},
       "Brutal at 10000000 bytes/s",
       "Brutal at 5000000 bytes/s"},
      {"server up caps",
       "40 Mbps",
       "",
       false,
       {{"down", "80 Mbps"}},
       "Brutal at 5000000 bytes/s",
       "congestion control BBR"},
      {"server down",
       "",
       "20 Mbps",
       false,
       {{"up", "40 Mbps"}},
       "congestion control BBR",
       "Brutal at 2500000 bytes/s"},
      {"ignore without down",
       "",
       "",
       true,
       {{"down", "80 Mbps"}, {"up", "8 Mbps"}},
       "congestion control BBR",
       "congestion control BBR"},
      {"ignore with down", "", "20 Mbps", true, nlohmann::ordered_json::object(), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = testing::FreeLoopbackPort();
    auto record = Record(port);
    record.Up = c.serverUp;
    record.Down = c.serverDown;
    record.IgnoreClientBandwidth = c.ignore;
    auto listener = Start(record);
    ASSERT_TRUE(listener) << listener.error().Text();
    testing::LogCapture logs;
    auto proxy = Proxy(port, c.client);
    ASSERT_NE(proxy, nullptr);
    auto conn = BlockOn(
        executor,
        proxy->DialContext(context::Background(), testing::Destination("127.0.0.1", tcp.Port())));
    if (c.serverLine.empty()) {
      EXPECT_FALSE(conn);
      EXPECT_TRUE(logs.Contains(": BBR disabled by server")) << logs.Text();
      if (!conn) {
        EXPECT_NE(conn.error().Text().find("status code: 404"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(conn) << conn.error().Text();
      EXPECT_TRUE(Echoes(executor, **conn, 1000));
      EXPECT_TRUE(logs.Contains("authenticated, " + c.serverLine) ||
                  logs.Contains("authenticated, congestion control " + c.serverLine))
          << logs.Text();
      EXPECT_TRUE(logs.Contains("hysteria2 127.0.0.1:" + std::to_string(port) + ": " +
                                (c.clientLine.starts_with("Brutal") ? "congestion control " : "") +
                                c.clientLine))
          << logs.Text();
      (void)(*conn)->Close();
    }
    (void)proxy->Close();
  }
  log::SetLevel(level);
}

// A wrong password is no authentication: the masquerade answers, the dial fails, and the
// client's later dials fail again rather than hanging.
TEST_F(Hysteria2ServerTest, AWrongPasswordMeetsTheMasquerade) {
  testing::TempDir home;
  const std::string ownHome = constant::path().HomeDir();
  constant::path().SetHomeDir(home.path());
  std::filesystem::create_directories(std::filesystem::path(home.path()) / "site");
  std::ofstream(std::filesystem::path(home.path()) / "site" / "auth") << "a page";
  auto executor = Workers::Default().Next();
  struct Case {
    std::string masquerade;
    std::string want;
  };
  const Case cases[] = {
      {"", "authentication failed, status code: 404"},
      {"file://" + home.path() + "/site", "authentication failed, status code: 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.masquerade);
    const uint16_t port = testing::FreeLoopbackPort();
    auto record = Record(port);
    record.Masquerade = c.masquerade;
    auto listener = Start(record);
    ASSERT_TRUE(listener) << listener.error().Text();
    auto proxy = Proxy(port, {{"password", "wrong"}});
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto conn = BlockOn(executor, proxy->DialContext(context::Background(),
                                                       testing::Destination("127.0.0.1", 9)));
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Text(), c.want);
    }
    (void)proxy->Close();
  }
  // After Close every dial fails with "proxy removed".
  const uint16_t port = testing::FreeLoopbackPort();
  auto listener = Start(Record(port));
  ASSERT_TRUE(listener);
  auto proxy = Proxy(port, nlohmann::ordered_json::object());
  (void)proxy->Close();
  auto conn = BlockOn(
      executor, proxy->DialContext(context::Background(), testing::Destination("127.0.0.1", 9)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "proxy removed");
  constant::path().SetHomeDir(ownHome);
}

TEST_F(Hysteria2ServerTest, StartChecksFailBeforeAnythingIsBound) {
  const uint16_t port = testing::FreeLoopbackPort();
  struct Case {
    const char* name;
    std::function<void(config::Hysteria2Server&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no obfs password", [](auto& r) { r.Obfs = "salamander"; }, "missing obfs password"},
      {"capital S",
       [](auto& r) {
         r.Obfs = "Salamander";
         r.ObfsPassword = "x";
       },
       "unknown obfs type: Salamander"},
      {"ftp masquerade", [](auto& r) { r.Masquerade = "ftp://example.com/"; },
       "unknown masquerade URL scheme: ftp"},
      {"second address unbindable",
       [port](auto& r) { r.Listen = "127.0.0.1:" + std::to_string(port) + ",192.0.2.1:1"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = Record(port);
    c.change(record);
    auto listener = Start(record);
    ASSERT_FALSE(listener);
    if (!c.want.empty()) {
      EXPECT_EQ(listener.error().Text(), c.want);
    }
  }
  // Nothing stayed bound: the port serves again, and a password without "obfs" is ignored.
  auto record = Record(port);
  record.ObfsPassword = "ignored";
  auto listener = Start(record);
  ASSERT_TRUE(listener) << listener.error().Text();
  EXPECT_EQ((*listener)->AddrList().size(), 1u);
  EXPECT_EQ((*listener)->Config().find("udp-mtu"), std::string::npos);
}

}  // namespace
}  // namespace tessik::listener::hysteria2_e2e_test
