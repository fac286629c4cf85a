#include "component/tls/tls_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/socket_conn.h"
#include "common/sync/channel.h"
#include "testing/coro_assert.h"
#include "testing/tls_peer.h"
#include "testing/tls_records.h"

namespace tessik::tls {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

struct SocketPair {
  std::unique_ptr<net::Conn> client;
  std::unique_ptr<net::Conn> server;
};

Task<SocketPair> Connected() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return SocketPair{net::NewTcpConn(std::move(client)), net::NewTcpConn(std::move(server))};
}

Task<Status> WriteText(net::Conn& conn, std::string text) {
  auto n = co_await conn.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

// Reads until `want` bytes arrived or the first error.
Task<Result<std::string>> ReadText(net::Conn& conn, size_t want) {
  std::string out;
  std::vector<uint8_t> chunk(7000);
  while (out.size() < want) {
    auto n = co_await conn.Read(chunk);
    if (!n) co_return Fail(n.error());
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  co_return out;
}

class TlsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::MakeCert({.commonName = "test ca", .isCA = true});
    leaf_ =
        testing::MakeCert({.commonName = "server", .dnsNames = {"server.test"}, .issuer = &ca_});
    auto serverSettings = std::make_shared<TlsSettings>();
    auto pair = X509KeyPair(leaf_.cert, leaf_.key);
    ASSERT_TRUE(pair.has_value());
    serverSettings->Certificates.push_back(std::make_shared<KeyPair>(std::move(*pair)));
    serverSettings->NextProtos = {"h2", "http/1.1"};
    auto server = TlsContext::NewServer(serverSettings);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = *server;
    client_ = Client(true);
  }

  std::shared_ptr<const TlsContext> Client(bool trustCa) {
    auto settings = std::make_shared<TlsSettings>();
    settings->ServerName = "server.test";
    settings->RootCAs = CertPool::New();
    if (trustCa) settings->RootCAs->AppendCertsFromPEM(ca_.cert);
    settings->NextProtos = {"http/1.1"};
    auto ctx = TlsContext::NewClient(settings);
    EXPECT_TRUE(ctx.has_value());
    return *ctx;
  }

  template <typename F>
  void Run(F body) {
    BlockOn(workers_.Next(), [&]() -> Task<void> {
      auto pair = co_await Connected();
      auto client = TlsConn::Client(std::move(pair.client), client_);
      auto server = TlsConn::Server(std::move(pair.server), server_);
      CO_ASSERT_TRUE(client.has_value() && server.has_value());
      co_await body(**client, **server);
    }());
  }

  testing::PemPair ca_;
  testing::PemPair leaf_;
  std::shared_ptr<const TlsContext> server_;
  std::shared_ptr<const TlsContext> client_;
  Workers workers_{1};
};

TEST_F(TlsConnTest, HandshakeAndDataBothWays) {
  Run([](TlsConn& client, TlsConn& server) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    // The server echoes what it reads while the client writes a large block.
    auto echoed = std::make_shared<sync::Channel<Status>>(1);
    Spawn(executor, [&server, echoed]() -> Task<void> {
      std::vector<uint8_t> chunk(5000);
      size_t total = 0;
      while (total < (1u << 20)) {
        auto n = co_await server.Read(chunk);
        if (!n) break;
        total += *n;
        if (!co_await server.Write(std::span<const uint8_t>(chunk.data(), *n))) break;
      }
      (void)co_await echoed->Send(Status{});
    });
    std::string block(1 << 20, 'x');
    for (size_t i = 0; i < block.size(); i += 4099) block[i] = static_cast<char>(i);
    auto reader = [&]() -> Task<Result<std::string>> {
      co_return co_await ReadText(client, block.size());
    };
    auto sent = co_await WriteText(client, block);
    CO_ASSERT_TRUE(sent.has_value());
    auto back = co_await reader();
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, block);
    (void)co_await echoed->Receive();
    EXPECT_TRUE(client.HandshakeComplete());
    EXPECT_EQ(client.NegotiatedProtocol(), "http/1.1");
    EXPECT_EQ(server.NegotiatedProtocol(), "http/1.1");
    EXPECT_GE(client.State().Version, VersionTLS12);
    EXPECT_EQ(client.Upstream(), client.NetConn());
  });
}

TEST_F(TlsConnTest, UntrustedServerFailsTheHandshake) {
  client_ = Client(false);
  Run([](TlsConn& client, TlsConn& server) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, [&server]() -> Task<void> { (void)co_await server.Handshake(); });
    auto hs = co_await client.Handshake();
    CO_ASSERT_FALSE(hs.has_value());
    EXPECT_TRUE(hs.error().Text().starts_with("tls: failed to verify certificate: x509: "))
        << hs.error().Text();
    // The first failure stays the answer.
    auto again = co_await client.Read(std::span<uint8_t>());
    CO_ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), hs.error().Text());
  });
}

