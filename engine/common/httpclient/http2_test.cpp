#include "common/httpclient/http2.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <set>
#include <thread>

#include "common/httpclient/body_pipe.h"
#include "common/httpclient/h2_received.h"
#include "common/httpserver/server.h"
#include "common/net/deadline/pipe.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/socket_conn.h"
#include "common/sync/channel.h"
#include "common/sync/wakeup.h"
#include "component/tls/tls_conn.h"
#include "testing/netbuf_test_util.h"
#include "testing/nghttpd_peer.h"
#include "testing/wait.h"

namespace tessik::httpclient::http2_test {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  std::optional<Error> err;
  int status = 0;
  std::string proto;
  std::string body;
};

// A body whose length the transport cannot know.
class OpaqueReader final : public Reader {
 public:
  explicit OpaqueReader(std::string bytes) : inner_(std::move(bytes)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override { return inner_.Read(buffer); }

 private:
  BytesReader inner_;
};

Task<Outcome> Fetch(std::shared_ptr<RoundTripper> transport, std::string method, std::string url,
                    std::unique_ptr<Reader> body = nullptr) {
  Outcome out;
  auto req = NewRequest(context::Background(), method, url, std::move(body));
  if (!req) {
    out.err = req.error();
    co_return out;
  }
  auto resp = co_await transport->RoundTrip(std::shared_ptr<Request>(std::move(*req)));
  if (!resp) {
    out.err = resp.error();
    co_return out;
  }
  out.status = (*resp)->StatusCode;
  out.proto = (*resp)->Proto;
  auto text = co_await ReadAll(*(*resp)->Body);
  if (text) {
    out.body = std::move(*text);
  } else {
    out.err = text.error();
  }
  co_return out;
}

Task<void> RoundTripInBackground(std::shared_ptr<RoundTripper> transport,
                                 std::shared_ptr<Request> req) {
  (void)co_await transport->RoundTrip(std::move(req));
}

size_t PooledConns(Http2Transport& transport) {
  std::lock_guard lock(transport.ConnPool().Mutex());
  size_t n = 0;
  for (const auto& [key, list] : transport.ConnPool().Conns()) n += list.size();
  return n;
}

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = testing::NghttpdPeer::Start(dir_, nullptr, {"--echo-upload"});
    if (!peer) GTEST_SKIP() << peer.error().Text();
    peer_ = std::move(*peer);
    Http2TransportOptions options;
    options.AllowHTTP = true;
    transport_ = std::make_shared<Http2Transport>(options);
  }

  Outcome Run(std::string method, std::string url, std::unique_ptr<Reader> body = nullptr) {
    return BlockOn(workers_.Next(), Fetch(transport_, method, url, std::move(body)));
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::NghttpdPeer> peer_;
  Workers workers_{2};
  std::shared_ptr<Http2Transport> transport_;
};

TEST_F(Http2Test, RequestsFromAnyWorkerShareOneConnection) {
  Outcome first = Run("GET", peer_->Url("/small.txt"));
  ASSERT_FALSE(first.err) << first.err->Text();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.proto, "HTTP/2.0");
  EXPECT_EQ(first.body, testing::kSmallBody);

  std::vector<std::thread> threads;
  std::vector<Outcome> results(6);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = Run("GET", peer_->Url(i % 2 ? "/small.txt" : "/big.bin")); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i].err) << results[i].err->Text();
    EXPECT_EQ(results[i].body.size(),
              i % 2 ? std::strlen(testing::kSmallBody) : testing::kBigBodySize);
  }
  EXPECT_EQ(PooledConns(*transport_), 1u);

  Outcome missing = Run("GET", peer_->Url("/none"));
  ASSERT_FALSE(missing.err);
  EXPECT_EQ(missing.status, 404);
}

TEST_F(Http2Test, RequestBodiesStreamWithAndWithoutKnownLength) {
  std::string payload(1 << 20, 'p');
  payload += "end";
  Outcome sized = Run("POST", peer_->Url("/small.txt"), StringReader(payload));
  ASSERT_FALSE(sized.err) << sized.err->Text();
  EXPECT_EQ(sized.body, payload);
  Outcome opaque = Run("POST", peer_->Url("/small.txt"), std::make_unique<OpaqueReader>(payload));
  ASSERT_FALSE(opaque.err) << opaque.err->Text();
  EXPECT_EQ(opaque.body, payload);
}

