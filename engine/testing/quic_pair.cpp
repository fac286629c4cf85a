#include "testing/quic_pair.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "common/net/socket_conn.h"

namespace tessik::testing {

const QuicCerts& TestQuicCerts() {
  static const QuicCerts certs = [] {
    QuicCerts c;
    c.ca = MakeCert({.commonName = "quic test ca", .isCA = true});
    c.leaf = MakeCert({.commonName = "quic.test",
                       .dnsNames = {"quic.test", "localhost"},
                       .ipAddresses = {"127.0.0.1", "::1"},
                       .issuer = &c.ca});
    auto pair = tls::X509KeyPair(c.leaf.cert, c.leaf.key);
    if (pair) c.pair = std::make_shared<tls::KeyPair>(std::move(*pair));
    return c;
  }();
  return certs;
}

std::shared_ptr<tls::TlsSettings> QuicServerTls(std::vector<std::string> alpn) {
  auto s = std::make_shared<tls::TlsSettings>();
  s->Certificates.push_back(TestQuicCerts().pair);
  s->NextProtos = std::move(alpn);
  return s;
}

std::shared_ptr<tls::TlsSettings> QuicClientTls(std::vector<std::string> alpn,
                                                std::string serverName) {
  auto s = std::make_shared<tls::TlsSettings>();
  s->ServerName = std::move(serverName);
  s->RootCAs = tls::CertPool::New();
  s->RootCAs->AppendCertsFromPEM(TestQuicCerts().ca.cert);
  s->NextProtos = std::move(alpn);
  return s;
}

std::shared_ptr<tls::TlsSettings> QuicServerTls() {
  return QuicServerTls(std::vector<std::string>{"test"});
}

std::shared_ptr<tls::TlsSettings> QuicClientTls() {
  return QuicClientTls(std::vector<std::string>{"test"}, "quic.test");
}

std::unique_ptr<net::PacketConn> LoopbackUdp(boost::asio::io_context& io, uint16_t port) {
  using boost::asio::ip::udp;
  udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  return net::NewUdpConn(std::move(socket));
}

void RelayQuic(asio::any_io_executor executor, std::shared_ptr<net::PacketConn> relay,
               std::shared_ptr<net::PacketConn> toServer, net::Addr server,
               std::function<bool()> hold) {
  auto client = std::make_shared<std::optional<net::Addr>>();
  Spawn(executor, [relay, toServer, server, client]() -> Task<void> {
    std::vector<uint8_t> buf(2048);
    while (true) {
      auto got = co_await relay->ReadFrom(buf);
      if (!got) co_return;
      *client = got->from;
      (void)co_await toServer->WriteTo(std::span(buf).first(got->n), server);
    }
  });
  Spawn(executor, [relay, toServer, client, hold]() -> Task<void> {
    std::vector<uint8_t> buf(2048);
    std::vector<std::vector<uint8_t>> held;
    while (true) {
      auto got = co_await toServer->ReadFrom(buf);
      if (!got) co_return;
      held.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->n));
      if ((hold && hold()) || !*client) continue;
      for (const auto& d : held) (void)co_await relay->WriteTo(d, **client);
      held.clear();
    }
  });
}

Task<Result<std::vector<uint8_t>>> ReadToEnd(quic::Stream& stream) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    auto n = co_await stream.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF())) co_return got;
      co_return Fail(n.error());
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

Task<QuicPair> ConnectQuicPair(boost::asio::io_context& io, quic::Config config) {
  QuicPair p;
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = quic::Listener::Listen(executor, LoopbackUdp(io), QuicServerTls(), config);
  EXPECT_TRUE(listener.has_value());
  if (!listener) co_return p;
  p.listener = std::move(*listener);
  auto dialed = co_await quic::Dial(LoopbackUdp(io), p.listener->Addr(), QuicClientTls(), config);
  if (!dialed) ADD_FAILURE() << dialed.error().Text();
  if (!dialed) co_return p;
  p.client = *dialed;
  auto accepted = co_await p.listener->Accept();
  EXPECT_TRUE(accepted.has_value());
  if (accepted) p.server = *accepted;
  co_return p;
}

Task<void> ShutdownQuicPair(QuicPair& p) {
  if (p.client) {
    (void)p.client->CloseWithError(0, "");
    quic::CloseInfo info = co_await p.client->Done();
    (void)info;
  }
  if (p.server) {
    quic::CloseInfo info = co_await p.server->Done();
    (void)info;
  }
  p.client.reset();
  p.server.reset();
  if (p.listener) (void)p.listener->Close();
  p.listener.reset();
}

void RunQuic(const std::function<Task<void>(boost::asio::io_context&)>& body,
             std::chrono::milliseconds limit, std::chrono::milliseconds drain) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  auto task = body(io);
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done) << "the test's coroutine did not finish in time";
  if (error) std::rethrow_exception(error);
  // What the test started must wind down by itself: closes sent, sockets closed.
  auto drainDeadline = std::chrono::steady_clock::now() + drain;
  while (!io.stopped() && std::chrono::steady_clock::now() < drainDeadline) {
    io.run_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(io.stopped()) << "work was left behind after the test";
}

}  // namespace tessik::testing
