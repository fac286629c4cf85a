// The Shadowsocks ciphers and client against shadowsocks-libev on loopback: our client through
// ss-server to echo peers, and ss-tunnel into a test server made of our own stream.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/packet/packet.h"
#include "common/net/socket_conn.h"
#include "testing/echo_peers.h"
#include "testing/netbuf_test_util.h"
#include "testing/peer_process.h"
#include "testing/shadowsocks_peers.h"
#include "testing/tls_peer.h"
#include "transport/shadowsocks/client/method.h"
#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowsocks {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using testing::DialTcp;
using testing::EchoThrough;
using testing::Pattern;
using testing::StartLibev;

// The methods both sides have: five AEAD, nine stream.
const char* const kCommonMethods[] = {"aes-128-gcm",
                                      "aes-192-gcm",
                                      "aes-256-gcm",
                                      "chacha20-ietf-poly1305",
                                      "xchacha20-ietf-poly1305",
                                      "rc4-md5",
                                      "aes-128-ctr",
                                      "aes-192-ctr",
                                      "aes-256-ctr",
                                      "aes-128-cfb",
                                      "aes-192-cfb",
                                      "aes-256-cfb",
                                      "chacha20",
                                      "chacha20-ietf"};

bool IsAead(std::string_view method) {
  return method.ends_with("gcm") || method.ends_with("poly1305");
}

class ShadowsocksInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::FindProgram("ss-server") || !testing::FindProgram("ss-tunnel")) {
      GTEST_SKIP() << "shadowsocks-libev is not installed";
    }
  }
  testing::TempDir dir_;
};

TEST_F(ShadowsocksInteropTest, ClientThroughSsServer) {
  testing::TcpEcho tcpEcho;
  testing::UdpEcho udpEcho;
  const auto echo = socks5::ParseAddr("127.0.0.1:" + std::to_string(tcpEcho.Port()));
  const net::Addr udpTarget = net::Addr::Udp(net::IpAddr::V4Loopback(), udpEcho.Port());
  for (const char* name : kCommonMethods) {
    SCOPED_TRACE(name);
    auto server = StartLibev(
        "ss-server", {"-s", "127.0.0.1", "-p", "PORT", "-k", "interop secret", "-m", name, "-u"},
        dir_, name);
    ASSERT_TRUE(server) << server.error().Text();
    auto method = Method::New(name, "interop secret");
    ASSERT_TRUE(method) << method.error().Text();
    asio::io_context io;
    testing::RunTask(io, [&]() -> Task<void> {
      for (bool early : {false, true}) {
        for (size_t size : {size_t{1}, size_t{16383}, size_t{16384}, size_t{1} << 20}) {
          SCOPED_TRACE(std::to_string(size) + (early ? " early" : " at once"));
          auto raw = co_await DialTcp(server->port);
          if (!raw) {
            ADD_FAILURE() << "dial ss-server: " << raw.error().Text();
            co_return;
          }
          std::unique_ptr<net::Conn> conn;
          if (early) {
            conn = (*method)->DialEarlyConn(std::move(*raw), echo);
          } else {
            auto dialed = co_await (*method)->DialConn(std::move(*raw), echo);
            CO_ASSERT_TRUE(dialed);
            conn = std::move(*dialed);
          }
          (void)conn->SetDeadline(net::DeadlineAfter(30s));
          auto data = Pattern(size, static_cast<uint32_t>(size));
          auto got = co_await EchoThrough(*conn, data);
          CO_ASSERT_TRUE(got);
          EXPECT_TRUE(*got == data);
          (void)conn->Close();
        }
      }
      auto udp = (*method)->DialPacketConn(net::NewUdpConn(testing::UdpSocket(io)),
                                           net::Addr::Udp(net::IpAddr::V4Loopback(), server->port));
      for (size_t size : {size_t{1}, size_t{1200}}) {
        auto data = Pattern(size, 7);
        (void)udp->SetReadDeadline(net::DeadlineAfter(10s));
        CO_ASSERT_TRUE(co_await udp->WriteTo(data, udpTarget));
        auto back = co_await udp->WaitReadFrom();
        CO_ASSERT_TRUE(back);
        auto bytes = back->data.Bytes();
        EXPECT_TRUE(std::vector<uint8_t>(bytes.begin(), bytes.end()) == data);
        EXPECT_EQ(back->from, udpTarget);
      }
    }());
  }
}