// A body the caller writes while the exchange runs (how tunnels use the client): the bytes go
// from the writer's buffers into the frames, in order, whatever the sizes and however the writes
// are split; the writer lives on another worker than the connection.
TEST_F(Http2Test, WrittenBodiesArriveWholeFromAnotherWorker) {
  auto pipe = NewBodyPipe();
  auto req = NewRequest(context::Background(), "PUT", peer_->Url("/small.txt"));
  ASSERT_TRUE(req.has_value());
  (*req)->Body = std::move(pipe.Body);
  (*req)->ContentLength = -1;
  std::string sent;
  auto write = [&, writer = std::move(pipe.Writer)]() -> Task<Status> {
    const size_t sizes[] = {1, 0, 9, 16383, 16384, 16385, 100000, 1 << 20};
    uint8_t seed = 1;
    for (size_t size : sizes) {
      std::string piece(size, '\0');
      for (auto& c : piece) c = static_cast<char>(seed++ * 7);
      // Odd pieces go as a head and a rest, the way framed transports write.
      size_t cut = size % 2 ? size / 3 : size;
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
      auto written = co_await writer->WriteParts(bytes.first(cut), bytes.subspan(cut));
      if (!written) co_return Fail(written.error());
      if (*written != size) co_return Fail("short write");
      sent += piece;
    }
    co_return writer->Close();
  };
  auto writing = std::async(std::launch::async, [&] { return BlockOn(workers_.Next(), write()); });
  auto exchange = [&]() -> Task<Result<std::string>> {
    auto resp = co_await transport_->RoundTrip(std::shared_ptr<Request>(std::move(*req)));
    if (!resp) co_return Fail(resp.error());
    co_return co_await ReadAll(*(*resp)->Body);
  };
  auto echoed = BlockOn(workers_.Next(), exchange());
  auto wrote = writing.get();
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Text();
  ASSERT_TRUE(echoed.has_value()) << echoed.error().Text();
  EXPECT_EQ(echoed->size(), sent.size());
  EXPECT_TRUE(*echoed == sent);
}

// Once the client has given up on the request, the writer is told so instead of waiting for a
// reader that will never come.
TEST_F(Http2Test, WritesFailOnceTheRequestIsReset) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto pipe = NewBodyPipe();
  auto req = NewRequest(ctx, "PUT", peer_->Url("/small.txt"));
  ASSERT_TRUE(req.has_value());
  (*req)->Body = std::move(pipe.Body);
  (*req)->ContentLength = -1;
  auto run = [&]() -> Task<Result<int>> {
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, RoundTripInBackground(transport_, std::shared_ptr<Request>(std::move(*req))));
    std::vector<uint8_t> piece(1024, 'x');
    if (auto first = co_await pipe.Writer->Write(piece); !first) co_return Fail(first.error());
    cancel();
    for (int i = 0; i < 100000; ++i) {
      auto written = co_await pipe.Writer->Write(piece);
      if (!written) co_return Fail(written.error());
    }
    co_return 0;
  };
  auto result = BlockOn(workers_.Next(), run());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrClosedPipe())) << result.error().Text();
}

TEST_F(Http2Test, EndingTheContextResetsOnlyThatStream) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto readThenCancel = [&]() -> Task<Result<size_t>> {
    auto req = NewRequest(ctx, "GET", peer_->Url("/big.bin"));
    auto resp = co_await transport_->RoundTrip(std::shared_ptr<Request>(std::move(*req)));
    if (!resp) co_return Fail(resp.error());
    std::vector<uint8_t> chunk(1024);
    auto n = co_await (*resp)->Body->Read(chunk);
    if (!n) co_return n;
    cancel();
    size_t total = *n;
    for (;;) {
      auto more = co_await (*resp)->Body->Read(chunk);
      if (!more) co_return Fail(more.error());
      total += *more;
      // The server cannot send more than one stream window after the reset.
      if (total > testing::kBigBodySize) co_return total;
    }
  };
  auto result = BlockOn(workers_.Next(), readThenCancel());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), context::ErrCanceled())) << result.error().Text();

  Outcome after = Run("GET", peer_->Url("/small.txt"));
  ASSERT_FALSE(after.err) << after.err->Text();
  EXPECT_EQ(after.body, testing::kSmallBody);
  EXPECT_EQ(PooledConns(*transport_), 1u);
}

TEST_F(Http2Test, IdleConnectionsCloseOnRequest) {
  ASSERT_FALSE(Run("GET", peer_->Url("/small.txt")).err);
  ASSERT_EQ(PooledConns(*transport_), 1u);
  transport_->CloseIdleConnections();
  EXPECT_EQ(PooledConns(*transport_), 0u);
  Outcome again = Run("GET", peer_->Url("/small.txt"));
  ASSERT_FALSE(again.err) << again.err->Text();
  EXPECT_EQ(PooledConns(*transport_), 1u);
}

