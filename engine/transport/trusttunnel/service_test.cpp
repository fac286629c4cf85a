// The trust-tunnel service over HTTP/2 with prior knowledge: Debian's nghttp for the answers to
// requests that open no tunnel, our HTTP/2 client for the tunnels themselves.

#include "transport/trusttunnel/service.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/httpclient/body_pipe.h"
#include "common/httpclient/http2.h"
#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "testing/shadowsocks_peers.h"
#include "testing/wait.h"
#include "transport/trusttunnel/protocol.h"

namespace tessik::trusttunnel {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Exactly `n` bytes of `body`.
Task<Result<std::string>> ReadN(httpclient::Body& body, size_t n) {
  std::string out(n, '\0');
  size_t at = 0;
  while (at < n) {
    auto got = co_await body.Read(std::span(reinterpret_cast<uint8_t*>(out.data()) + at, n - at));
    if (!got) co_return Fail(got.error());
    at += *got;
  }
  co_return out;
}

// What is left of `body` up to its end (or its error's text after "!").
Task<std::string> ReadToEnd(httpclient::Body& body) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto got = co_await body.Read(buf);
    if (!got) {
      if (!Is(got.error(), ErrEOF())) out += "!" + got.error().Text();
      co_return out;
    }
    out.append(buf.begin(), buf.begin() + *got);
  }
}

Task<void> Serve(std::shared_ptr<Service> service, std::unique_ptr<net::Conn> conn) {
  co_await service->ServeConn(std::move(conn));
}

Task<void> AcceptLoop(std::shared_ptr<net::TcpListener> listener,
                      std::shared_ptr<Service> service) {
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    Spawn(co_await asio::this_coro::executor, Serve(service, std::move(*conn)));
  }
}

// A service on a loopback port whose handlers echo streams and answer each datagram with
// "re:" and its payload, from the port after the one it was sent to.
class TrustTunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = Workers::Default().Next();
    auto seen = seen_;
    service_ = std::make_shared<Service>(
        [seen](std::unique_ptr<net::Conn> conn, Metadata meta) -> Task<void> {
          seen->Add(seen->streams, meta);
          std::vector<uint8_t> buf(16384);
          for (;;) {
            auto n = co_await conn->Read(buf);
            if (!n) break;
            if (!co_await conn->Write(std::span(buf).first(*n))) break;
          }
        },
        [seen, timed = timedRead_](std::unique_ptr<net::PacketConn> pc,
                                   Metadata meta) -> Task<void> {
          seen->Add(seen->packets, meta);
          std::vector<uint8_t> buf(2048);
          if (timed->load()) {
            // The first record, then a read that only a deadline ends.
            (void)co_await pc->ReadFrom(buf);
            (void)pc->SetReadDeadline(std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(200));
            auto r = co_await pc->ReadFrom(buf);
            seen->TimedOut(!r && r.error().IsTimeout());
            co_return;
          }
          for (;;) {
            auto r = co_await pc->ReadFrom(buf);
            if (!r) break;
            const std::string reply = "re:" + std::string(buf.begin(), buf.begin() + r->n);
            auto from = net::Addr::Udp(r->from.Ip(), static_cast<uint16_t>(r->from.Port() + 1));
            if (!co_await pc->WriteTo(AsBytes(reply), from)) break;
          }
        });
    service_->UpdateUsers({{"alice", "s3cret:x"}});
    auto listener =
        net::TcpListener::Listen(worker_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::shared_ptr<net::TcpListener>(std::move(*listener));
    port_ = listener_->Addr().Port();
    Spawn(worker_, AcceptLoop(listener_, service_));
  }
  void TearDown() override {
    if (!listener_) return;
    BlockOn(worker_, [](std::shared_ptr<net::TcpListener> l) -> Task<void> {
      (void)l->Close();
      co_return;
    }(listener_));
  }

  static std::string Auth() { return BasicAuthValue("alice", "s3cret:x"); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // An HTTP/2 connection to the service with prior knowledge.
  Task<Result<std::shared_ptr<httpclient::Http2ClientConn>>> OpenHttp2() const {
    auto tcp = co_await testing::DialTcp(port_);
    if (!tcp) co_return Fail(tcp.error());
    co_return co_await httpclient::Http2ClientConn::New(std::move(*tcp));
  }

  // A CONNECT on `h2` for `authority` whose body is the read end of `pipe`.
  static Task<Result<std::unique_ptr<httpclient::Response>>> Connect(
      httpclient::Http2ClientConn& h2, std::string authority, std::string auth,
      std::unique_ptr<httpclient::Reader> body) {
    auto req = std::make_shared<httpclient::Request>();
    req->Method = "CONNECT";
    req->URL.Scheme = "https";
    req->URL.Host = "server.test:443";
    req->Host = authority;
    req->Header.Set("User-Agent", TcpUserAgent());
    req->Header.Set("Proxy-Authorization", auth);
    req->Body = std::move(body);
    req->ContentLength = -1;
    co_return co_await h2.RoundTrip(req);
  }

  // What the handlers saw, written on the worker and read by the test's thread.
  struct Seen {
    std::mutex mu;
    std::vector<Metadata> streams, packets;
    void Add(std::vector<Metadata>& to, Metadata m) {
      std::lock_guard lock(mu);
      to.push_back(std::move(m));
    }
    std::vector<Metadata> Streams() {
      std::lock_guard lock(mu);
      return streams;
    }
    std::vector<Metadata> Packets() {
      std::lock_guard lock(mu);
      return packets;
    }
    std::optional<bool> timedOut;
    void TimedOut(bool v) {
      std::lock_guard lock(mu);
      timedOut = v;
    }
    std::optional<bool> DeadlineResult() {
      std::lock_guard lock(mu);
      return timedOut;
    }
  };
  asio::any_io_executor worker_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  // Set by a test: the packet handler reads under a deadline instead of answering.
  std::shared_ptr<std::atomic<bool>> timedRead_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Service> service_;
  std::shared_ptr<net::TcpListener> listener_;
  uint16_t port_ = 0;
};

