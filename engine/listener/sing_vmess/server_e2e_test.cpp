// The VMess server against v2ray 4.34 as its client on loopback: the securities over TCP and
// TLS, the legacy header of "vmess-config" (alter ID 1), UDP through dokodemo-door, users
// without names, and a client with a wrong id.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "listener/inbound/server_kinds.h"
#include "listener/listener.h"
#include "listener/sing_vmess/server.h"
#include "testing/adapter_route.h"
#include "testing/bulk_body.h"
#include "testing/bulk_origin.h"
#include "testing/dns_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/log_capture.h"
#include "testing/raw_client.h"
#include "testing/record_tunnel.h"
#include "testing/run_bounded.h"
#include "testing/shadowsocks_peers.h"
#include "testing/v2ray_peer.h"
#include "testing/wait.h"

namespace tessik::listener {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;
using testing::Ran;
using testing::RunBounded;

constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kOtherId = "27a5d0e6-3a1b-4c1f-9a5c-3f0e0f7f4a2b";

class VmessServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::V2rayPeer::Available()) GTEST_SKIP() << "v2ray is not installed";
    SetAllowLan(false);
    auto origin = testing::BulkOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    origin_ = std::move(*origin);
    tls_ = testing::MakeV2rayTls(dir_, "vmess");
  }
  void TearDown() override {
    for (auto& l : listeners_) (void)l->Close();
    StopListener();
  }

  // A "vmess" entry on a free port with `users`; started.
  uint16_t StartServer(nlohmann::json users, nlohmann::json extra = nlohmann::json::object()) {
    uint16_t port = testing::FreeLoopbackPort();
    nlohmann::json entry = {{"type", "vmess"},
                            {"name", "vm"},
                            {"listen", "127.0.0.1"},
                            {"port", port},
                            {"users", users}};
    entry.update(extra);
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return 0;
    auto st = (*l)->Listen(tunnel_.Ptr());
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return 0;
    listeners_.push_back(*l);
    return port;
  }

  // v2ray with a SOCKS inbound (and a dokodemo-door for DNS when `dnsTarget` is set) whose
  // outbound is VMess to our server.
  struct Client {
    std::unique_ptr<testing::V2rayPeer> peer;
    uint16_t socks = 0;
    uint16_t dns = 0;
  };
  Result<Client> StartClient(const std::string& name, uint16_t server, const std::string& id,
                             int alterId, const std::string& security, bool tls,
                             uint16_t dnsTarget = 0, const std::string& network = "tcp",
                             bool mux = false) {
    Client c;
    c.socks = testing::FreeLoopbackPort();
    nlohmann::json inbounds = {{{"listen", "127.0.0.1"},
                                {"port", c.socks},
                                {"protocol", "socks"},
                                {"settings", {{"udp", true}}}}};
    if (dnsTarget != 0) {
      c.dns = testing::FreeDnsPort();
      inbounds.push_back(
          {{"listen", "127.0.0.1"},
           {"port", c.dns},
           {"protocol", "dokodemo-door"},
           {"settings", {{"address", "127.0.0.1"}, {"port", dnsTarget}, {"network", "udp"}}}});
    }
    nlohmann::json stream = {{"network", network}};
    if (network == "ws") stream["wsSettings"] = {{"path", "/vm"}};
    if (tls) {
      stream["security"] = "tls";
      stream["tlsSettings"] = {{"serverName", "v2ray.test"}, {"allowInsecure", true}};
    }
    nlohmann::json outbounds = {
        {{"protocol", "vmess"},
         {"settings",
          {{"vnext",
            {{{"address", "127.0.0.1"},
              {"port", server},
              {"users", {{{"id", id}, {"alterId", alterId}, {"security", security}}}}}}}}},
         {"streamSettings", stream}}};
    if (mux) outbounds[0]["mux"] = {{"enabled", true}, {"concurrency", 32}};
    auto peer = testing::V2rayPeer::Start(dir_, name, inbounds, outbounds);
    if (!peer) return Fail(peer.error());
    c.peer = std::move(*peer);
    return c;
  }

  // Into a file of its own, for fetches at once.
  bool FetchesBigInto(uint16_t socks, const std::string& name) {
    std::string body;
    Ran ran = origin_->Fetch(socks, &body, name);
    return ExitedWith(ran, 0) && body == testing::TenMiBBody();
  }
  bool FetchesBig(uint16_t socks) {
    std::string body;
    Ran ran = origin_->Fetch(socks, &body);
    return ExitedWith(ran, 0) && body == testing::TenMiBBody();
  }

  testing::EngineTunnel tunnel_;
  testing::TempDir dir_;
  testing::V2rayTls tls_;
  std::unique_ptr<testing::BulkOrigin> origin_;
  std::vector<InboundListenerPtr> listeners_;
};