// A stream whose peer never reads nor writes: every operation waits until Close.
class StuckConn final : public net::Conn {
 public:
  explicit StuckConn(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t>) override { return Park(); }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t>) override { return Park(); }
  Status Close() override {
    closed_->store(true);
    wake_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  net::Awaitable<Result<size_t>> Park() {
    auto wake = wake_;
    (void)co_await wake->Receive();
    co_return Fail(ErrNetClosing());
  }
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<sync::Channel<int>> wake_ = std::make_shared<sync::Channel<int>>();
};

// The body pipe read as a plain reader (the HTTP/1.1 client's way): pieces in order, then the
// end; and a write that waits for a reader fails when its writer is closed (a stream whose
// request never started must not hang its writer).
TEST(BodyPipeTest, ReadInOrderAndACloseEndsAWaitingWrite) {
  Workers workers(1);
  auto run = [&]() -> Task<Status> {
    auto executor = co_await asio::this_coro::executor;
    auto pipe = NewBodyPipe();
    auto writer = std::shared_ptr<BodyWriter>(std::move(pipe.Writer));
    Spawn(executor, [](std::shared_ptr<BodyWriter> w) -> Task<void> {
      const std::string head = "he", rest = "llo";
      (void)co_await w->WriteParts(testing::Bytes(head), testing::Bytes(rest));
      (void)co_await w->Write(testing::Bytes(std::string("!")));
      (void)w->Close();
    }(writer));
    auto text = co_await ReadAll(*pipe.Body);
    if (!text) co_return Fail(text.error());
    if (*text != "hello!") co_return Fail("read " + *text);

    auto unread = NewBodyPipe();
    auto waiting = std::shared_ptr<BodyWriter>(std::move(unread.Writer));
    auto outcome = std::make_shared<std::optional<Result<size_t>>>();
    Spawn(executor, [](std::shared_ptr<BodyWriter> w, auto out) -> Task<void> {
      out->emplace(co_await w->Write(testing::Bytes(std::string("never read"))));
    }(waiting, outcome));
    co_await asio::post(executor, asio::use_awaitable);
    if (outcome->has_value()) co_return Fail("the write returned with no reader");
    (void)waiting->Close();
    while (!outcome->has_value()) co_await asio::post(executor, asio::use_awaitable);
    if (**outcome || !Is((**outcome).error(), ErrClosedPipe())) co_return Fail("write not ended");
    co_return Status{};
  };
  auto st = BlockOn(workers.Next(), run());
  EXPECT_TRUE(st) << st.error().Text();
}

// Pool blocks written to the pipe (a relay's copy) wait in it and their writes return at once,
// up to the pipe's bound, after which the next waits for the reader (or fails once the writer is
// closed); blocks, a plain write behind them and the end come out in order, the end only after
// the blocks; and a reader that gives up drops what waits and fails later writes.
TEST(BodyPipeTest, BlocksWaitInThePipeUpToItsBound) {
  Workers workers(1);
  auto block = [](char fill, size_t size) {
    auto b = buf::IOBuffer::New(32768);
    auto room = b.Extend(size);
    std::fill(room.begin(), room.end(), static_cast<uint8_t>(fill));
    return b;
  };
  auto run = [&]() -> Task<Status> {
    auto executor = co_await asio::this_coro::executor;
    auto pipe = NewBodyPipe();
    auto writer = std::shared_ptr<BodyWriter>(std::move(pipe.Writer));
    std::string expected;
    size_t queued = 0;
    char fill = 'a';
    // Never a wait below the bound: nobody reads yet.
    while (queued < 256 * 1024) {
      if (auto st = co_await writer->WriteBuffer(block(fill, 30000)); !st) co_return st;
      expected.append(30000, fill++);
      queued += 30000;
    }
    auto last = std::make_shared<std::optional<Status>>();
    Spawn(executor, [](std::shared_ptr<BodyWriter> w, auto out, buf::IOBuffer b) -> Task<void> {
      Status st = co_await w->WriteBuffer(std::move(b));
      if (st) {
        auto n = co_await w->Write(testing::Bytes(std::string("tail")));
        if (!n) st = Fail(n.error());
      }
      (void)w->Close();
      out->emplace(std::move(st));
    }(writer, last, block(fill, 100)));
    expected.append(100, fill);
    expected += "tail";
    for (int i = 0; i < 4; ++i) co_await asio::post(executor, asio::use_awaitable);
    if (last->has_value()) co_return Fail("a write past the bound returned unread");
    auto text = co_await ReadAll(*pipe.Body);
    if (!text) co_return Fail(text.error());
    if (!last->has_value() || !**last) co_return Fail("the waiting write did not end well");
    if (*text != expected) co_return Fail("read " + std::to_string(text->size()) + " bytes");

    // A close ends a block write waiting for room; what was queued before it is still read.
    auto closed = NewBodyPipe();
    auto closing = std::shared_ptr<BodyWriter>(std::move(closed.Writer));
    for (size_t n = 0; n < 256 * 1024; n += 30000) {
      if (auto st = co_await closing->WriteBuffer(block('c', 30000)); !st) co_return st;
    }
    auto cut = std::make_shared<std::optional<Status>>();
    Spawn(executor, [](std::shared_ptr<BodyWriter> w, auto out, buf::IOBuffer b) -> Task<void> {
      out->emplace(co_await w->WriteBuffer(std::move(b)));
    }(closing, cut, block('c', 10)));
    co_await asio::post(executor, asio::use_awaitable);
    (void)closing->Close();
    while (!cut->has_value()) co_await asio::post(executor, asio::use_awaitable);
    if (**cut || !Is((**cut).error(), ErrClosedPipe())) co_return Fail("waiting write not ended");
    auto kept = co_await ReadAll(*closed.Body);
    if (!kept || kept->size() != 9 * 30000) co_return Fail("queued blocks lost at the close");

    auto dropped = NewBodyPipe();
    auto w = std::move(dropped.Writer);
    if (auto st = co_await w->WriteBuffer(block('z', 1000)); !st) co_return st;
    dropped.Body.reset();
    auto after = co_await w->WriteBuffer(block('z', 1000));
    if (after || !Is(after.error(), ErrClosedPipe())) co_return Fail("write after the reader left");
    co_return Status{};
  };
  auto st = BlockOn(workers.Next(), run());
  EXPECT_TRUE(st) << st.error().Text();
}

