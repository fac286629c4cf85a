// The "trusttunnel" adapter over HTTP/2 on TLS to our service, which names no ALPN protocol
// (prior knowledge over TLS): a page fetched through it, and the options refused at load.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/trusttunnel.h"
#include "adapter/parser.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "component/tls/certificate.h"
#include "component/tls/tls_conn.h"
#include "testing/adapter_route.h"
#include "testing/log_capture.h"
#include "testing/nginx_origin.h"
#include "testing/shadowsocks_peers.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"
#include "transport/trusttunnel/service.h"

namespace tessik::outbound {
namespace {

using namespace std::chrono_literals;
using testing::AdapterRoute;
using testing::ExitedWith;

Task<void> ServeTls(std::shared_ptr<trusttunnel::Service> service,
                    std::shared_ptr<const tls::TlsContext> tlsContext,
                    std::unique_ptr<net::Conn> conn) {
  auto secured = tls::TlsConn::Server(std::move(conn), tlsContext);
  if (!secured) co_return;
  co_await service->ServeConn(std::move(*secured));
}

Task<void> AcceptTls(std::shared_ptr<net::TcpListener> listener,
                     std::shared_ptr<trusttunnel::Service> service,
                     std::shared_ptr<const tls::TlsContext> tlsContext) {
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    Spawn(co_await asio::this_coro::executor, ServeTls(service, tlsContext, std::move(*conn)));
  }
}

// Streams go to the loopback port their destination names.
Task<void> RelayToLoopback(std::unique_ptr<net::Conn> conn, trusttunnel::Metadata meta) {
  auto target = co_await testing::DialTcp(meta.destination.Port());
  if (!target) co_return;
  co_await net::Relay(std::move(conn), std::move(*target));
}

class TrustTunnelE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    origin_ = std::move(*origin);
    origin_->Write("index.html", "hello\n");

    testing::CertSpec spec;
    spec.commonName = "tt.test";
    spec.dnsNames = {"tt.test"};
    cert_ = testing::MakeCert(spec);
    auto settings = std::make_shared<tls::TlsSettings>();
    auto pair = tls::X509KeyPair(cert_.cert, cert_.key);
    ASSERT_TRUE(pair) << pair.error().Text();
    settings->Certificates = {std::make_shared<const tls::KeyPair>(std::move(*pair))};
    auto tlsContext = tls::TlsContext::NewServer(settings);
    ASSERT_TRUE(tlsContext) << tlsContext.error().Text();

    service_ = std::make_shared<trusttunnel::Service>(RelayToLoopback, nullptr);
    service_->UpdateUsers({{"alice", "pw"}});
    worker_ = Workers::Default().Next();
    auto listener =
        net::TcpListener::Listen(worker_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::shared_ptr<net::TcpListener>(std::move(*listener));
    Spawn(worker_, AcceptTls(listener_, service_, *tlsContext));
  }
  void TearDown() override {
    if (!listener_) return;
    BlockOn(worker_, [](std::shared_ptr<net::TcpListener> l) -> Task<void> {
      (void)l->Close();
      co_return;
    }(listener_));
  }

  nlohmann::ordered_json Node() const {
    return {{"type", "trusttunnel"},
            {"name", "tt"},
            {"server", "127.0.0.1"},
            {"port", listener_->Addr().Port()},
            {"username", "alice"},
            {"password", "pw"},
            {"sni", "tt.test"},
            {"skip-cert-verify", true},
            {"udp", true}};
  }

  std::unique_ptr<testing::NginxOrigin> origin_;
  testing::PemPair cert_;
  std::shared_ptr<trusttunnel::Service> service_;
  asio::any_io_executor worker_;
  std::shared_ptr<net::TcpListener> listener_;
};

TEST_F(TrustTunnelE2ETest, PageThroughTheService) {
  auto proxy = adapter::ParseProxy(Node());
  ASSERT_TRUE(proxy) << proxy.error().Text();
  AdapterRoute route(*proxy);
  for (int i = 0; i < 3; ++i) {
    auto ran = route.Curl({origin_->Url("/index.html")}, 20s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out;
    EXPECT_EQ(ran.out, "hello\n");
  }
  // A wrong password: the tunnel fails, and curl with it.
  auto wrong = Node();
  wrong["password"] = "nope";
  auto refused = adapter::ParseProxy(wrong);
  ASSERT_TRUE(refused);
  AdapterRoute refusedRoute(*refused);
  EXPECT_FALSE(ExitedWith(refusedRoute.Curl({origin_->Url("/index.html")}, 20s), 0));
}

TEST(TrustTunnelOptionsTest, RefusedAtConstruction) {
  struct Case {
    nlohmann::ordered_json extra;
    std::string error;
  } cases[] = {
      {{{"alpn", {"http/1.1"}}}, "require alpn h2"},
      {{{"quic", true}, {"alpn", {"h2"}}}, "require alpn h3"},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json map = {
        {"type", "trusttunnel"}, {"name", "tt"}, {"server", "127.0.0.1"}, {"port", 1}};
    for (const auto& [k, v] : c.extra.items()) map[k] = v;
    auto proxy = adapter::ParseProxy(map);
    ASSERT_FALSE(proxy) << c.extra.dump();
    EXPECT_NE(proxy.error().Text().find(c.error), std::string::npos) << proxy.error().Text();
  }
  nlohmann::ordered_json ok = {{"type", "trusttunnel"},
                               {"name", "tt"},
                               {"server", "127.0.0.1"},
                               {"port", 1},
                               {"alpn", {"h2", "http/1.1"}}};
  auto proxy = adapter::ParseProxy(ok);
  ASSERT_TRUE(proxy) << proxy.error().Text();
  EXPECT_FALSE((*proxy)->SupportUDP());
}

}  // namespace
}  // namespace tessik::outbound
