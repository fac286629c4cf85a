// A QUIC client that imitates a browser's hello: every preset's QUIC hello completes a
// handshake with our server (with ECH too) and with Debian's gtlsserver, tshark reads the
// hello off the wire (only the public name with ECH), and an identity without a preset fails
// the dial before a packet leaves.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <sstream>

#include "component/quic/quic.h"
#include "component/tls/engine/hello.h"
#include "component/tls/fingerprint.h"
#include "testing/ech_keys.h"
#include "testing/ngtcp2_peers.h"
#include "testing/peer_process.h"
#include "testing/quic_pair.h"
#include "testing/shadowsocks_peers.h"
#include "testing/tshark.h"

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

// Forwards datagrams between one client and `server` on a loopback port of its own, keeping
// what the client sent, until the socket is closed.
struct Relay {
  explicit Relay(boost::asio::io_context& io)
      : socket(io, {boost::asio::ip::address_v4::loopback(), 0}) {}
  uint16_t Port() const { return socket.local_endpoint().port(); }
  Task<void> Run(boost::asio::ip::udp::endpoint server) {
    std::vector<uint8_t> buffer(65536);
    boost::asio::ip::udp::endpoint client;
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(
          boost::asio::buffer(buffer), from, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      const bool fromServer = from == server;
      if (!fromServer) {
        client = from;
        sent.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      }
      auto [ec2, m] = co_await socket.async_send_to(
          boost::asio::buffer(buffer.data(), n), fromServer ? client : server,
          boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec2;
      (void)m;
    }
  }
  boost::asio::ip::udp::socket socket;
  std::vector<std::vector<uint8_t>> sent;
};

// tshark decrypts the Initial packets: with ECH it finds only the public name; the Chrome
// preset's QUIC hello carries none of the TCP-only extensions and ALPN "h3".
TEST(QuicFingerprint, TsharkReadsTheHelloOffTheWire) {
  if (!testing::FindProgram("tshark")) GTEST_SKIP() << "tshark is not installed";
  auto ech = testing::MakeEchKeys("public.test");
  testing::TempDir dir;
  for (bool withEch : {false, true}) {
    SCOPED_TRACE(withEch ? "ECH" : "no ECH");
    std::vector<std::vector<uint8_t>> sent;
    uint16_t relayPort = 0;
    RunQuic([&](boost::asio::io_context& io) -> Task<void> {
      auto serverTls = testing::QuicServerTls({"h3"});
      serverTls->EncryptedClientHelloKeys = ech.keys;
      auto clientTls = testing::QuicClientTls({"h3"}, "quic.test");
      if (withEch) clientTls->EncryptedClientHelloConfigList = ech.configList;
      auto executor = co_await asio::this_coro::executor;
      auto listener = Listener::Listen(executor, testing::LoopbackUdp(io), serverTls, Config{});
      EXPECT_TRUE(listener);
      if (!listener) co_return;
      auto relay = std::make_shared<Relay>(io);
      relayPort = relay->Port();
      boost::asio::ip::udp::endpoint server(boost::asio::ip::address_v4::loopback(),
                                            (*listener)->Addr().Port());
      Spawn(executor, [relay, server]() -> Task<void> { co_await relay->Run(server); });
      auto dialed = co_await Dial(testing::LoopbackUdp(io),
                                  net::Addr::Udp(net::IpAddr::V4Loopback(), relayPort), clientTls,
                                  WithIdentity(tls::GetFingerprint("chrome").first));
      EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error().Text());
      if (dialed) {
        (void)(*dialed)->CloseWithError(0, "");
        CloseInfo info = co_await (*dialed)->Done();
        (void)info;
      }
      (void)(*listener)->Close();
      boost::system::error_code ignored;
      relay->socket.close(ignored);
      sent = relay->sent;
    });
    ASSERT_FALSE(sent.empty());
    std::string pcap = dir.path() + (withEch ? "/ech.pcap" : "/plain.pcap");
    testing::WriteUdpPcap(pcap, sent, relayPort);
    std::string fields = testing::RunTshark(
        {"-r", pcap, "-d", "udp.port==" + std::to_string(relayPort) + ",quic", "-Y",
         "tls.handshake.type==1", "-T", "fields", "-E", "separator=;", "-e",
         "tls.handshake.extensions_server_name", "-e", "tls.handshake.extensions_alpn_str", "-e",
         "tls.handshake.extension.type"});
    ASSERT_FALSE(fields.empty()) << "tshark found no client hello";
    const std::string name = withEch ? "public.test" : "quic.test";
    EXPECT_NE(fields.find(name), std::string::npos) << fields;
    if (withEch) {
      EXPECT_EQ(fields.find("quic.test"), std::string::npos) << fields;
    }
    EXPECT_NE(fields.find("h3"), std::string::npos) << fields;
    std::stringstream line(fields.substr(0, fields.find('\n')));
    std::string part;
    std::vector<std::string> parts;
    while (std::getline(line, part, ';')) parts.push_back(part);
    ASSERT_EQ(parts.size(), 3u) << fields;
    std::set<int> types;
    std::stringstream list(parts[2]);
    while (std::getline(list, part, ',')) types.insert(std::stoi(part));
    EXPECT_TRUE(types.contains(57)) << parts[2];  // quic_transport_parameters
    for (int tcpOnly : {11, 23, 35, 21, 0xff01}) EXPECT_FALSE(types.contains(tcpOnly)) << tcpOnly;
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
    if (!dialed) {
      EXPECT_NE(dialed.error().Text().find("no hello preset"), std::string::npos);
    }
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