TEST(Http2Close, AStuckGoodbyeIsCutAfterTheGrace) {
  Workers workers(1);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto make = [&]() -> Task<Result<std::shared_ptr<Http2ClientConn>>> {
    co_return co_await Http2ClientConn::New(std::make_unique<StuckConn>(closed));
  };
  auto cc = BlockOn(workers.Next(), make());
  ASSERT_TRUE(cc.has_value()) << cc.error().Text();
  auto start = std::chrono::steady_clock::now();
  (*cc)->Close(ErrClientConnForceClosed(), 100ms);
  EXPECT_TRUE((*cc)->Closed());
  EXPECT_FALSE((*cc)->CanTakeNewRequest());
  ASSERT_TRUE(testing::WaitUntil([&] { return closed->load(); }, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(Http2Tls, OverTlsWithATestAuthorityAndOverAnyEstablishedStream) {
  testing::TempDir dir;
  testing::PemPair ca = testing::MakeCert({.commonName = "test ca", .isCA = true});
  testing::PemPair leaf = testing::MakeCert({.commonName = "peer",
                                             .dnsNames = {"localhost"},
                                             .ipAddresses = {"127.0.0.1"},
                                             .issuer = &ca});
  auto peer = testing::NghttpdPeer::Start(dir, &leaf);
  if (!peer) GTEST_SKIP() << peer.error().Text();
  Workers workers(1);

  auto settings = std::make_shared<tls::TlsSettings>();
  settings->RootCAs = tls::CertPool::New();
  settings->RootCAs->AppendCertsFromPEM(ca.cert);
  Http2TransportOptions options;
  options.TLSClientConfig = settings;
  auto transport = std::make_shared<Http2Transport>(options);
  Outcome viaTransport =
      BlockOn(workers.Next(), Fetch(transport, "GET", (*peer)->Url("/small.txt", "localhost")));
  ASSERT_FALSE(viaTransport.err) << viaTransport.err->Text();
  EXPECT_EQ(viaTransport.body, testing::kSmallBody);

  // A connection made by the caller: TLS it set up itself over a stream it dialled.
  auto direct = [&]() -> Task<Result<std::string>> {
    auto raw = co_await DirectDial(context::Background(), "tcp",
                                   "127.0.0.1:" + std::to_string((*peer)->port));
    if (!raw) co_return Fail(raw.error());
    auto h2Settings = std::make_shared<tls::TlsSettings>(*settings);
    h2Settings->ServerName = "127.0.0.1";
    h2Settings->NextProtos = {"h2"};
    auto ctx = tls::TlsContext::NewClient(h2Settings);
    if (!ctx) co_return Fail(ctx.error());
    auto secured = tls::TlsConn::Client(std::move(*raw), *ctx);
    if (!secured) co_return Fail(secured.error());
    if (auto hs = co_await (*secured)->Handshake(); !hs) co_return Fail(hs.error());
    auto cc = co_await Http2ClientConn::New(std::move(*secured));
    if (!cc) co_return Fail(cc.error());
    auto req = NewRequest(context::Background(), "GET", (*peer)->Url("/small.txt"));
    auto resp = co_await (*cc)->RoundTrip(std::shared_ptr<Request>(std::move(*req)));
    if (!resp) co_return Fail(resp.error());
    co_return co_await ReadAll(*(*resp)->Body);
  };
  auto body = BlockOn(workers.Next(), direct());
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, testing::kSmallBody);
}

}  // namespace
}  // namespace tessik::httpclient::http2_test