TEST_F(VmessServerTest, V2rayFetchesTenMiBWithEverySecurityOverTcpAndTls) {
  nlohmann::json users = {{{"username", "alice"}, {"uuid", kId}}};
  uint16_t plain = StartServer(users);
  uint16_t tls = StartServer(users, {{"certificate", testing::ReadWholeFile(tls_.certPath)},
                                     {"private-key", testing::ReadWholeFile(tls_.keyPath)}});
  ASSERT_NE(plain, 0);
  ASSERT_NE(tls, 0);
  int n = 0;
  for (bool withTls : {false, true}) {
    for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
      SCOPED_TRACE(std::string(security) + (withTls ? " over tls" : " over tcp"));
      auto client =
          StartClient("vm" + std::to_string(n++), withTls ? tls : plain, kId, 0, security, withTls);
      ASSERT_TRUE(client) << client.error().Text();
      EXPECT_TRUE(FetchesBig(client->socks)) << client->peer->process->Log();
    }
  }
}

// The WebSocket transport, plain and in TLS (which then offers "http/1.1"); another path gets
// the router's 404.
TEST_F(VmessServerTest, V2rayOverWebsocketPlainAndInTls) {
  nlohmann::json users = {{{"username", "ws-user"}, {"uuid", kId}}};
  uint16_t plain = StartServer(users, {{"ws-path", "/vm"}});
  uint16_t tls = StartServer(users, {{"ws-path", "/vm"},
                                     {"certificate", testing::ReadWholeFile(tls_.certPath)},
                                     {"private-key", testing::ReadWholeFile(tls_.keyPath)}});
  ASSERT_NE(plain, 0);
  ASSERT_NE(tls, 0);
  for (bool withTls : {false, true}) {
    SCOPED_TRACE(withTls ? "ws+tls" : "ws");
    auto client = StartClient(withTls ? "ws-tls" : "ws", withTls ? tls : plain, kId, 0,
                              "aes-128-gcm", withTls, 0, "ws");
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_TRUE(FetchesBig(client->socks)) << client->peer->process->Log();
  }
  testing::RawClient raw("127.0.0.1", plain);
  ASSERT_TRUE(raw.Ok());
  ASSERT_TRUE(raw.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(raw.Read(12, 10s), "HTTP/1.1 404");
  auto bad = ParseListener(utils::Value::parse(
      R"({"type":"vmess","name":"bad","listen":"127.0.0.1","ws-path":"vm","users":[{"uuid":"x"}]})"));
  ASSERT_TRUE(bad);
  auto st = (*bad)->Listen(tunnel_.Ptr());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid ws-path vm: it must begin with /");
}

// v2ray's multiplexing: twenty downloads at once and a DNS query share one TCP connection.
TEST_F(VmessServerTest, V2rayMuxSharesOneConnection) {
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/mux.test/192.0.2.72"}, why);
  auto dig = testing::ProgramPath("dig");
  auto ss = testing::ProgramPath("ss");
  if (!dns || dig.empty() || ss.empty()) GTEST_SKIP() << "dnsmasq, dig or ss missing: " << why;
  uint16_t port = StartServer({{{"username", "m"}, {"uuid", kId}}});
  ASSERT_NE(port, 0);
  auto client = StartClient("mux", port, kId, 0, "aes-128-gcm", false, dns->port(), "tcp", true);
  ASSERT_TRUE(client) << client.error().Text();
  std::vector<std::thread> fetches;
  std::atomic<int> whole{0};
  for (int i = 0; i < 20; ++i) {
    fetches.emplace_back([&, i] {
      if (FetchesBigInto(client->socks, "mux" + std::to_string(i))) ++whole;
    });
  }
  for (auto& t : fetches) t.join();
  EXPECT_EQ(whole.load(), 20) << client->peer->process->Log();
  bool answered = testing::DigAnswers(client->dns, "mux.test", "192.0.2.72");
  EXPECT_TRUE(answered) << client->peer->process->Log();
  Ran sockets = RunBounded(
      {ss, "-Htn", "state", "established", "( sport = :" + std::to_string(port) + " )"}, "", 5s);
  EXPECT_EQ(std::count(sockets.out.begin(), sockets.out.end(), '\n'), 1) << sockets.out;
}

TEST_F(VmessServerTest, VmessConfigServesTheLegacyHeaderAndUdp) {
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/vm.test/192.0.2.71"}, why);
  auto dig = testing::ProgramPath("dig");
  if (!dns || dig.empty()) GTEST_SKIP() << "dnsmasq or dig missing: " << why;
  testing::LogCapture logs;
  uint16_t port = testing::FreeLoopbackPort();
  const std::string text =
      "vmess://carol:" + std::string(kId) + "@127.0.0.1:" + std::to_string(port);
  ReCreateVmess(text, tunnel_.Ptr());
  EXPECT_EQ(logs.Count("Vmess proxy listening at: 127.0.0.1:" + std::to_string(port)), 1)
      << logs.Text();
  EXPECT_EQ(GetPorts().VmessConfig,
            "{\"Enable\":true,\"Listen\":\"127.0.0.1:" + std::to_string(port) +
                "\",\"Users\":[{\"Username\":\"carol\",\"UUID\":\"" + kId +
                "\",\"AlterID\":1}],\"WsPath\":\"\",\"GrpcServiceName\":\"\",\"Certificate\":\"\","
                "\"PrivateKey\":\"\",\"ClientAuthType\":\"\",\"ClientAuthCert\":\"\",\"EchKey\":"
                "\"\",\"RealityConfig\":{\"dest\":\"\",\"private-key\":\"\",\"short-id\":[],"
                "\"server-names\":[],\"limit-fallback-upload\":{},\"limit-fallback-download\":{}},"
                "\"mux-option\":{\"brutal\":{\"enabled\":false}}}");
  ReCreateVmess(text, tunnel_.Ptr());
  EXPECT_EQ(logs.Count("Vmess proxy listening at"), 1);

  auto client = StartClient("legacy", port, kId, 1, "aes-128-cfb", false, dns->port());
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE(FetchesBig(client->socks)) << client->peer->process->Log();
  bool answered = testing::DigAnswers(client->dns, "vm.test", "192.0.2.71");
  EXPECT_TRUE(answered) << client->peer->process->Log();

  ReCreateVmess("", tunnel_.Ptr());
  EXPECT_TRUE(GetPorts().VmessConfig.empty());
  EXPECT_EQ(logs.Count("Start Vmess server error"), 0);
}

TEST_F(VmessServerTest, TwoUnnamedUsersBothConnectAndAWrongIdGetsNothing) {
  uint16_t port = StartServer({{{"uuid", kId}}, {{"uuid", kOtherId}}});
  ASSERT_NE(port, 0);
  for (const char* id : {kId, kOtherId}) {
    SCOPED_TRACE(id);
    auto client = StartClient(std::string("user-") + id, port, id, 0, "aes-128-gcm", false);
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_TRUE(FetchesBig(client->socks)) << client->peer->process->Log();
  }
  auto wrong =
      StartClient("wrong", port, "00000000-1111-2222-3333-444444444444", 0, "aes-128-gcm", false);
  ASSERT_TRUE(wrong) << wrong.error().Text();
  EXPECT_FALSE(FetchesBig(wrong->socks));

  // Raw headers: none of them gets a byte back, each is closed.
  for (const std::string& bytes :
       {std::string(16, '\x42'), std::string(61, '\x07'), std::string("\x01\x02\x03", 3)}) {
    testing::RawClient raw("127.0.0.1", port);
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(raw.Send(bytes));
    ::shutdown(raw.fd(), SHUT_WR);
    EXPECT_EQ(raw.ReadToEnd(10s), "");
    EXPECT_TRUE(raw.Closed());
  }
}

}  // namespace
}  // namespace tessik::listener