// A short header written with a large payload shares its first record with it; the bytes
// arrive as written.
TEST_F(TlsConnTest, GatheredWriteFillsRecordsAcrossParts) {
  BlockOn(workers_.Next(), [&]() -> Task<void> {
    auto pair = co_await Connected();
    auto wire = std::make_shared<std::string>();
    auto client =
        TlsConn::Client(std::make_unique<testing::WriteTap>(std::move(pair.client), wire), client_);
    auto server = TlsConn::Server(std::move(pair.server), server_);
    CO_ASSERT_TRUE(client.has_value() && server.has_value());
    std::string head(10, 'h'), payload(40000, 'p');
    for (size_t i = 0; i < payload.size(); i += 101) payload[i] = static_cast<char>(i);
    const std::span<const uint8_t> parts[] = {
        {reinterpret_cast<const uint8_t*>(head.data()), head.size()},
        {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}};
    auto executor = co_await asio::this_coro::executor;
    auto sent = std::make_shared<sync::Channel<Result<size_t>>>(1);
    Spawn(executor, [&, sent]() -> Task<void> {
      (void)co_await sent->Send(co_await (*client)->WriteV(parts));
    });
    auto got = co_await ReadText(**server, head.size() + payload.size());
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == head + payload);
    auto n = co_await sent->Receive();
    CO_ASSERT_TRUE(n.has_value() && n->has_value());
    EXPECT_EQ(**n, head.size() + payload.size());
    CO_ASSERT_TRUE((*client)->State().Version == VersionTLS13);
    // 16384-byte records (plus the content type and the tag), the header inside the first.
    std::vector<size_t> data;
    for (size_t len : testing::TlsRecordLengths(*wire)) {
      if (len > 1000) data.push_back(len - 17);
    }
    EXPECT_EQ(data, (std::vector<size_t>{16384, 16384, 7242}));
  }());
}

TEST_F(TlsConnTest, EndsOfStream) {
  // close_notify, then the end of the stream.
  Run([](TlsConn& client, TlsConn& server) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, [&server]() -> Task<void> {
      (void)co_await WriteText(server, "bye");
      (void)co_await server.CloseNotify();
      (void)server.Close();
    });
    auto text = co_await ReadText(client, 3);
    CO_ASSERT_TRUE(text.has_value());
    auto end = co_await ReadText(client, 1);
    CO_ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(Is(end.error(), ErrEOF())) << end.error().Text();
  });
  // The stream ends between records without close_notify: a plain end.
  Run([](TlsConn& client, TlsConn& server) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, [&server]() -> Task<void> {
      (void)co_await WriteText(server, "bye");
      (void)server.Close();
    });
    (void)co_await ReadText(client, 3);
    auto end = co_await ReadText(client, 1);
    CO_ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(Is(end.error(), ErrEOF())) << end.error().Text();
  });
  // The stream is cut inside a record.
  Run([](TlsConn& client, TlsConn& server) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, [&server]() -> Task<void> {
      (void)co_await WriteText(server, "bye");
      // A record header announcing 100 bytes, followed by 10 of them.
      std::string partial = std::string("\x17\x03\x03\x00\x64", 5) + std::string(10, 'z');
      (void)co_await WriteText(*server.NetConn(), partial);
      (void)server.Close();
    });
    (void)co_await ReadText(client, 3);
    auto end = co_await ReadText(client, 1);
    CO_ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(Is(end.error(), ErrUnexpectedEOF())) << end.error().Text();
  });
}

TEST_F(TlsConnTest, ReadDeadlineEndsOnlyThatRead) {
  Run([](TlsConn& client, TlsConn& server) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto go = std::make_shared<sync::Channel<int>>(1);
    Spawn(executor, [&server, go]() -> Task<void> {
      (void)co_await WriteText(server, "first");
      (void)co_await go->Receive();
      (void)co_await WriteText(server, "second");
    });
    auto first = co_await ReadText(client, 5);
    CO_ASSERT_TRUE(first.has_value());
    (void)client.SetReadDeadline(net::DeadlineAfter(50ms));
    auto timedOut = co_await ReadText(client, 1);
    CO_ASSERT_FALSE(timedOut.has_value());
    EXPECT_TRUE(Is(timedOut.error(), ErrTimeout()));
    (void)client.SetReadDeadline(net::kNoDeadline);
    (void)co_await go->Send(1);
    auto second = co_await ReadText(client, 6);
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, "second");
  });
}

}  // namespace
}  // namespace tessik::tls