namespace tessik::httpclient::http2_test {
namespace {

// A peer that accepts and then stays silent: not even its settings arrive. The health check
// sends a PING after the idle time and, with no answer, declares the connection lost.
TEST(Http2HealthCheck, AnUnansweredPingLosesTheConnection) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket silent(io);
  auto outcome = [&]() -> Task<std::optional<Error>> {
    asio::ip::tcp::socket socket(io);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_await acceptor.async_accept(silent, asio::use_awaitable);
    Http2ClientConn::Options options;
    options.ReadIdleTimeout = 100ms;
    options.PingTimeout = 200ms;
    auto conn = co_await Http2ClientConn::New(net::NewTcpConn(std::move(socket)), options);
    if (!conn) co_return conn.error();
    auto req = NewRequest(context::Background(), "GET", "http://silent.test/");
    auto resp = co_await (*conn)->RoundTrip(std::shared_ptr<Request>(std::move(*req)));
    if (resp) co_return std::nullopt;
    co_return resp.error();
  };
  std::optional<Error> err;
  asio::co_spawn(io, outcome(), [&](std::exception_ptr, std::optional<Error> e) {
    err = std::move(e);
    silent.close();
  });
  io.run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrClientConnLost())) << err->Text();
}

// Runs `io` on a thread of its own; true when it ran out of work (everything it served has
// ended) within a bound far above what that takes, false when something still waits there.
bool RunsOutOfWork(boost::asio::io_context& io) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    io.run();
    done = true;
  });
  bool ended = testing::WaitUntil([&] { return done.load(); }, 30s);
  if (!ended) io.stop();
  runner.join();
  return ended;
}

// The server side likewise: a client that leaves lets the server's worker go at once, not after
// the hour its idle watcher would sleep.
TEST(Http2HealthCheck, AServerConnectionThatEndsEndsItsIdleWatcher) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto run = [&]() -> Task<void> {
    asio::ip::tcp::socket client(io);
    asio::ip::tcp::socket accepted(io);
    auto [connectFailed] = co_await client.async_connect(acceptor.local_endpoint(),
                                                         asio::as_tuple(asio::use_awaitable));
    auto [acceptFailed] =
        co_await acceptor.async_accept(accepted, asio::as_tuple(asio::use_awaitable));
    if (connectFailed || acceptFailed) co_return;
    httpserver::ServerOptions options;
    options.IdleTimeout = 1h;
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, httpserver::ServeConn(net::NewTcpConn(std::move(accepted)),
                                          httpserver::NotFoundHandler(), options));
    // The preface and an empty SETTINGS frame, then goodbye.
    const std::string hello =
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
    (void)co_await asio::async_write(client, asio::buffer(hello),
                                     asio::as_tuple(asio::use_awaitable));
    client.close();
  };
  asio::co_spawn(io, run(), asio::detached);
  bool ended = RunsOutOfWork(io);
  EXPECT_TRUE(ended) << "the idle watcher still sleeps after the connection ended";
}

