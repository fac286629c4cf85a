// The VLESS adapter's XHTTP over HTTP/3 against our VLESS server behind an HTTP/3 server of
// ours: the QUIC dial takes the node's ECH settings and its client fingerprint as the TLS
// dials do.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "adapter/inbound/addition.h"
#include "common/base64/base64.h"
#include "common/httpserver/http3.h"
#include "common/net/socket_conn.h"
#include "listener/sing/handler.h"
#include "listener/sing_vless/server.h"
#include "testing/adapter_route.h"
#include "testing/ech_keys.h"
#include "testing/quic_pair.h"
#include "testing/record_tunnel.h"
#include "testing/shadowsocks_peers.h"
#include "transport/xhttp/server.h"

namespace tessik::outbound {
namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "7b5ce2a3-4d6f-4081-9ba2-c3d4e5f60718";

// What the server saw of one QUIC connection's handshake.
struct SeenHello {
  std::string serverName;
  bool echAccepted = false;
};

// A VLESS server whose carrier is XHTTP ("/xh") over HTTP/3 on a loopback UDP port, with the
// test certificate for "quic.test" and, when given, ECH keys.
class H3VlessServer {
 public:
  explicit H3VlessServer(std::shared_ptr<constant::Tunnel> tunnel,
                         std::vector<tls::EncryptedClientHelloKey> echKeys)
      : executor_(Workers::Default().Next()) {
    auto handler = listener::sing::ListenerHandler::NewListenerHandler(
        {.Tunnel = std::move(tunnel),
         .Type = constant::Type::VLESS,
         .Additions = inbound::DefaultAdditions("DEFAULT-VLESS"),
         .MuxOption = {}});
    EXPECT_TRUE(handler);
    auto service = std::make_shared<listener::sing_vless::Service>();
    service->handler = *handler;
    service->UpdateUsers({{.Username = "bob", .UUID = kUser, .Flow = {}}});
    xhttp::Config config;
    config.Path = "/xh";
    auto http = xhttp::NewServerHandler(
        config,
        [service](std::unique_ptr<net::Conn> conn) -> Task<void> {
          co_await listener::sing_vless::HandleConn(service, std::move(conn));
        },
        nullptr);
    EXPECT_TRUE(http);
    auto serverTls = testing::QuicServerTls({"h3"});
    serverTls->EncryptedClientHelloKeys = std::move(echKeys);
    // The name of the hello the server answered (the inner one once ECH is opened).
    serverTls->Certificates.clear();
    serverTls->GetCertificate =
        [this](const tls::ClientHelloInfo& info) -> Result<tls::KeyPairPtr> {
      std::lock_guard lock(mu_);
      names_.push_back(info.ServerName);
      return testing::TestQuicCerts().pair;
    };
    BlockOn(executor_, [&]() -> Task<void> {
      boost::asio::ip::udp::socket socket(
          executor_, {boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(0)});
      auto listener = quic::Listener::Listen(executor_, net::NewUdpConn(std::move(socket)),
                                             serverTls, quic::Config{});
      EXPECT_TRUE(listener);
      if (!listener) co_return;
      listener_ = std::move(*listener);
      port_ = listener_->Addr().Port();
      Spawn(executor_, [listener = listener_, http = *http, this]() -> Task<void> {
        for (;;) {
          auto conn = co_await listener->Accept();
          if (!conn) co_return;
          tls::ConnectionState state = (*conn)->State();
          {
            std::lock_guard lock(mu_);
            seen_.push_back({names_.empty() ? "" : names_.back(), state.ECHAccepted});
          }
          Spawn(executor_, [c = std::move(*conn), http]() -> Task<void> {
            co_await httpserver::ServeHttp3(c, http);
          });
        }
      });
    }());
  }
  ~H3VlessServer() {
    BlockOn(executor_, [this]() -> Task<void> {
      if (listener_) (void)listener_->Close();
      co_return;
    }());
  }
  uint16_t Port() const { return port_; }
  std::vector<SeenHello> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<quic::Listener> listener_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenHello> seen_;
  std::vector<std::string> names_;
};

// A node of XHTTP over HTTP/3 towards `port`.
nlohmann::json H3Node(uint16_t port) {
  return {{"type", "vless"},
          {"name", "h3"},
          {"server", "127.0.0.1"},
          {"port", port},
          {"uuid", kUser},
          {"tls", true},
          {"servername", "quic.test"},
          {"skip-cert-verify", true},
          {"alpn", {"h3"}},
          {"network", "xhttp"},
          {"xhttp-opts", {{"path", "/xh"}, {"mode", "stream-one"}}}};
}

// Dials through `node` and echoes a pattern; the failure's text, or empty.
std::string EchoThroughNode(const nlohmann::json& node) {
  auto proxy = testing::MustParse(utils::Value::parse(node.dump()));
  if (proxy == nullptr) return "the node did not parse";
  std::string failure;
  BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
    auto conn = co_await proxy->DialContext(context::Background(),
                                            testing::Destination("192.0.2.61", 7061));
    if (!conn) {
      failure = conn.error().Text();
      co_return;
    }
    (void)(*conn)->SetDeadline(net::DeadlineAfter(20s));
    auto data = testing::Pattern(200'000, 61);
    auto got = co_await testing::EchoThrough(**conn, data);
    if (!got) {
      failure = got.error().Text();
    } else if (*got != data) {
      failure = "the echo differs";
    }
    (void)(*conn)->Close();
  }());
  (void)proxy->Close();
  return failure;
}

// With "ech-opts" the QUIC hello is sealed for the server's ECH key: the server opens it and
// sees the inner name; without, the same server is reached under the plain name. Both with the
// engine's plain hello and with a browser's.
TEST(VlessXhttpH3, TakesTheNodesEchAndFingerprint) {
  testing::EchKeys ech = testing::MakeEchKeys("public.test");
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  H3VlessServer server(tunnel, ech.keys);
  ASSERT_NE(server.Port(), 0);
  for (const char* fingerprint : {"", "chrome", "firefox"}) {
    for (bool withEch : {true, false}) {
      SCOPED_TRACE(std::string(withEch ? "ECH, " : "no ECH, ") + "fingerprint " + fingerprint);
      nlohmann::json node = H3Node(server.Port());
      if (withEch) {
        node["ech-opts"] = {{"enable", true},
                            {"config", base64::Encode(ech.configList, base64::StdEncoding)}};
      }
      if (*fingerprint != '\0') node["client-fingerprint"] = fingerprint;
      const size_t before = server.Seen().size();
      EXPECT_EQ(EchoThroughNode(node), "");
      auto seen = server.Seen();
      ASSERT_GT(seen.size(), before);
      EXPECT_EQ(seen.back().echAccepted, withEch);
      EXPECT_EQ(seen.back().serverName, "quic.test");
    }
  }
}

// A node whose ECH list is unusable fails its dial: the hello never goes out unsealed.
TEST(VlessXhttpH3, ABrokenEchListFailsTheDial) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  H3VlessServer server(tunnel, {});
  nlohmann::json node = H3Node(server.Port());
  node["ech-opts"] = {
      {"enable", true},
      {"config", base64::Encode(std::vector<uint8_t>{0, 1, 2}, base64::StdEncoding)}};
  std::string failure = EchoThroughNode(node);
  EXPECT_NE(failure, "");
  EXPECT_TRUE(server.Seen().empty());
}

}  // namespace
}  // namespace tessik::outbound
