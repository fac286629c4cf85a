// A QUIC client that imitates a browser's hello: every preset's QUIC hello completes a
// handshake with our server (with ECH too) and with Debian's gtlsserver, and an identity
// without a preset fails the dial before a packet leaves.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "component/quic/quic.h"
#include "component/tls/engine/hello.h"
#include "component/tls/fingerprint.h"
#include "testing/ech_keys.h"
#include "testing/ngtcp2_peers.h"
#include "testing/peer_process.h"
#include "testing/quic_pair.h"
#include "testing/shadowsocks_peers.h"

namespace tessik::quic {
namespace {

using testing::RunQuic;

Config WithIdentity(const tls::HelloIdentity& identity) {
  Config config;
  config.helloIdentity = std::make_shared<const tls::HelloIdentity>(identity);
  return config;
}

// The names users configure, "random" aside (it stands for one of the others).
std::vector<std::pair<std::string, tls::HelloIdentity>> Presets() {
  std::vector<std::pair<std::string, tls::HelloIdentity>> out;
  for (auto& [name, identity] : tls::FingerprintTable()) {
    if (name != "random") out.emplace_back(name, identity);
  }
  return out;
}

TEST(QuicFingerprint, EveryPresetHandshakesWithOurServer) {
  auto ech = testing::MakeEchKeys("public.test");
  for (bool withEch : {false, true}) {
    for (const auto& [name, identity] : Presets()) {
      SCOPED_TRACE(name + (withEch ? " with ECH" : ""));
      RunQuic([&](boost::asio::io_context& io) -> Task<void> {
        auto serverTls = testing::QuicServerTls();
        serverTls->EncryptedClientHelloKeys = ech.keys;
        auto clientTls = testing::QuicClientTls();
        if (withEch) clientTls->EncryptedClientHelloConfigList = ech.configList;
        auto executor = co_await asio::this_coro::executor;
        auto listener = Listener::Listen(executor, testing::LoopbackUdp(io), serverTls, Config{});
        EXPECT_TRUE(listener);
        if (!listener) co_return;
        auto dialed = co_await Dial(testing::LoopbackUdp(io), (*listener)->Addr(), clientTls,
                                    WithIdentity(identity));
        EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error().Text());
        if (dialed) {
          auto accepted = co_await (*listener)->Accept();
          EXPECT_TRUE(accepted);
          EXPECT_EQ((*dialed)->State().ECHAccepted, withEch);
          EXPECT_EQ((*dialed)->State().NegotiatedProtocol, "test");
          if (accepted) (void)(*accepted)->CloseWithError(0, "");
          CloseInfo info = co_await (*dialed)->Done();
          (void)info;
        }
        (void)(*listener)->Close();
      });
    }
  }
}

TEST(QuicFingerprint, AnIdentityWithoutAPresetFailsTheDial) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    // (Named first: GCC 12 mishandles a braced temporary inside a co_await expression.)
    tls::HelloIdentity nobody;
    nobody.client = "Nobody";
    nobody.version = "1";
    Config config = WithIdentity(nobody);
    auto dialed =
        co_await Dial(testing::LoopbackUdp(io), net::Addr::Udp(net::IpAddr::V4Loopback(), 9),
                      testing::QuicClientTls(), std::move(config));
    EXPECT_FALSE(dialed);
    if (!dialed) EXPECT_NE(dialed.error().Text().find("no hello preset"), std::string::npos);
  });
}

using QuicFingerprintInterop = testing::Ngtcp2PeerTest;

// gtlsserver (GnuTLS) takes each preset's QUIC hello and answers "h3".
TEST_F(QuicFingerprintInterop, GtlsserverTakesEveryPresetsHello) {
  auto blob = testing::Pattern(1024, 61);
  uint16_t port = testing::FreeLoopbackPort();
  auto server = StartGtlsserver(blob, port, {});
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  for (const auto& [name, identity] : Presets()) {
    SCOPED_TRACE(name);
    RunQuic([&](boost::asio::io_context& io) -> Task<void> {
      auto tlsSettings = testing::QuicClientTls(std::vector<std::string>{"h3"}, "localhost");
      auto remote = net::Addr::Udp(net::IpAddr::V4Loopback(), port);
      auto conn =
          co_await Dial(testing::LoopbackUdp(io), remote, tlsSettings, WithIdentity(identity));
      if (!conn) {
        ADD_FAILURE() << conn.error().Text() << "\n" << (*server)->Log();
        co_return;
      }
      EXPECT_EQ((*conn)->State().NegotiatedProtocol, "h3");
      (void)(*conn)->CloseWithError(0x100 /* H3_NO_ERROR */, "");
      CloseInfo info = co_await (*conn)->Done();
      (void)info;
    });
  }
}

}  // namespace
}  // namespace tessik::quic