// A connection closed while its watchers wait (a PING out, its answer time an hour away; the
// idle check an hour away) lets its worker go at once: nothing of it stays behind sleeping.
TEST(Http2HealthCheck, ClosingEndsTheWatchers) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io);
  // The peer reads frames until a PING arrives, then until the end.
  auto pingSeen = [&]() -> Task<bool> {
    uint8_t preface[24];
    auto [failed, got] =
        co_await asio::async_read(peer, asio::buffer(preface), asio::as_tuple(asio::use_awaitable));
    if (failed) co_return false;
    for (;;) {
      uint8_t head[9];
      auto [ec, n] =
          co_await asio::async_read(peer, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      std::vector<uint8_t> payload((size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2]);
      auto [bad, read] = co_await asio::async_read(peer, asio::buffer(payload),
                                                   asio::as_tuple(asio::use_awaitable));
      if (bad) co_return false;
      if (head[3] == 6) co_return true;
    }
  };
  bool sawPing = false;
  auto run = [&]() -> Task<void> {
    asio::ip::tcp::socket socket(io);
    auto [connectFailed] = co_await socket.async_connect(acceptor.local_endpoint(),
                                                         asio::as_tuple(asio::use_awaitable));
    auto [acceptFailed] = co_await acceptor.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (connectFailed || acceptFailed) co_return;
    Http2ClientConn::Options options;
    options.IdleTimeout = 1h;
    options.ReadIdleTimeout = 20ms;
    options.PingTimeout = 1h;
    auto conn = co_await Http2ClientConn::New(net::NewTcpConn(std::move(socket)), options);
    if (!conn) co_return;
    sawPing = co_await pingSeen();
    (*conn)->Close(ErrClientConnForceClosed());
    std::vector<uint8_t> rest(4096);
    for (;;) {
      auto [ec, n] =
          co_await peer.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    peer.close();
  };
  asio::co_spawn(io, run(), asio::detached);
  bool ended = RunsOutOfWork(io);
  EXPECT_TRUE(sawPing);
  EXPECT_TRUE(ended) << "a watcher still sleeps after the connection closed";
}

// Writes `*bytes` (which outlives the task) in writes of assorted sizes, then ends the body.
Task<void> FeedBody(std::shared_ptr<BodyWriter> writer, const std::string* bytes) {
  const size_t steps[] = {1, 9, 16384, 32768, 16385, 100000};
  for (size_t at = 0, i = 0; at < bytes->size(); ++i) {
    size_t n = std::min(steps[i % std::size(steps)], bytes->size() - at);
    auto view = std::span(reinterpret_cast<const uint8_t*>(bytes->data()) + at, n);
    if (!co_await writer->Write(view)) co_return;
    at += n;
  }
  (void)writer->Close();
}

// Our server on `conn`; `done` closes once it has ended.
Task<void> ServeThenSignal(std::unique_ptr<net::Conn> conn, httpserver::Handler handler,
                           std::shared_ptr<deadline::Signal> done) {
  co_await httpserver::ServeConn(std::move(conn), std::move(handler));
  done->Close();
}

// Our own server over a stream: one request body read in pieces of every size, small ones
// (a tunnel's frame header) followed by large ones, some right away and some only after the
// connection moved on, while another stream's body waits unread on the same connection. Both
// arrive whole and in order, and the waiting one holds nobody up.
TEST(Http2Server, BodiesReadInAnyPiecesArriveWholeWhileAnotherWaits) {
  Workers workers(1);
  auto executor = workers.Next();
  auto release = std::make_shared<sync::Wakeup>();
  httpserver::Handler handler = [release](httpserver::ResponseWriter& w,
                                          httpserver::Request& r) -> Task<void> {
    std::string got;
    // The header goes first, so that the client's exchange starts before the body is read.
    (void)co_await w.WriteHeader(200);
    if (r.Path() == "/waits") co_await release->Wait();
    const size_t sizes[] = {5, 1, 40000, 7, 16384, 3, 70000};
    std::string piece(70000, '\0');
    for (size_t i = 0;; ++i) {
      size_t size = sizes[i % std::size(sizes)];
      auto n = co_await r.Body->Read(std::span(reinterpret_cast<uint8_t*>(piece.data()), size));
      if (!n) break;
      got.append(piece, 0, *n);
      // Now and then the reader comes back only after the connection had its turn.
      if (size < 10 && i % 3 == 0) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
    (void)co_await w.Write(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
  };
  auto body = [](size_t size, uint8_t seed) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(seed++ * 13);
    return bytes;
  };
  const std::string waiting = body(300000, 3);
  const std::string read = body(3 << 20, 5);

  auto run = [&]() -> Task<Status> {
    auto [client, server] = deadline::Pipe();
    auto served = std::make_shared<deadline::Signal>();
    Spawn(executor, ServeThenSignal(std::move(server), handler, served));
    auto cc = co_await Http2ClientConn::New(std::move(client));
    if (!cc) co_return Fail(cc.error());
    // Sends `bytes` in writes of assorted sizes as the body of a request to `path`.
    auto exchange = [&](std::string path,
                        const std::string& bytes) -> Task<Result<std::unique_ptr<Response>>> {
      auto pipe = NewBodyPipe();
      auto req = NewRequest(context::Background(), "POST", "http://test" + path);
      if (!req) co_return Fail(req.error());
      (*req)->Body = std::move(pipe.Body);
      (*req)->ContentLength = -1;
      Spawn(executor, FeedBody(std::shared_ptr<BodyWriter>(std::move(pipe.Writer)), &bytes));
      co_return co_await (*cc)->RoundTrip(std::shared_ptr<Request>(std::move(*req)));
    };
    auto idle = co_await exchange("/waits", waiting);
    if (!idle) co_return Fail(idle.error());
    auto busy = co_await exchange("/reads", read);
    if (!busy) co_return Fail(busy.error());
    auto echoed = co_await ReadAll(*(*busy)->Body);
    if (!echoed) co_return Fail(echoed.error());
    EXPECT_EQ(echoed->size(), read.size());
    EXPECT_TRUE(*echoed == read);
    release->Notify();
    auto late = co_await ReadAll(*(*idle)->Body);
    if (!late) co_return Fail(late.error());
    EXPECT_EQ(late->size(), waiting.size());
    EXPECT_TRUE(*late == waiting);
    (*cc)->Close(ErrClientConnForceClosed());
    // The server ends with the connection; nothing of it outlives the test.
    (void)co_await served->Wait();
    co_return Status{};
  };
  auto st = BlockOn(executor, run());
  EXPECT_TRUE(st) << st.error().Text();
}

// A request whose last DATA frame (with END_STREAM) reaches the server at the very end of a
// read, while the handler waits with a buffer smaller than that frame: the body's end is seen
// at once, not when the client next sends something.
TEST(Http2Server, ABodyEndingAReadEndsAtOnce) {
  Workers workers(1);
  auto executor = workers.Next();
  auto reading = std::make_shared<deadline::Signal>();
  httpserver::Handler handler = [reading](httpserver::ResponseWriter& w,
                                          httpserver::Request& r) -> Task<void> {
    reading->Close();
    std::array<uint8_t, 100> piece{};
    size_t got = 0;
    for (;;) {
      auto n = co_await r.Body->Read(piece);
      if (!n) break;
      got += *n;
    }
    (void)co_await w.WriteHeader(got == 1000 ? 200 : 500);
  };
  auto run = [&]() -> Task<Result<int>> {
    auto [client, server] = deadline::Pipe();
    auto served = std::make_shared<deadline::Signal>();
    Spawn(executor, ServeThenSignal(std::move(server), handler, served));
    const auto frame = [](uint8_t type, uint8_t flags, uint8_t stream, std::string payload) {
      const size_t n = payload.size();
      std::string head = {char(n >> 16), char(n >> 8), char(n), char(type), char(flags), 0, 0, 0,
                          char(stream)};
      return head + payload;
    };
    // SETTINGS, then POST, http, "/" and ":authority: a": the request head, no body yet.
    const std::string start = std::string(httpserver::kHttp2ClientPreface) + frame(4, 0, 0, "") +
                              frame(1, 0x4, 1, std::string("\x83\x86\x84\x41\x01") + "a");
    auto bytes = [](const std::string& text) {
      return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    if (auto n = co_await client->Write(bytes(start)); !n) co_return Fail(n.error());
    (void)co_await reading->Wait();
    const std::string data = frame(0, 0x1, 1, std::string(1000, 'x'));
    if (auto n = co_await client->Write(bytes(data)); !n) co_return Fail(n.error());
    // Frames until the response's HEADERS; the client sends nothing more meanwhile.
    (void)client->SetReadDeadline(net::DeadlineAfter(5s));
    std::string in;
    std::array<uint8_t, 4096> chunk{};
    for (;;) {
      while (in.size() >= 9) {
        const size_t length = (uint8_t(in[0]) << 16) | (uint8_t(in[1]) << 8) | uint8_t(in[2]);
        if (in.size() < 9 + length) break;
        if (in[3] == 1 && in[8] == 1) {
          // ":status" 200 is static entry 8, 500 entry 14.
          const uint8_t first = uint8_t(in[9]);
          (void)client->Close();
          // The server ends with the connection; nothing of it outlives the test.
          (void)co_await served->Wait();
          co_return first == 0x88 ? 200 : first == 0x8e ? 500 : int(first);
        }
        in.erase(0, 9 + length);
      }
      auto n = co_await client->Read(chunk);
      if (!n) co_return Fail(n.error());
      in.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
  };
  auto status = BlockOn(executor, run());
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 200);
}

// Received bytes, held in read buffers or copied, come out whole and in order whatever the
// sizes; a buffer a stream holds bytes of is not handed out again until they are taken, and
// with every buffer held the reads go to the spare one.
TEST(Http2Received, HeldAndCopiedBytesComeOutInOrder) {
  h2::ReadBuffers buffers(4096);
  h2::Received received;
  std::string expected;
  std::vector<const uint8_t*> handed;
  uint8_t seed = 1;
  // Each read fills its buffer; the stream gets one short piece and one long piece of it, and
  // a piece from elsewhere (copied).
  for (int i = 0; i < 10; ++i) {
    auto buffer = buffers.Next();
    handed.push_back(buffer.data());
    for (auto& b : buffer) b = seed++;
    const size_t cuts[] = {100, 3000};
    const uint8_t* at = buffer.data();
    for (size_t n : cuts) {
      received.Add(buffers.Current(), at, n);
      expected.append(reinterpret_cast<const char*>(at), n);
      at += n;
    }
    const std::string outside(50, static_cast<char>('a' + i));
    received.Add(buffers.Current(), reinterpret_cast<const uint8_t*>(outside.data()), 50);
    expected += outside;
  }
  // Eight buffers at most; the ninth and tenth reads went to the spare one, copied.
  EXPECT_EQ(std::set<const uint8_t*>(handed.begin(), handed.end()).size(), 9u);
  EXPECT_EQ(handed[8], handed[9]);
  EXPECT_EQ(received.Size(), expected.size());
  std::string got;
  const size_t takes[] = {1, 7, 4096, 333, 9000};
  for (size_t i = 0; !received.Empty(); ++i) {
    std::vector<uint8_t> out(takes[i % std::size(takes)]);
    size_t n = received.TakeInto(out);
    got.append(reinterpret_cast<const char*>(out.data()), n);
  }
  EXPECT_TRUE(got == expected);
  // Everything taken: the first buffer is free again.
  EXPECT_EQ(buffers.Next().data(), handed[0]);
}

// Responses written in pieces of every size, framed straight from the stream's queue, arrive
// whole and in order; a write to a client that stopped reading and then reset the stream fails
// instead of waiting, and the connection serves on.
TEST(Http2Server, ResponsesWrittenInAnyPiecesArriveWhole) {
  Workers workers(1);
  auto executor = workers.Next();
  std::string sent(3 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  auto stuckFailed = std::make_shared<deadline::Signal>();
  httpserver::Handler handler = [&sent, stuckFailed](httpserver::ResponseWriter& w,
                                                     httpserver::Request& r) -> Task<void> {
    const auto* bytes = reinterpret_cast<const uint8_t*>(sent.data());
    if (r.Path() == "/stuck") {
      // Past the stream's window (4 MiB): waits for a reader that never comes.
      for (int i = 0; i < 3; ++i) {
        if (!co_await w.Write(std::span(bytes, sent.size()))) {
          stuckFailed->Close();
          break;
        }
      }
      co_return;
    }
    const size_t steps[] = {1, 9, 8191, 8192, 3, 16385, 100000, 700, 30000};
    for (size_t at = 0, i = 0; at < sent.size(); ++i) {
      size_t n = std::min(steps[i % std::size(steps)], sent.size() - at);
      // Every third piece is a pool block, as a relay writes them: it waits in the stream's
      // queue as it is, between copied ones.
      if (i % 3 == 2 && n <= 32768) {
        auto block = buf::IOBuffer::New(32768);
        block.Write(std::span(bytes + at, n));
        if (!co_await w.WriteBuffer(std::move(block))) co_return;
      } else if (!co_await w.Write(std::span(bytes + at, n))) {
        co_return;
      }
      at += n;
    }
  };
  auto run = [&]() -> Task<Status> {
    auto [client, server] = deadline::Pipe();
    auto served = std::make_shared<deadline::Signal>();
    Spawn(executor, ServeThenSignal(std::move(server), handler, served));
    auto cc = co_await Http2ClientConn::New(std::move(client));
    if (!cc) co_return Fail(cc.error());
    auto get = [&](std::string path) -> Task<Result<std::unique_ptr<Response>>> {
      auto req = NewRequest(context::Background(), "GET", "http://test" + path);
      if (!req) co_return Fail(req.error());
      co_return co_await (*cc)->RoundTrip(std::shared_ptr<Request>(std::move(*req)));
    };
    auto stuck = co_await get("/stuck");
    if (!stuck) co_return Fail(stuck.error());
    auto whole = co_await get("/pieces");
    if (!whole) co_return Fail(whole.error());
    auto got = co_await ReadAll(*(*whole)->Body);
    if (!got) co_return Fail(got.error());
    EXPECT_EQ(got->size(), sent.size());
    EXPECT_TRUE(*got == sent);
    (*stuck)->Body->Close();
    {
      using namespace boost::asio::experimental::awaitable_operators;
      auto woke =
          co_await (stuckFailed->Wait() || SleepUntil(std::chrono::steady_clock::now() + 10s));
      if (woke.index() != 0) co_return Fail("the stuck write waits on");
    }
    auto again = co_await get("/pieces");
    if (!again) co_return Fail(again.error());
    auto more = co_await ReadAll(*(*again)->Body);
    if (!more) co_return Fail(more.error());
    EXPECT_TRUE(*more == sent);
    (*cc)->Close(ErrClientConnForceClosed());
    (void)co_await served->Wait();
    co_return Status{};
  };
  auto st = BlockOn(executor, run());
  EXPECT_TRUE(st) << st.error().Text();
}

}  // namespace
}  // namespace tessik::httpclient::http2_test