// Credentials are checked before the method: 407 without them or with a wrong password, 405 for
// a GET with valid ones, each with its error line and no credentials in it.
TEST_F(TrustTunnelServiceTest, NghttpWithPriorKnowledge) {
  auto nghttp = testing::FindProgram("nghttp");
  if (!nghttp) GTEST_SKIP() << "nghttp missing";
  testing::LogCapture logs;
  struct Case {
    std::vector<std::string> headers;
    std::string status, line;
  } cases[] = {
      {{}, ":status: 407", "authorization failed"},
      {{"proxy-authorization: " + BasicAuthValue("alice", "wrong")},
       ":status: 407",
       "authorization failed"},
      {{"proxy-authorization: " + BasicAuthValue("alice", "s3cret:x")},
       ":status: 405",
       "unexpected HTTP method GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.line);
    const int before = logs.Count(c.line);
    std::vector<std::string> argv = {*nghttp, "-v", "-n"};
    for (const auto& h : c.headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back(Url());
    auto ran = testing::RunBounded(argv, "", 20s);
    EXPECT_TRUE(testing::ExitedWith(ran, 0)) << ran.out;
    EXPECT_NE(ran.out.find(c.status), std::string::npos) << ran.out;
    EXPECT_TRUE(testing::WaitUntil([&] { return logs.Count(c.line) > before; }, 10s))
        << logs.Text();
  }
  EXPECT_TRUE(logs.Contains("process connection from 127.0.0.1:"));
  EXPECT_FALSE(logs.Contains("s3cret"));
  EXPECT_FALSE(logs.Contains(BasicAuthValue("alice", "s3cret:x").substr(6)));
}

TEST_F(TrustTunnelServiceTest, TunnelsOverHttp2) {
  const std::string auth = Auth();
  auto done = BlockOn(worker_, [&]() -> Task<Status> {
    auto h2 = co_await OpenHttp2();
    if (!h2) co_return Fail(h2.error());

    // A TCP destination: the bytes come back through the handler.
    auto pipe = httpclient::NewBodyPipe();
    auto resp = co_await Connect(**h2, "example.com:80", auth, std::move(pipe.Body));
    if (!resp) co_return Fail(resp.error());
    EXPECT_EQ((*resp)->StatusCode, 200);
    if (!co_await pipe.Writer->Write(AsBytes("hello"))) co_return Fail("write failed");
    auto echoed = co_await ReadN(*(*resp)->Body, 5);
    if (!echoed) co_return Fail(echoed.error());
    EXPECT_EQ(*echoed, "hello");
    (void)pipe.Writer->Close();
    EXPECT_EQ(co_await ReadToEnd(*(*resp)->Body), "");

    // Datagrams: the first record's destination names the tunnel; replies come back as
    // server records from the address the handler chose.
    auto udp = httpclient::NewBodyPipe();
    auto uresp = co_await Connect(**h2, std::string(kUdpHost), auth, std::move(udp.Body));
    if (!uresp) co_return Fail(uresp.error());
    EXPECT_EQ((*uresp)->StatusCode, 200);
    const auto dns = net::Addr::Udp(net::IpAddr::V4(192, 0, 2, 1), 53);
    for (std::string q : {"q1", "q22"}) {
      auto record = ClientRecord(AsBytes(q), dns);
      if (!record) co_return Fail(record.error());
      if (!co_await udp.Writer->Write(*record)) co_return Fail("record write failed");
      auto head = co_await ReadN(*(*uresp)->Body, kServerHeaderSize);
      if (!head) co_return Fail(head.error());
      EXPECT_EQ(static_cast<uint8_t>((*head)[3]), 36 + 3 + q.size());
      EXPECT_EQ(head->substr(4, 18),
                std::string(12, '\0') + std::string("\xc0\x00\x02\x01\x00\x36", 6));
      auto payload = co_await ReadN(*(*uresp)->Body, 3 + q.size());
      if (!payload) co_return Fail(payload.error());
      EXPECT_EQ(*payload, "re:" + q);
    }
    (void)udp.Writer->Close();

    // Answers that open no tunnel.
    struct Case {
      std::string authority, auth;
      int status;
    } cases[] = {
        {std::string(kHealthCheckHost), auth, 200},
        {std::string(kIcmpHost), auth, 501},
        {"example.com:80", BasicAuthValue("alice", "s3cret"), 407},
        {"example.com:80", BasicAuthValue("bob", "s3cret:x"), 407},
    };
    for (const auto& c : cases) {
      auto r = co_await Connect(**h2, c.authority, c.auth, httpclient::NewBodyPipe().Body);
      if (!r) co_return Fail(r.error());
      EXPECT_EQ((*r)->StatusCode, c.status) << c.authority;
      EXPECT_EQ(co_await ReadToEnd(*(*r)->Body), "") << c.authority;
    }
    (*h2)->Close(ErrNetClosing());
    co_return Status{};
  }());
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_TRUE(testing::WaitUntil([&] { return seen_->Packets().size() == 1; }, 10s));
  const auto streams = seen_->Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].user, "alice");
  EXPECT_EQ(streams[0].destination.String(), "example.com:80");
  EXPECT_EQ(streams[0].source.Ip(), net::IpAddr::V4Loopback());
  EXPECT_EQ(seen_->Packets()[0].destination.String(), "192.0.2.1:53");
}

