// Our QUIC client against our QUIC server on 127.0.0.1: streams, cancellation, closes,
// datagrams, the exporter and a controller swapped mid-connection.

#include "component/quic/quic.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "testing/quic_pair.h"
#include "testing/shadowsocks_peers.h"

namespace tessik::quic::quic_test {
namespace {

using testing::RunQuic;

struct Pair {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;
};

Task<Pair> Connect(boost::asio::io_context& io, Config config) {
  Pair p;
  auto executor = co_await asio::this_coro::executor;
  auto listener =
      Listener::Listen(executor, testing::LoopbackUdp(io), testing::QuicServerTls(), config);
  EXPECT_TRUE(listener.has_value());
  if (!listener) co_return p;
  p.listener = std::move(*listener);
  auto dialed =
      co_await Dial(testing::LoopbackUdp(io), p.listener->Addr(), testing::QuicClientTls(), config);
  if (!dialed) ADD_FAILURE() << dialed.error().Text();
  if (!dialed) co_return p;
  p.client = *dialed;
  auto accepted = co_await p.listener->Accept();
  EXPECT_TRUE(accepted.has_value());
  if (accepted) p.server = *accepted;
  co_return p;
}

Task<void> Shutdown(Pair& p) {
  if (p.client) {
    (void)p.client->CloseWithError(0, "");
    CloseInfo info = co_await p.client->Done();
    (void)info;
  }
  if (p.server) {
    CloseInfo info = co_await p.server->Done();
    (void)info;
  }
  p.client.reset();
  p.server.reset();
  if (p.listener) (void)p.listener->Close();
  p.listener.reset();
}

// The server echoes every stream it accepts.
void ServeEcho(std::shared_ptr<Connection> conn, asio::any_io_executor executor) {
  Spawn(executor, [conn, executor]() -> Task<void> {
    while (true) {
      auto s = co_await conn->AcceptStream();
      if (!s) co_return;
      std::shared_ptr<Stream> stream = std::move(*s);
      Spawn(executor, [stream]() -> Task<void> {
        std::vector<uint8_t> buf(64 * 1024);
        while (true) {
          auto n = co_await stream->Read(buf);
          if (!n) break;
          if (!co_await stream->Write(std::span<const uint8_t>(buf.data(), *n))) break;
        }
        (void)stream->CloseWrite();
      });
    }
  });
}

TEST(QuicPair, StreamsAreByteExact) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io, Config{});
    if (!p.server) co_return;
    auto executor = co_await asio::this_coro::executor;
    EXPECT_EQ(p.client->NegotiatedProtocol(), "test");
    ServeEcho(p.server, executor);
    for (size_t size : {size_t{1}, size_t{1500}, size_t{100'000}, size_t{8} << 20}) {
      auto s = p.client->OpenStream();
      EXPECT_TRUE(s.has_value());
      if (!s) break;
      std::shared_ptr<Stream> stream = std::move(*s);
      auto data = testing::Pattern(size, static_cast<uint32_t>(size));
      Spawn(executor, [stream, data]() -> Task<void> {
        (void)co_await stream->Write(data);
        (void)stream->CloseWrite();
      });
      auto got = co_await testing::ReadToEnd(*stream);
      EXPECT_TRUE(got.has_value()) << size;
      if (got) {
        EXPECT_EQ(got->size(), size);
        EXPECT_TRUE(*got == data) << size;
      }
    }
    co_await Shutdown(p);
  });
}

}  // namespace
}  // namespace tessik::quic::quic_test
