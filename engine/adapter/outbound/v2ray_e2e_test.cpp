// The VMess and VLESS adapters (and Trojan over gRPC): their options, and traffic through the
// engine's own listeners to v2ray 4.34 on loopback (curl to a local nginx, dig to dnsmasq),
// over every stream network; gRPC through a python3-grpcio bridge in front of v2ray.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/trojan.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"
#include "adapter/parser.h"
#include "common/base64/base64.h"
#include "common/utils/uuid.h"
#include "component/tls/engine/crypto.h"
#include "testing/adapter_route.h"
#include "testing/coro_assert.h"
#include "testing/dns_peers.h"
#include "testing/echo_peers.h"
#include "testing/netns.h"
#include "testing/nghttpd_peer.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/reality_peer.h"
#include "testing/shell.h"
#include "testing/v2ray_peer.h"
#include "testing/v2ray_stack.h"
#include "testing/wait.h"
#include "transport/gun/gun.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/vmess.h"
#include "transport/vmess/vmess_header.h"
#include "transport/vmess/websocket.h"

namespace tessik::outbound::v2ray_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::AdapterRoute;
using testing::ExitedWith;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

Result<std::shared_ptr<adapter::Proxy>> Parse(const std::string& type,
                                              nlohmann::ordered_json extra) {
  nlohmann::ordered_json map = {
      {"type", type}, {"name", type}, {"server", "127.0.0.1"}, {"port", 443}, {"uuid", kUuid}};
  if (type == "vmess") {
    map["alterId"] = 0;
    map["cipher"] = "auto";
  }
  for (auto& [k, v] : extra.items()) map[k] = v;
  return adapter::ParseProxy(map);
}

template <typename T>
const T& Unwrapped(const std::shared_ptr<adapter::Proxy>& proxy) {
  auto wrapper = std::dynamic_pointer_cast<autoCloseProxyAdapter>(proxy->Adapter());
  return dynamic_cast<const T&>(*wrapper->Wrapped());
}