// A server made of our own stream: reads the request's address, then echoes.
Task<void> ServeOne(std::unique_ptr<net::Conn> raw, std::shared_ptr<const core::Cipher> cipher,
                    std::optional<Error>* firstError, std::string* target) {
  auto conn = cipher->StreamConn(std::move(raw));
  (void)conn->SetDeadline(net::DeadlineAfter(30s));
  std::vector<uint8_t> buffer(65536);
  auto n = co_await conn->Read(buffer);
  if (!n) {
    *firstError = n.error();
    co_return;
  }
  auto addr = socks5::SplitAddr(std::span(buffer).first(*n));
  *target = addr.String();
  std::span<const uint8_t> rest = std::span(buffer).subspan(addr.size(), *n - addr.size());
  for (;;) {
    if (!rest.empty() && !co_await conn->Write(rest)) co_return;
    auto more = co_await conn->Read(buffer);
    if (!more) co_return;
    rest = std::span(buffer).first(*more);
  }
}

TEST_F(ShadowsocksInteropTest, SsTunnelIntoOurServer) {
  for (const char* name : kCommonMethods) {
    SCOPED_TRACE(name);
    asio::io_context io;
    auto cipher = core::PickCipher(name, {}, "tunnel secret");
    ASSERT_TRUE(cipher);
    // Our server takes TCP and UDP on one port. A port the kernel hands out for TCP lies in
    // the ephemeral range, where any UDP socket on the machine may already hold the same
    // number: take one picked free for both, outside that range.
    const uint16_t port = testing::FreeLoopbackPort();
    auto listener = net::TcpListener::Listen(
        io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ASSERT_TRUE(listener) << listener.error().Text();
    auto udpSocket =
        asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
    auto udp =
        (*cipher)->PacketConn(packet::NewEnhancePacketConn(net::NewUdpConn(std::move(udpSocket))));

    for (const char* password : {"tunnel secret", "another secret"}) {
      SCOPED_TRACE(password);
      const bool right = std::string_view(password) == "tunnel secret";
      if (!right && !IsAead(name)) continue;  // stream methods cannot tell a wrong key
      auto tunnel =
          StartLibev("ss-tunnel",
                     {"-s", "127.0.0.1", "-p", std::to_string(port), "-l", "PORT", "-b",
                      "127.0.0.1", "-k", password, "-m", name, "-L", "192.0.2.7:4242", "-u"},
                     dir_, std::string("tunnel-") + name);
      ASSERT_TRUE(tunnel) << tunnel.error().Text();
      std::optional<Error> serverError;
      std::string target;
      testing::RunTask(io, [&]() -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        auto client = co_await DialTcp(tunnel->port);
        CO_ASSERT_TRUE(client);
        auto accepted = co_await (*listener)->Accept();
        CO_ASSERT_TRUE(accepted);
        bool served = false;
        Spawn(executor, [&, conn = std::move(*accepted)]() mutable -> Task<void> {
          co_await ServeOne(std::move(conn), *cipher, &serverError, &target);
          served = true;
        });
        (void)(*client)->SetDeadline(net::DeadlineAfter(30s));
        auto data = Pattern(100000, 3);
        if (right) {
          auto got = co_await EchoThrough(**client, data);
          CO_ASSERT_TRUE(got);
          EXPECT_TRUE(*got == data);
          EXPECT_EQ(target, "192.0.2.7:4242");

          // Datagrams: ss-tunnel's UDP side into our packet connection, echoed back.
          auto local = net::NewUdpConn(testing::UdpSocket(io));
          (void)local->SetReadDeadline(net::DeadlineAfter(10s));
          CO_ASSERT_TRUE(co_await local->WriteTo(
              testing::Bytes("datagram"), net::Addr::Udp(net::IpAddr::V4Loopback(), tunnel->port)));
          (void)udp->SetReadDeadline(net::DeadlineAfter(10s));
          auto in = co_await udp->WaitReadFrom();
          CO_ASSERT_TRUE(in);
          auto addr = socks5::SplitAddr(in->data.Bytes());
          EXPECT_EQ(addr.String(), "192.0.2.7:4242");
          CO_ASSERT_TRUE(co_await udp->WriteTo(in->data.Bytes(), in->from));
          std::vector<uint8_t> buffer(100);
          auto back = co_await local->ReadFrom(buffer);
          CO_ASSERT_TRUE(back);
          EXPECT_EQ(testing::Text(std::span(buffer).first(back->n)), "datagram");
        } else {
          // The server drops the stream at its first chunk, so the write may fail midway.
          (void)co_await (*client)->Write(std::span(data).first(1000));
          co_await testing::Until([&] { return served; });
          // Our reader meets the wrong key at the first length and delivers nothing.
          CO_ASSERT_TRUE(serverError.has_value());
          EXPECT_TRUE(Is(*serverError, ErrMessageAuthentication())) << serverError->Text();
        }
        (void)(*client)->Close();
        co_await testing::Until([&] { return served; });
      }());
    }
  }
}

}  // namespace
}  // namespace tessik::shadowsocks