// A read deadline on a "_udp2" tunnel's packet connection ends a read that no record answers,
// as it does on a stream tunnel (a UDP flow's idle time-out relies on it).
TEST_F(TrustTunnelServiceTest, PacketTunnelReadsHonourDeadlines) {
  timedRead_->store(true);
  auto done = BlockOn(worker_, [&]() -> Task<Status> {
    auto h2 = co_await OpenHttp2();
    if (!h2) co_return Fail(h2.error());
    auto udp = httpclient::NewBodyPipe();
    auto resp = co_await Connect(**h2, std::string(kUdpHost), Auth(), std::move(udp.Body));
    if (!resp) co_return Fail(resp.error());
    EXPECT_EQ((*resp)->StatusCode, 200);
    auto record = ClientRecord(AsBytes("q"), net::Addr::Udp(net::IpAddr::V4(192, 0, 2, 1), 53));
    if (!record) co_return Fail(record.error());
    if (!co_await udp.Writer->Write(*record)) co_return Fail("record write failed");
    // The tunnel stays open while the handler waits.
    for (int i = 0; i < 200 && !seen_->DeadlineResult(); ++i) {
      (void)co_await SleepFor(std::chrono::milliseconds(50));
    }
    (void)udp.Writer->Close();
    (*h2)->Close(ErrNetClosing());
    co_return Status{};
  }());
  ASSERT_TRUE(done) << done.error().Text();
  auto result = seen_->DeadlineResult();
  ASSERT_TRUE(result.has_value()) << "the read under a deadline did not end";
  EXPECT_TRUE(*result) << "the read ended without a time-out";
}

// A "_udp2" tunnel whose first record is broken is ended after its 200, with an error line
// that names the client; "_UDP2" is no pseudo-host.
TEST_F(TrustTunnelServiceTest, BrokenFirstRecord) {
  testing::LogCapture logs;
  const std::string auth = Auth();
  auto done = BlockOn(worker_, [&]() -> Task<Status> {
    auto h2 = co_await OpenHttp2();
    if (!h2) co_return Fail(h2.error());
    auto udp = httpclient::NewBodyPipe();
    auto resp = co_await Connect(**h2, std::string(kUdpHost), auth, std::move(udp.Body));
    if (!resp) co_return Fail(resp.error());
    EXPECT_EQ((*resp)->StatusCode, 200);
    const std::string broken = std::string("\0\0\0\x10", 4) + std::string(36, '\0') + "\x07velmora";
    if (!co_await udp.Writer->Write(AsBytes(broken))) co_return Fail("write failed");
    EXPECT_EQ(co_await ReadToEnd(*(*resp)->Body), "");

    auto upper = httpclient::NewBodyPipe();
    auto r = co_await Connect(**h2, "_UDP2", auth, std::move(upper.Body));
    if (!r) co_return Fail(r.error());
    EXPECT_EQ((*r)->StatusCode, 200);
    (*h2)->Close(ErrNetClosing());
    co_return Status{};
  }());
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(
      testing::WaitUntil([&] { return logs.Contains("read first packet of 127.0.0.1:"); }, 10s))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("invalid udp length: 16"));
  EXPECT_TRUE(seen_->Packets().empty());
  ASSERT_TRUE(testing::WaitUntil([&] { return seen_->Streams().size() == 1; }, 10s));
  EXPECT_EQ(seen_->Streams()[0].destination.Fqdn(), "_UDP2");
}

}  // namespace
}  // namespace tessik::trusttunnel
