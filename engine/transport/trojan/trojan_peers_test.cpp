// Trojan over our TLS client stream against trojan 1.16 on loopback, with a self-signed
// certificate pinned by its SHA-256.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/net/io.h"
#include "component/ca/ca.h"
#include "testing/echo_peers.h"
#include "testing/loopback_dial.h"
#include "testing/netbuf_test_util.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "testing/trojan_peer.h"
#include "transport/trojan/trojan.h"
#include "transport/vmess/tls.h"

namespace tessik::trojan {
namespace {

namespace asio = boost::asio;

using testing::TrojanServer;

vmess::TLSConfig Pinned(const std::string& pin) {
  vmess::TLSConfig config;
  config.Host = "trojan.test";
  config.FingerPrint = pin;
  config.NextProtos = {"h2", "http/1.1"};
  return config;
}

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class TrojanPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto python = testing::FindProgram("python3");
    if (!python) GTEST_SKIP() << "python3 missing";
    fallbackPort_ = testing::FreeLoopbackPort();
    auto fallback =
        testing::PeerProcess::Start({*python, "-m", "http.server", "--bind", "127.0.0.1",
                                     "--directory", dir_.path(), std::to_string(fallbackPort_)},
                                    dir_.path() + "/fallback.log");
    ASSERT_TRUE(fallback);
    fallback_ = std::move(*fallback);
    ASSERT_TRUE(fallback_->WaitAccepting(fallbackPort_));
    auto server = TrojanServer::Start(dir_, fallbackPort_);
    if (!server) GTEST_SKIP() << server.error().Text();
    server_ = std::move(*server);
  }

  // Dials trojan and runs `body` on the TLS stream (or the TLS error) on a private io_context.
  template <typename Body>
  void WithStream(const vmess::TLSConfig& config, Body body) {
    asio::io_context io;
    auto raw = testing::DialLoopback(io, server_->port);
    ASSERT_TRUE(raw);
    testing::RunTask(io, [&]() -> Task<void> {
      auto conn = co_await vmess::StreamTLSConn(context::Background(), std::move(raw), config);
      co_await body(std::move(conn));
    }());
  }

  testing::TempDir dir_;
  uint16_t fallbackPort_ = 0;
  std::unique_ptr<testing::PeerProcess> fallback_;
  std::unique_ptr<TrojanServer> server_;
};

TEST_F(TrojanPeerTest, TcpEchoThroughTheServer) {
  testing::TcpEcho echo;
  auto key = Key("right password");
  std::string payload(100000, 'e');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  WithStream(Pinned(server_->pin), [&](Result<std::unique_ptr<net::Conn>> conn) -> Task<void> {
    CO_ASSERT_TRUE(conn);
    auto& c = **conn;
    auto target = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port()));
    CO_ASSERT_TRUE(co_await WriteHeader(c, key, CommandTCP, target));
    CO_ASSERT_TRUE(co_await c.Write(View(payload)));
    std::string back(payload.size(), '\0');
    auto read =
        co_await net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()));
    CO_ASSERT_TRUE(read);
    EXPECT_TRUE(back == payload);
    (void)c.Close();
  });
}

TEST_F(TrojanPeerTest, LargeDatagramLeavesInTwoRecordsAndBothReturn) {
  testing::UdpEcho echo;
  auto key = Key("right password");
  WithStream(Pinned(server_->pin), [&](Result<std::unique_ptr<net::Conn>> conn) -> Task<void> {
    CO_ASSERT_TRUE(conn);
    auto target = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port()));
    CO_ASSERT_TRUE(co_await WriteHeader(**conn, key, CommandUDP, target));
    PacketConn pc(std::move(*conn));
    std::string payload(10000, 'u');
    auto to = net::Addr::Udp(net::IpAddr::V4Loopback(), echo.Port());
    auto sent = co_await pc.WriteTo(View(payload), to);
    CO_ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 10000u);
    std::vector<size_t> sizes;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await pc.WaitReadFrom();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->from, to);
      sizes.push_back(r->data.Len());
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{1808, 8192}));
    (void)pc.Close();
  });
}

TEST_F(TrojanPeerTest, WrongPasswordLandsOnTheFallback) {
  auto key = Key("wrong password");
  WithStream(Pinned(server_->pin), [&](Result<std::unique_ptr<net::Conn>> conn) -> Task<void> {
    CO_ASSERT_TRUE(conn);
    auto& c = **conn;
    CO_ASSERT_TRUE(co_await WriteHeader(c, key, CommandTCP, socks5::ParseAddr("1.2.3.4:80")));
    std::string reply;
    uint8_t buffer[4096];
    for (;;) {
      auto n = co_await c.Read(buffer);
      if (!n) break;
      reply.append(reinterpret_cast<char*>(buffer), *n);
    }
    // The fallback HTTP server took the key line for a request line.
    EXPECT_NE(reply.find("Error code: 400"), std::string::npos) << reply;
    EXPECT_NE(reply.find(std::string(reinterpret_cast<const char*>(key.data()), 16)),
              std::string::npos);
    (void)c.Close();
  });
}

TEST_F(TrojanPeerTest, WrongPinFailsInTheHandshake) {
  std::string wrong(64, '0');
  WithStream(Pinned(wrong), [&](Result<std::unique_ptr<net::Conn>> conn) -> Task<void> {
    CO_ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Text().find("fingerprint"), std::string::npos) << conn.error().Text();
    co_return;
  });
  // A browser name given as a pin fails before the stream is touched.
  WithStream(Pinned("chrome"), [&](Result<std::unique_ptr<net::Conn>> conn) -> Task<void> {
    CO_ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Text().find("client-fingerprint"), std::string::npos);
    co_return;
  });
}

}  // namespace
}  // namespace tessik::trojan