namespace tessik::listener {
namespace {

// gRPC: v2ray 4.34 has no gRPC transport, so our own VMess and Trojan clients carry streams
// as gun messages into the servers' gRPC service, in TLS that offers "h2" first.
TEST(ProtocolServersOverGrpc, OurClientsEchoThroughTheService) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  testing::TempDir dir;
  auto pair = testing::MakeCert({.commonName = "grpc.test", .dnsNames = {"grpc.test"}});
  struct Case {
    std::string kind;
    nlohmann::json server;  // the entry's own keys
    nlohmann::json client;  // the proxy's own keys
  } cases[] = {
      {"vmess",
       {{"users", {{{"username", "g"}, {"uuid", kId}}}}},
       {{"type", "vmess"}, {"uuid", kId}, {"alterId", 0}, {"cipher", "aes-128-gcm"}}},
      {"trojan",
       {{"users", {{{"username", "g"}, {"password", "grpc pass"}}}}},
       {{"type", "trojan"}, {"password", "grpc pass"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    uint16_t port = testing::FreeLoopbackPort();
    nlohmann::json entry = {{"type", c.kind},
                            {"name", "g-" + c.kind},
                            {"listen", "127.0.0.1"},
                            {"port", port},
                            {"certificate", pair.cert},
                            {"private-key", pair.key},
                            {"grpc-service-name", "Tun1"},
                            {"ws-path", "/w"}};
    entry.update(c.server);
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    ASSERT_TRUE(l) << l.error().Text();
    ASSERT_TRUE((*l)->Listen(tunnel));
    nlohmann::json map = {{"name", "g"},
                          {"server", "127.0.0.1"},
                          {"port", port},
                          {"tls", true},
                          {"servername", "grpc.test"},
                          {"sni", "grpc.test"},
                          {"skip-cert-verify", true},
                          {"network", "grpc"},
                          {"grpc-opts", {{"grpc-service-name", "Tun1"}}}};
    map.update(c.client);
    auto proxy = testing::MustParse(utils::Value::parse(map.dump()));
    ASSERT_NE(proxy, nullptr);
    bool echoed = false;
    BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
      auto conn = co_await proxy->DialContext(context::Background(),
                                              testing::Destination("192.0.2.33", 7000));
      if (!conn) co_return;
      (void)(*conn)->SetDeadline(net::DeadlineAfter(20s));
      auto data = testing::Pattern(1 << 20, 5);
      auto got = co_await testing::EchoThrough(**conn, data);
      echoed = got && *got == data;
      (void)(*conn)->Close();
    }());
    EXPECT_TRUE(echoed);
    ASSERT_TRUE(tunnel->WaitConnections(1));
    EXPECT_EQ(tunnel->Connections().back()->InUser, "g");
    EXPECT_EQ(tunnel->Connections().back()->DstIP.String(), "192.0.2.33");
    (void)(*l)->Close();
  }
}

}  // namespace
}  // namespace tessik::listener
