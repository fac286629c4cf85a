#include "transport/mux/h2mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/httpserver/server.h"
#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "testing/coro_assert.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"

namespace tessik::mux {
namespace {

using namespace std::string_literals;
using testing::FakeConn;

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::span<uint8_t> Mut(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

// Records what the far end reads, so the test sees the client's bytes as they left.
class Tap final : public net::ConnWrapper {
 public:
  Tap(std::unique_ptr<net::Conn> inner, std::shared_ptr<std::string> seen)
      : ConnWrapper(std::move(inner)), seen_(std::move(seen)) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    auto n = co_await inner_->Read(out);
    if (n) seen_->append(reinterpret_cast<const char*>(out.data()), *n);
    co_return n;
  }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }

 private:
  std::shared_ptr<std::string> seen_;
};

// Tells whether the connection beneath was closed, after its owner has let it go.
class CloseFlag final : public net::ConnWrapper {
 public:
  CloseFlag(std::unique_ptr<net::Conn> inner, std::shared_ptr<std::atomic<bool>> closed)
      : ConnWrapper(std::move(inner)), closed_(std::move(closed)) {}
  Status Close() override {
    *closed_ = true;
    return inner_->Close();
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

struct Seen {
  std::string method, host, uri, proto, body;
};

// A stream is a CONNECT to "localhost" over cleartext HTTP/2; the stream request and the data
// are its request body, the status byte and the answer its response body.
TEST(H2Mux, ClientWireForm) {
  auto [a, b] = deadline::Pipe();
  auto wire = std::make_shared<std::string>();
  auto seen = std::make_shared<Seen>();
  auto executor = Workers::Default().Next();
  BlockOn(executor, [&]() -> Task<void> {
    httpserver::Handler handler = [seen](httpserver::ResponseWriter& w,
                                         httpserver::Request& r) -> Task<void> {
      seen->method = r.Method;
      seen->host = r.Host;
      seen->uri = r.RequestURI;
      seen->proto = r.Proto;
      std::string piece(64, '\0');
      while (seen->body.size() < 19) {
        auto n = co_await r.Body->Read(Mut(piece));
        if (!n) co_return;
        seen->body.append(piece, 0, *n);
      }
      (void)co_await w.Write(View("\x00ok"s));
    };
    Spawn(executor, httpserver::ServeConn(std::make_unique<Tap>(std::move(b), wire), handler));
    auto session = co_await NewClientSession(std::move(a), Protocol::H2Mux);
    CO_ASSERT_TRUE(session);
    auto stream = co_await (*session)->OpenStream();
    CO_ASSERT_TRUE(stream);
    auto conn =
        NewClientStream(std::move(*stream), {.destination = socks5::ParseAddr("example.com:443")});
    CO_ASSERT_TRUE(co_await conn->Write(View("hi")));
    std::string answer(2, '\0');
    CO_ASSERT_TRUE(co_await net::ReadFull(*conn, Mut(answer)));
    EXPECT_EQ(answer, "ok");
    (void)conn->Close();
    (void)(*session)->Close();
  }());
  EXPECT_EQ(seen->method, "CONNECT");
  EXPECT_EQ(seen->host, "localhost");
  EXPECT_EQ(seen->uri, "");
  EXPECT_EQ(seen->proto, "HTTP/2.0");
  EXPECT_EQ(seen->body,
            "\x00\x00\x03\x0b"
            "example.com\x01\xbbhi"s);
  // The preface, then the client's SETTINGS frame (type 4) on stream 0.
  ASSERT_GE(wire->size(), 33u);
  EXPECT_EQ(wire->substr(0, 24), std::string(httpserver::kHttp2ClientPreface));
  EXPECT_EQ(wire->substr(27, 6), "\x04\x00\x00\x00\x00\x00"s);
}

// Another status than 200 ends the stream with it.
TEST(H2Mux, RefusedRequest) {
  auto [a, b] = deadline::Pipe();
  auto executor = Workers::Default().Next();
  BlockOn(executor, [&]() -> Task<void> {
    Spawn(executor, httpserver::ServeConn(std::move(b), httpserver::NotFoundHandler()));
    auto session = co_await NewClientSession(std::move(a), Protocol::H2Mux);
    CO_ASSERT_TRUE(session);
    auto stream = co_await (*session)->OpenStream();
    CO_ASSERT_TRUE(stream);
    std::vector<uint8_t> buffer(16);
    auto read = co_await (*stream)->Read(buffer);
    CO_ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), "unexpected status: 404");
    (void)(*stream)->Close();
    (void)(*session)->Close();
  }());
}

// A peer that does not speak HTTP/2, or breaks it, ends the session on either side: the
// stream or the accept fails, nothing hangs.
TEST(H2Mux, BrokenPeers) {
  const std::string preface(httpserver::kHttp2ClientPreface);
  const std::string emptySettings = "\x00\x00\x00\x04\x00\x00\x00\x00\x00"s;
  struct Case {
    const char* name;
    bool client;  // the session under test
    std::string bytes;
  } cases[] = {
      {"an HTTP/1.1 answer", true, "HTTP/1.1 400 Bad Request\r\n\r\n"s},
      {"a DATA frame before SETTINGS", true, "\x00\x00\x01\x00\x00\x00\x00\x00\x01x"s},
      {"a frame longer than agreed", true,
       emptySettings + "\xff\xff\xff\x00\x00\x00\x00\x00\x01"s + std::string(64, 'x')},
      {"a server-opened stream", true, emptySettings + "\x00\x00\x01\x01\x05\x00\x00\x00\x02\x82"s},
      {"no preface", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"s},
      {"a cut preface", false, preface.substr(0, 10)},
      {"a frame longer than agreed", false,
       preface + emptySettings + "\xff\xff\xff\x01\x04\x00\x00\x00\x01"s},
      {"headers on stream 0", false,
       preface + emptySettings + "\x00\x00\x01\x01\x05\x00\x00\x00\x00\x82"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.client ? " (client)" : " (server)"));
    auto executor = Workers::Default().Next();
    BlockOn(executor, [&]() -> Task<void> {
      auto fake = std::make_unique<FakeConn>();
      auto* raw = fake.get();
      raw->Push(c.bytes);
      if (c.client) {
        auto session = co_await NewClientSession(std::move(fake), Protocol::H2Mux);
        CO_ASSERT_TRUE(session);
        auto stream = co_await (*session)->OpenStream();
        if (stream) {
          std::vector<uint8_t> buffer(16);
          EXPECT_FALSE(co_await (*stream)->Read(buffer));
        }
        co_await testing::Until([&] { return (*session)->IsClosed(); });
        (void)(*session)->Close();
        co_return;
      }
      // A peer that stops sending after its bytes.
      raw->Push(Error::New("peer gone"));
      auto closed = std::make_shared<std::atomic<bool>>(false);
      auto session = co_await NewServerSession(std::make_unique<CloseFlag>(std::move(fake), closed),
                                               Protocol::H2Mux);
      CO_ASSERT_TRUE(session);
      EXPECT_FALSE(co_await (*session)->AcceptStream());
      EXPECT_TRUE((*session)->IsClosed());
      co_await testing::Until([&] { return closed->load(); });
      EXPECT_TRUE(closed->load());
    }());
  }
}

}  // namespace
}  // namespace tessik::mux