TEST(V2rayAdaptersTest, ConstructionErrors) {
  struct Case {
    std::string type;
    nlohmann::ordered_json extra;
    std::string error;  // "" builds
  } cases[] = {
      {"vmess", {{"cipher", "AES-128-GCM"}}, ""},
      {"vmess", {{"cipher", "Zero"}, {"alterId", 16}}, ""},
      {"vmess", {{"cipher", "aes-128-cfb"}}, ""},
      {"vmess", {{"cipher", "AES-256-GCM"}}, "vmess: unsupported security type: aes-256-gcm"},
      {"vmess", {{"uuid", "any text"}}, ""},
      {"vmess", {{"reality-opts", {{"public-key", "c2hvcnQ"}}}}, "invalid REALITY public key"},
      {"vless", {{"flow", "none"}}, ""},
      {"vless", {{"flow", "xtls-rprx-vision"}}, ""},
      {"vless", {{"flow", "xtls-rprx-vision-udp443"}}, ""},
      {"vless", {{"flow", "xtls-rprx"}}, ""},
      {"vless", {{"flow", "xtls-rprx-splice-x"}}, "unsupported xtls flow type: xtls-rprx-splice"},
      {"vless", {{"encryption", "none"}}, ""},
      {"vless",
       {{"encryption", "mlkem768x25519plus.native.0rtt.key"}},
       "failed to use encryption: empty nfsPKeysBytes"},
      {"vless",
       {{"encryption", "mlkem768x25519plus.xor.0rtt.SGVsbG8gV29ybGQhIFRoaXMgaXMgMzIgYnl0ZXMgISE"}},
       "invaild vless encryption value: mlkem768x25519plus.xor.0rtt.<key 1>"},
      {"vless",
       {{"encryption",
         "mlkem768x25519plus.native.0rtt.SGVsbG8gV29ybGQhIFRoaXMgaXMgMzIgYnl0ZXMgISE"}},
       ""},
      {"vless", {{"network", "xhttp"}}, ""},
      {"vless",
       {{"network", "xhttp"}, {"xhttp-opts", {{"mode", "stream"}}}},
       "xhttp mode stream is not implemented yet"},
      {"vless",
       {{"network", "xhttp"},
        {"xhttp-opts", {{"mode", "stream-one"}, {"download-settings", {{"server", "d.test"}}}}}},
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
      {"vless",
       {{"network", "xhttp"}, {"xhttp-opts", {{"sc-max-each-post-bytes", "0"}}}},
       "invalid sc-max-each-post-bytes: must be greater than zero"},
      {"vless",
       {{"network", "xhttp"}, {"xhttp-opts", {{"sc-min-posts-interval-ms", "5-3"}}}},
       "invalid sc-min-posts-interval-ms: invalid range: 5-3"},
      {"vless",
       {{"network", "xhttp"},
        {"reality-opts", {{"public-key", "SGVsbG8gV29ybGQhIFRoaXMgaXMgMzIgYnl0ZXMgISE"}}}},
       ""},
      {"vless",
       {{"network", "xhttp"},
        {"xhttp-opts",
         {{"download-settings",
           {{"server", "d.test"}, {"reality-opts", {{"public-key", "short"}}}}}}}},
       "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    auto proxy = Parse(c.type, c.extra);
    if (c.error.empty()) {
      EXPECT_TRUE(proxy) << c.type << c.extra.dump() << ": " << proxy.error().Text();
    } else {
      ASSERT_FALSE(proxy) << c.type << c.extra.dump();
      EXPECT_EQ(proxy.error().Text(), c.error) << c.type << c.extra.dump();
    }
  }
}

// Which UDP encoding each combination of the switches settles on, and what the JSON shows.
TEST(V2rayAdaptersTest, UdpSwitches) {
  struct Case {
    std::string type;
    nlohmann::ordered_json extra;
    bool xudp, packetAddr;
  } cases[] = {
      {"vmess", {}, false, false},
      {"vmess", {{"packet-encoding", "xudp"}, {"packet-addr", true}}, true, false},
      {"vmess", {{"packet-encoding", "packetaddr"}}, false, true},
      {"vmess", {{"packet-encoding", "packet"}}, false, true},
      {"vmess", {{"packet-encoding", "PacketAddr"}}, false, false},
      {"vmess", {{"xudp", true}, {"packet-addr", true}}, true, false},
      {"vless", {}, true, false},
      {"vless", {{"packet-addr", true}}, false, true},
      {"vless", {{"packet-encoding", "packet"}, {"xudp", true}}, false, true},
      {"vless", {{"packet-encoding", "other"}}, true, false},
  };
  for (const auto& c : cases) {
    auto proxy = Parse(c.type, c.extra);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    bool xudp = false, packetAddr = false;
    if (c.type == "vmess") {
      xudp = Unwrapped<Vmess>(*proxy).Option().XUDP;
      packetAddr = Unwrapped<Vmess>(*proxy).Option().PacketAddr;
    } else {
      xudp = Unwrapped<Vless>(*proxy).Option().XUDP;
      packetAddr = Unwrapped<Vless>(*proxy).Option().PacketAddr;
    }
    EXPECT_EQ(xudp, c.xudp) << c.type << c.extra.dump();
    EXPECT_EQ(packetAddr, c.packetAddr) << c.type << c.extra.dump();
    auto json = (*proxy)->MarshalJSON();
    ASSERT_TRUE(json);
    EXPECT_EQ(nlohmann::json::parse(*json).value("xudp", false), c.xudp) << *json;
  }
  auto plain = Parse("vmess", {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->SupportUDP());
  EXPECT_TRUE((*plain)->SupportUOT());
  EXPECT_EQ((*plain)->Type(), constant::AdapterType::Vmess);
}

// What each network hands to its transport.
TEST(V2rayAdaptersTest, StreamSettings) {
  {
    // "WS" is no WebSocket: plain TCP with TLS, "alpn" as given.
    auto p = Parse("vmess", {{"network", "WS"}, {"tls", true}, {"alpn", {"x"}}});
    ASSERT_TRUE(p);
    const auto& s = Unwrapped<Vmess>(*p).Stream();
    EXPECT_EQ(s.TLSSettings().Host, "127.0.0.1");
    EXPECT_EQ(s.TLSSettings().NextProtos, std::vector<std::string>{"x"});
    EXPECT_EQ(s.H2TLSSettings().NextProtos, std::vector<std::string>{"h2"});
    EXPECT_EQ(s.GunClient(), nullptr);
  }
  {
    auto p = Parse("vmess", {{"network", "h2"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(Unwrapped<Vmess>(*p).Stream().H2Settings().Hosts,
              std::vector<std::string>{kH2PlaceholderHost});
  }
  {
    // A "host" header (any case) names the TLS server when "servername" is empty.
    auto p =
        Parse("vmess",
              {{"network", "ws"}, {"tls", true}, {"ws-opts", {{"headers", {{"host", "w.test"}}}}}});
    ASSERT_TRUE(p);
    const auto& ws = Unwrapped<Vmess>(*p).Stream().WebsocketSettings();
    EXPECT_EQ(ws.Host, "127.0.0.1");
    EXPECT_EQ(ws.Port, "443");
    ASSERT_TRUE(ws.TLSConfig);
    EXPECT_EQ(ws.TLSConfig->ServerName, "w.test");
    EXPECT_EQ(ws.TLSConfig->NextProtos, std::vector<std::string>{"http/1.1"});
  }
  {
    // VLESS without TLS and Host draws a host name and a browser agent; VMess does not.
    auto vless = Parse("vless", {{"network", "ws"}});
    ASSERT_TRUE(vless);
    const auto& ws = Unwrapped<Vless>(*vless).Stream().WebsocketSettings();
    EXPECT_FALSE(ws.Headers.Get("Host").empty());
    EXPECT_FALSE(ws.Headers.Get("User-Agent").empty());
    auto vmess = Parse("vmess", {{"network", "ws"}});
    ASSERT_TRUE(vmess);
    EXPECT_FALSE(Unwrapped<Vmess>(*vmess).Stream().WebsocketSettings().Headers.Has("Host"));
  }
  {
    // A bad pin fails the connection, not the configuration.
    auto p = Parse("vmess", {{"network", "ws"}, {"tls", true}, {"fingerprint", "zz"}});
    ASSERT_TRUE(p) << p.error().Text();
    auto err = testing::DialError(*p, testing::Destination("127.0.0.1", 80));
    EXPECT_FALSE(err.empty());
  }
}

// REALITY rides on a fingerprinted hello this build does not offer yet: whatever the network,
// a REALITY node fails its dials rather than send a plain hello.
TEST(V2rayAdaptersTest, RealityNeverSendsAPlainHello) {
  testing::TcpEcho listener;
  for (const char* type : {"vmess", "vless"}) {
    for (const char* network : {"tcp", "h2", "http", "grpc"}) {
      auto proxy = Parse(type, {{"port", listener.Port()},
                                {"network", network},
                                {"tls", true},
                                {"reality-opts",
                                 {{"public-key", "SGVsbG8gV29ybGQhIFRoaXMgaXMgMzIgYnl0ZXMgISE"}}}});
      ASSERT_TRUE(proxy) << proxy.error().Text();
      auto err = testing::DialError(*proxy, testing::Destination("127.0.0.1", 80));
      EXPECT_NE(err.find(vmess::ErrRealityNeedsFingerprint().Text()), std::string::npos)
          << type << " " << network << ": " << err;
    }
  }
}

// With a client fingerprint a REALITY node of either protocol, plain or in the HTTP/1.1
// disguise, reaches the server through the browser-like hello and its short ID; once the
// server has proved itself, the protocol's header is the first thing it reads inside. A wrong
// short ID sees the real website and fails the dial.
TEST(V2rayAdaptersTest, RealityCarriesTheHeader) {
  const auto id = utils::UUIDMap(kUuid);
  const std::string payload = "ping";
  // The VLESS request for 10.0.0.1:80 as it must arrive, payload included.
  std::string vlessRequest(1, '\0');
  vlessRequest.append(id.bytes.begin(), id.bytes.end());
  vlessRequest += std::string("\x00\x01\x00\x50\x01\x0a\x00\x00\x01", 9) + payload;
  // The destination a VMess header opened with the user's command key names, if any.
  auto vmessDestination = [&id](const std::vector<uint8_t>& message) -> std::string {
    vmess::crypto::Bytes16 cmdKey;
    auto full = vmess::CmdKey(id);
    std::copy(full.begin(), full.end(), cmdKey.begin());
    for (size_t n = 1; n <= message.size(); ++n) {
      auto opened = vmess::detail::OpenAEADHeader(cmdKey, std::span(message).first(n));
      if (!opened) continue;
      auto command = vmess::detail::DecodeCommand(*opened);
      return command ? command->destination.String() : "undecodable";
    }
    return "no header";
  };
  struct Case {
    std::string type;
    std::string network;
    std::string shortId;
    bool authenticated;
  } cases[] = {
      {"vless", "tcp", "5e11", true},  {"vmess", "tcp", "5e11", true},
      {"vless", "http", "5e11", true}, {"vless", "grpc", "5e11", true},
      {"vless", "tcp", "5e12", false}, {"vmess", "tcp", "5e12", false},
  };
  for (const auto& c : cases) {
    const std::string label = c.type + " " + c.network + " " + c.shortId;
    testing::RealitySite site;
    if (c.network == "grpc") site.ServeGunTunnels();
    auto& server = site.server;
    Status dialed;
    auto executor = Workers::Default().Next();
    BlockOn(executor, [&]() -> Task<void> {
      asio::ip::tcp::acceptor acceptor(
          executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      auto proxy = Parse(
          c.type, {{"port", acceptor.local_endpoint().port()},
                   {"network", c.network},
                   {"tls", true},
                   {"servername", "www.example.test"},
                   {"client-fingerprint", "chrome"},
                   {"reality-opts", {{"public-key", site.publicKey}, {"short-id", c.shortId}}}});
      if (!proxy) {
        dialed = Fail(proxy.error());
        co_return;
      }
      Spawn(executor, testing::AcceptReality(acceptor, server));
      auto conn = co_await (*proxy)->DialContext(
          context::Background(), testing::Destination("10.0.0.1", 80, constant::NetWork::TCP));
      if (!conn) {
        dialed = Fail(conn.error());
        co_return;
      }
      auto written = co_await (*conn)->Write(
          std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
      if (!written) dialed = Fail(written.error());
      if (written) (void)co_await server->received->Wait();
      (void)(*conn)->Close();
    }());
    if (!c.authenticated) {
      EXPECT_FALSE(dialed) << label;
      EXPECT_EQ(server->authenticated, 0) << label;
      EXPECT_EQ(server->relayed, 1) << label;
      continue;
    }
    ASSERT_TRUE(dialed) << label << ": " << dialed.error().Text();
    EXPECT_EQ(server->authenticated, 1) << label;
    const auto& got = server->firstMessage;
    if (c.network == "http") {
      // The disguise's request carries the VLESS request as its body.
      const std::string text(got.begin(), got.end());
      EXPECT_TRUE(text.starts_with("GET / HTTP/1.1\r\n")) << label;
      EXPECT_TRUE(text.ends_with("\r\n\r\n" + vlessRequest)) << label;
    } else if (c.type == "vless") {
      EXPECT_EQ(std::string(got.begin(), got.end()), vlessRequest) << label;
    } else {
      EXPECT_EQ(vmessDestination(got), "10.0.0.1:80") << label;
    }
  }
}

// The gRPC request names the server by its address with the port, or by "servername" when the
// node has one (what a CDN in front routes on); nghttpd -v shows what arrived.
TEST(V2rayAdaptersTest, GrpcAuthority) {
  testing::TempDir dir;
  auto nghttpd = testing::NghttpdPeer::Start(dir, nullptr, {"-v"});
  if (!nghttpd) GTEST_SKIP() << nghttpd.error().Text();
  const std::string address = "127.0.0.1:" + std::to_string((*nghttpd)->port);
  struct Case {
    std::string type;
    nlohmann::ordered_json extra;
    std::string authority;
  } cases[] = {
      {"vmess", nlohmann::ordered_json::object(), address},
      {"vless", nlohmann::ordered_json::object(), address},
      {"vless", {{"servername", "edge.example.test"}}, "edge.example.test"},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json extra = {{"port", (*nghttpd)->port},
                                    {"network", "grpc"},
                                    {"grpc-opts", {{"grpc-service-name", "probe"}}}};
    for (auto& [k, v] : c.extra.items()) extra[k] = v;
    auto proxy = Parse(c.type, extra);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    auto executor = Workers::Default().Next();
    const std::string seen = ":authority: " + c.authority + "\n";
    // The stream stays open until the request has been seen, so nothing cuts it short.
    std::unique_ptr<constant::Conn> conn;
    BlockOn(executor, [&]() -> Task<void> {
      auto dialed = co_await (*proxy)->DialContext(context::Background(),
                                                   testing::Destination("10.0.0.1", 80));
      CO_ASSERT_TRUE(dialed);
      const uint8_t hello[] = {'h', 'i'};
      (void)co_await (*dialed)->Write(hello);
      conn = std::move(*dialed);
    }());
    EXPECT_TRUE(testing::WaitUntil([&] {
      return (*nghttpd)->process->Log().find(seen) != std::string::npos;
    })) << c.type
        << " " << c.authority << "\n"
        << (*nghttpd)->process->Log();
    BlockOn(executor, [&]() -> Task<void> {
      if (conn) (void)conn->Close();
      conn.reset();
      co_return;
    }());
  }
}

// ---------------------------------------------------------------- against v2ray

class V2rayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::V2rayPeer::Available()) GTEST_SKIP() << "v2ray missing";
    if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    origin_ = std::move(*origin);
    body_.resize(1 << 20);
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 29 + (i >> 11));
    origin_->Write("big.bin", body_);
    tls_ = testing::MakeV2rayTls(dir_, "v2");
  }

  // One inbound per network for `protocol` with `settings`; returns the ports by network.
  std::map<std::string, uint16_t> Inbounds(nlohmann::json& inbounds, const std::string& protocol,
                                           const nlohmann::json& settings) {
    std::map<std::string, uint16_t> ports;
    for (const auto& network : testing::V2rayNetworks()) {
      uint16_t port = testing::FreeLoopbackPort();
      ports[network] = port;
      inbounds.push_back({{"port", port},
                          {"protocol", protocol},
                          {"settings", settings},
                          {"streamSettings", testing::V2rayStreamSettings(network, tls_)}});
    }
    return ports;
  }

  // The stream keys of a node for one of the test networks.
  nlohmann::ordered_json Network(const std::string& network, uint16_t port) const {
    nlohmann::ordered_json n = {{"port", port}, {"udp", true}};
    std::string kind = network.substr(0, network.find('+'));
    if (network.ends_with("+tls")) {
      n["tls"] = true;
      n["servername"] = "v2ray.test";
      n["fingerprint"] = tls_.pin;
    }
    if (kind == "ws") {
      n["network"] = "ws";
      n["ws-opts"] = {{"path", "/ws"}};
    } else if (kind == "h2") {
      n["network"] = "h2";
      n["h2-opts"] = {{"host", {"v2ray.test"}}, {"path", "/h2"}};
    } else if (kind == "http") {
      n["network"] = "http";
    }
    return n;
  }

  // curl through the engine's SOCKS listener and `proxy`: the whole body, byte-exact.
  void ExpectDownload(const std::shared_ptr<adapter::Proxy>& proxy, const std::string& label,
                      const testing::PeerProcess& peer) {
    AdapterRoute route(proxy);
    auto ran = route.Curl({origin_->Url("/big.bin")}, 60s);
    EXPECT_TRUE(ExitedWith(ran, 0)) << label << ": " << ran.out.substr(0, 200) << "\n"
                                    << peer.Log();
    EXPECT_TRUE(ran.out == body_) << label << ": " << ran.out.size() << " bytes";
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::NginxOrigin> origin_;
  std::string body_;
  testing::V2rayTls tls_;
};

TEST_F(V2rayE2ETest, VmessEverySecurityAndNetwork) {
  nlohmann::json inbounds = nlohmann::json::array();
  auto ports = Inbounds(inbounds, "vmess", {{"clients", {{{"id", kUuid}, {"alterId", 16}}}}});
  auto v2ray = testing::V2rayPeer::Start(dir_, "vmess", inbounds);
  ASSERT_TRUE(v2ray) << v2ray.error().Text();
  struct Row {
    int alterId;
    std::string cipher;
    bool padding;
    std::string network;
  };
  std::vector<Row> rows;
  for (int alterId : {0, 16}) {
    for (const char* cipher :
         {"auto", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb", "none", "zero"}) {
      rows.push_back({alterId, cipher, false, "tcp+tls"});
    }
    rows.push_back({alterId, "aes-128-gcm", true, "tcp"});
    for (const auto& network : testing::V2rayNetworks())
      rows.push_back({alterId, "auto", false, network});
  }
  for (const auto& row : rows) {
    auto node = Network(row.network, ports[row.network]);
    node["alterId"] = row.alterId;
    node["cipher"] = row.cipher;
    if (row.padding) node["global-padding"] = true;
    auto proxy = Parse("vmess", node);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    ExpectDownload(*proxy,
                   fmt::format("alterId {} {}{} over {}", row.alterId, row.cipher,
                               row.padding ? "+padding" : "", row.network),
                   *(*v2ray)->process);
  }
}

TEST_F(V2rayE2ETest, VlessEveryNetwork) {
  nlohmann::json inbounds = nlohmann::json::array();
  auto ports =
      Inbounds(inbounds, "vless", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}});
  auto v2ray = testing::V2rayPeer::Start(dir_, "vless", inbounds);
  ASSERT_TRUE(v2ray) << v2ray.error().Text();
  for (const auto& network : testing::V2rayNetworks()) {
    auto proxy = Parse("vless", Network(network, ports[network]));
    ASSERT_TRUE(proxy) << proxy.error().Text();
    ExpectDownload(*proxy, "vless over " + network, *(*v2ray)->process);
  }
}

// A text that is no UUID stands for its name-based UUID: v2ray, given that UUID, accepts it.
TEST_F(V2rayE2ETest, TextUserIdIsItsNameBasedUuid) {
  auto id = utils::NewUUIDV5(utils::UUID(), "some user");
  nlohmann::json inbounds = nlohmann::json::array();
  uint16_t vmessPort = testing::FreeLoopbackPort();
  uint16_t vlessPort = testing::FreeLoopbackPort();
  inbounds.push_back({{"port", vmessPort},
                      {"protocol", "vmess"},
                      {"settings", {{"clients", {{{"id", id.String()}, {"alterId", 0}}}}}}});
  inbounds.push_back(
      {{"port", vlessPort},
       {"protocol", "vless"},
       {"settings", {{"clients", {{{"id", id.String()}}}}, {"decryption", "none"}}}});
  auto v2ray = testing::V2rayPeer::Start(dir_, "text-id", inbounds);
  ASSERT_TRUE(v2ray) << v2ray.error().Text();
  for (auto [type, port] : {std::pair{"vmess", vmessPort}, std::pair{"vless", vlessPort}}) {
    auto proxy = Parse(type, {{"port", port}, {"uuid", "some user"}});
    ASSERT_TRUE(proxy) << proxy.error().Text();
    ExpectDownload(*proxy, type, *(*v2ray)->process);
  }
}

// With WebSocket early data the VMess header travels inside the upgrade request: one request
// per connection, and the download arrives through a relay that reads only that header.
TEST_F(V2rayE2ETest, VmessHeaderRidesInTheWebsocketUpgrade) {
  nlohmann::json inbounds = nlohmann::json::array();
  uint16_t port = testing::FreeLoopbackPort();
  inbounds.push_back({{"port", port},
                      {"protocol", "vmess"},
                      {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}});
  auto v2ray = testing::V2rayPeer::Start(dir_, "early", inbounds);
  ASSERT_TRUE(v2ray) << v2ray.error().Text();
  testing::EarlyDataRelay relay(port);
  auto proxy = Parse("vmess", {{"port", relay.Port()},
                               {"network", "ws"},
                               {"ws-opts",
                                {{"path", "/ws"},
                                 {"max-early-data", 2048},
                                 {"early-data-header-name", "Sec-WebSocket-Protocol"}}}});
  ASSERT_TRUE(proxy) << proxy.error().Text();
  ExpectDownload(*proxy, "vmess over ws with early data", *(*v2ray)->process);
  EXPECT_EQ(relay.Requests(), 1);
  EXPECT_GT(relay.EarlyBytes(), 100u);
  EXPECT_LE(relay.EarlyBytes(), 2048u);
}

// dig through a UDP port-forward reaches dnsmasq: VMess plain UDP, VMess XUDP, VLESS XUDP.
TEST_F(V2rayE2ETest, DatagramsReachDnsmasq) {
  auto dig = testing::FindProgram("dig");
  if (!dig) GTEST_SKIP() << "dig missing";
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/web.test/10.1.2.3"}, why);
  if (!dns) GTEST_SKIP() << why;
  nlohmann::json inbounds = nlohmann::json::array();
  uint16_t vmessPort = testing::FreeLoopbackPort();
  uint16_t vlessPort = testing::FreeLoopbackPort();
  inbounds.push_back({{"port", vmessPort},
                      {"protocol", "vmess"},
                      {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}});
  inbounds.push_back({{"port", vlessPort},
                      {"protocol", "vless"},
                      {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}}});
  auto v2ray = testing::V2rayPeer::Start(dir_, "udp", inbounds);
  ASSERT_TRUE(v2ray) << v2ray.error().Text();
  struct Row {
    std::string type;
    nlohmann::ordered_json extra;
  } rows[] = {
      {"vmess", {{"port", vmessPort}, {"udp", true}}},
      {"vmess", {{"port", vmessPort}, {"udp", true}, {"xudp", true}}},
      {"vless", {{"port", vlessPort}, {"udp", true}}},
  };
  for (const auto& row : rows) {
    auto proxy = Parse(row.type, row.extra);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    AdapterRoute route(*proxy);
    auto front = route.UdpFront("127.0.0.1", dns->port());
    auto answer = testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                       "+short", "+tries=3", "+time=2", "web.test"},
                                      "", 30s);
    EXPECT_EQ(answer.out, "10.1.2.3\n") << row.type << row.extra.dump() << "\n"
                                        << (*v2ray)->process->Log();
  }

  // Plain VMess UDP has one destination per stream: a datagram for another is refused, never
  // sent there, and the flow goes on.
  auto proxy = Parse("vmess", {{"port", vmessPort}, {"udp", true}});
  ASSERT_TRUE(proxy);
  auto executor = Workers::Default().Next();
  auto pc = BlockOn(executor,
                    (*proxy)->ListenPacketContext(
                        context::Background(),
                        testing::Destination("127.0.0.1", dns->port(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().Text();
  std::shared_ptr<constant::PacketConn> conn = std::move(*pc);
  const uint8_t payload[] = {1, 2, 3};
  auto other = BlockOn(
      executor, conn->WriteTo(payload, net::Addr::Udp(net::IpAddr::V4Loopback(),
                                                      static_cast<uint16_t>(dns->port() + 1))));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "udp packet dropped due to mismatched remote address");
  auto same = BlockOn(
      executor, conn->WriteTo(payload, net::Addr::Udp(net::IpAddr::V4Loopback(), dns->port())));
  EXPECT_TRUE(same) << same.error().Text();
  (void)conn->Close();
}

// VMess, VLESS and Trojan over gRPC: a grpcio bridge (TLS) relays each stream's payload to
// v2ray's plain-TCP inbound of that protocol.
TEST_F(V2rayE2ETest, GrpcThroughABridge) {
  if (testing::RunProgram({"/usr/bin/python3", "-c", "import grpc"}) != 0) {
    GTEST_SKIP() << "python3-grpcio missing";
  }
  nlohmann::json inbounds = nlohmann::json::array();
  uint16_t vmessPort = testing::FreeLoopbackPort();
  uint16_t vlessPort = testing::FreeLoopbackPort();
  uint16_t trojanPort = testing::FreeLoopbackPort();
  inbounds.push_back({{"port", vmessPort},
                      {"protocol", "vmess"},
                      {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}});
  inbounds.push_back({{"port", vlessPort},
                      {"protocol", "vless"},
                      {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}}});
  inbounds.push_back({{"port", trojanPort},
                      {"protocol", "trojan"},
                      {"settings", {{"clients", {{{"password", "grpc password"}}}}}}});
  auto v2ray = testing::V2rayPeer::Start(dir_, "grpc", inbounds);
  ASSERT_TRUE(v2ray) << v2ray.error().Text();
  const std::string script =
      std::string(TESSIK_ENGINE_DIR) + "/transport/gun/testdata/grpc_peer.py";
  struct Row {
    std::string type;
    uint16_t backend;
    nlohmann::ordered_json extra;
  } rows[] = {
      {"vmess", vmessPort, {{"tls", true}, {"servername", "v2ray.test"}}},
      {"vless", vlessPort, {{"tls", true}, {"servername", "v2ray.test"}}},
      {"trojan", trojanPort, {{"password", "grpc password"}, {"sni", "v2ray.test"}}},
  };
  for (const auto& row : rows) {
    auto bridge = testing::PeerProcess::Start(
        {"/usr/bin/python3", script, "bridge", "127.0.0.1", std::to_string(row.backend), "--tls",
         tls_.certPath, tls_.keyPath},
        dir_.path() + "/bridge-" + row.type + ".log");
    ASSERT_TRUE(bridge) << bridge.error().Text();
    auto port = (*bridge)->WaitForPortLine("port ");
    ASSERT_TRUE(port) << port.error().Text() << (*bridge)->Log();
    nlohmann::ordered_json node = {{"port", *port},
                                   {"network", "grpc"},
                                   {"fingerprint", tls_.pin},
                                   {"grpc-opts", {{"grpc-service-name", "bridge"}}}};
    for (auto& [k, v] : row.extra.items()) node[k] = v;
    auto proxy = Parse(row.type, node);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    ExpectDownload(*proxy, row.type + " over grpc", *(*bridge));
    EXPECT_NE((*bridge)->Log().find("call /bridge/Tun ua=grpc-go/1.36.0"), std::string::npos)
        << (*bridge)->Log();
  }
}

}  // namespace
}  // namespace tessik::outbound::v2ray_e2e_test
