// XHTTP: the shared encoding, the padding and profiles, and our client against our server in
// every mode over HTTP/1.1 and cleartext HTTP/2 on loopback.

#include "transport/xhttp/xhttp.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "common/httpclient/h1_codec.h"
#include "common/httpserver/http3.h"
#include "common/net/socket_conn.h"
#include "testing/quic_pair.h"
#include "testing/wait.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/server.h"

namespace tessik::xhttp {
namespace {

namespace asio = boost::asio;

TEST(XhttpRange, ParsesAndRefuses) {
  struct Case {
    std::string text;
    std::optional<Range> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"100-1000", Range{100, 1000}, ""},
      {" 30 ", Range{30, 30}, ""},
      {"5-3", std::nullopt, "invalid range: 5-3"},
      {"1-2-3", std::nullopt, "invalid range: 1-2-3"},
      {"x", std::nullopt, "strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.text, "0");
    if (c.want) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  Config cfg;
  cfg.XPaddingBytes = "x";
  EXPECT_EQ(cfg.GetNormalizedXPaddingBytes().error().Text(),
            "invalid x-padding-bytes: strconv.Atoi: parsing \"x\": invalid syntax");
  cfg.ScMaxEachPostBytes = "0";
  EXPECT_EQ(cfg.GetNormalizedScMaxEachPostBytes().error().Text(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  cfg.ScMaxEachPostBytes = "0-10";
  EXPECT_TRUE(cfg.GetNormalizedScMaxEachPostBytes());
  cfg.UplinkDataPlacement = "cookie";
  EXPECT_EQ(*cfg.GetNormalizedUplinkChunkSize(), (Range{2048, 3072}));
  cfg.UplinkChunkSize = "10-20";
  EXPECT_EQ(*cfg.GetNormalizedUplinkChunkSize(), (Range{64, 64}));
  cfg.UplinkChunkSize = "100-200";
  EXPECT_EQ(*cfg.GetNormalizedUplinkChunkSize(), (Range{100, 200}));
}

TEST(XhttpEncoding, PathsPlacementsAndPayloadPieces) {
  Config cfg;
  cfg.Host = "h.test";
  cfg.Path = "a/b";
  EXPECT_EQ(cfg.NormalizedPath(), "/a/b/");
  cfg.Path = "/";
  EXPECT_EQ(cfg.NormalizedPath(), "/");

  cfg.Path = "/base";
  httpclient::Request req;
  req.URL = *httpclient::ParseUrl("https://h.test/base/");
  std::string payload(4000, 'p');
  ASSERT_TRUE(cfg.FillPacketRequest(req, "S", "3", payload));
  EXPECT_EQ(req.URL.EncodedPath, "/base/S/3");
  EXPECT_FALSE(req.Header.Has("Content-Type"));
  const std::string referer = req.Header.Get("Referer");
  EXPECT_TRUE(referer.starts_with("https://h.test/base/?x_padding=XXX")) << referer;

  Config split = cfg;
  split.SessionPlacement = "query";
  split.SeqPlacement = "header";
  httpclient::Request q;
  q.URL = *httpclient::ParseUrl("https://h.test/base/");
  ASSERT_TRUE(split.FillPacketRequest(q, "S", "3", "x"));
  EXPECT_EQ(q.URL.EncodedPath, "/base/");
  EXPECT_EQ(q.URL.RawQuery, "x_session=S");
  EXPECT_EQ(q.Header.Get("X-Seq"), "3");

  Config inHeaders = cfg;
  inHeaders.UplinkDataPlacement = "header";
  inHeaders.UplinkDataKey = "x-data";
  httpclient::Request h;
  h.URL = *httpclient::ParseUrl("https://h.test/base/");
  ASSERT_TRUE(inHeaders.FillPacketRequest(h, "S", "0", payload));
  const std::string first = h.Header.Get("X-Data-0");
  const std::string second = h.Header.Get("X-Data-1");
  EXPECT_GE(first.size(), 3072u);
  EXPECT_LE(first.size(), 4096u);
  EXPECT_EQ(first.size() + second.size(), 5334u);
  EXPECT_FALSE(h.Header.Has("X-Data-2"));

  httpclient::Request stream;
  stream.URL = *httpclient::ParseUrl("https://h.test/base/");
  stream.Body = httpclient::StringReader("");
  ASSERT_TRUE(cfg.FillStreamRequest(stream, ""));
  EXPECT_EQ(stream.Header.Get("Content-Type"), "application/grpc");
  httpclient::Request get;
  get.URL = *httpclient::ParseUrl("https://h.test/base/");
  ASSERT_TRUE(cfg.FillStreamRequest(get, "S"));
  EXPECT_FALSE(get.Header.Has("Content-Type"));
  EXPECT_EQ(get.URL.EncodedPath, "/base/S");

  httpclient::Header answer;
  cfg.WriteResponseHeader(answer, "OPTIONS", {});
  EXPECT_EQ(answer.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(answer.Get("Access-Control-Allow-Methods"), "*");
}

TEST(XhttpPadding, FillersAndJudging) {
  EXPECT_EQ(GeneratePadding("repeat-x", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("", 0), "");
  for (int n : {1, 100, 1000}) {
    const std::string t = GenerateTokenishPaddingBase62(n);
    const auto coded = static_cast<int>(HuffmanCodedLength(t));
    EXPECT_LE(std::abs(coded - n), 2) << n;
  }
  EXPECT_EQ(GenerateTokenishPaddingBase62(1).size(), 2u);
  Config cfg;
  EXPECT_TRUE(cfg.IsPaddingValid(std::string(100, 'X'), 100, 1000, ""));
  EXPECT_TRUE(cfg.IsPaddingValid(std::string(1000, 'X'), 100, 1000, ""));
  EXPECT_FALSE(cfg.IsPaddingValid(std::string(99, 'X'), 100, 1000, ""));
  EXPECT_FALSE(cfg.IsPaddingValid(std::string(1001, 'X'), 100, 1000, ""));
  EXPECT_FALSE(cfg.IsPaddingValid("", 0, 0, ""));
}

// The static Huffman lengths against the independent encoder of python3-hpack.
TEST(XhttpPadding, HuffmanLengthsMatchHpack) {
  if (std::system("/usr/bin/python3 -c 'import hpack' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-hpack is not installed";
  }
  std::vector<std::string> texts = {"", "a", "XZXZ", "0123456789abcdefXYZ", "~|{}\\"};
  for (int n : {10, 100, 777}) texts.push_back(GenerateTokenishPaddingBase62(n));
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  texts.push_back(all);
  for (const auto& t : texts) {
    std::string hex;
    for (unsigned char c : t) hex += fmt::format("{:02x}", c);
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys; from hpack.huffman import HuffmanEncoder; from "
        "hpack.huffman_constants import REQUEST_CODES, REQUEST_CODES_LENGTH; "
        "print(len(HuffmanEncoder(REQUEST_CODES, REQUEST_CODES_LENGTH).encode(bytes.fromhex(\"" +
        hex + "\"))))'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    EXPECT_EQ(HuffmanCodedLength(t), static_cast<size_t>(std::atoi(line))) << hex;
  }
}

TEST(XhttpProfiles, VersionsOnAFixedDay) {
  std::tm day{};
  day.tm_year = 2026 - 1900;
  day.tm_mon = 11;
  day.tm_mday = 14;
  day.tm_hour = 12;
  const std::time_t t = timegm(&day);
  for (double r : {0.0, 0.5, 0.999999}) {
    const BrowserVersions v = VersionsAt(t, r);
    EXPECT_GE(v.chrome, 149);
    EXPECT_LE(v.chrome, 152);
    EXPECT_GE(v.firefox, 154);
    EXPECT_LE(v.firefox, 156);
    EXPECT_GE(v.curl, "8.20.0");
    EXPECT_LE(v.curl, "8.22.0");
  }
  EXPECT_EQ(VersionsAt(t, 0.0).safari, "27.1");
  EXPECT_EQ(GetGreasedChUa(144, "chrome"),
            "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
}

TEST(XhttpProfiles, TheUserAgentPicksTheProfile) {
  httpclient::Header own;
  own.Set("User-Agent", "Mozilla/5.0 mine");
  TryDefaultHeadersWith(own);
  EXPECT_EQ(own.Get("User-Agent"), "Mozilla/5.0 mine");
  EXPECT_FALSE(own.Has("Sec-Fetch-Mode"));

  httpclient::Header fx;
  fx.Set("User-Agent", "firefox");
  fx.Set("Priority", "u=0");
  fx.Set("Sec-Fetch-Mode", "navigate");
  TryDefaultHeadersWith(fx);
  EXPECT_TRUE(fx.Get("User-Agent").find("Firefox/") != std::string::npos);
  EXPECT_EQ(fx.Get("Priority"), "u=0");
  EXPECT_EQ(fx.Get("Sec-Fetch-Mode"), "cors");

  httpclient::Header curl;
  curl.Set("User-Agent", "curl");
  TryDefaultHeadersWith(curl);
  EXPECT_TRUE(curl.Get("User-Agent").starts_with("curl/8."));
  for (const char* name : {"Sec-Fetch-Mode", "Priority", "Cache-Control", "Pragma", "Accept"}) {
    EXPECT_FALSE(curl.Has(name)) << name;
  }
  httpclient::Header none;
  TryDefaultHeadersWith(none);
  EXPECT_TRUE(none.Get("User-Agent").find("Chrome/") != std::string::npos);
  EXPECT_EQ(none.Get("Sec-CH-UA-Mobile"), "?0");

  // Over HTTP/1.1 the client hints and "DNT" go out spelled as browsers spell them.
  auto req = httpclient::NewRequest(context::Background(), "GET", "http://h.test/x");
  ASSERT_TRUE(req);
  (*req)->Header = none;
  auto head = httpclient::detail::WriteRequestHead(**req, false);
  ASSERT_TRUE(head);
  for (const char* field : {"\r\nSec-CH-UA: ", "\r\nSec-CH-UA-Mobile: ?0\r\n",
                            "\r\nSec-CH-UA-Platform: \"Windows\"\r\n", "\r\nDNT: 1\r\n"}) {
    EXPECT_NE(head->bytes.find(field), std::string::npos) << field << " in " << head->bytes;
  }
  EXPECT_EQ(head->bytes.find("Sec-Ch-"), std::string::npos) << head->bytes;
}

// An io_context on a thread of its own, with an XHTTP server on a loopback port whose streams
// are echoed back, each up to `limit` bytes; then the server ends it. (A packet-up download
// whose client left unnoticed would wait for its target, which here is the echo itself.)
class Loopback {
 public:
  explicit Loopback(const Config& server, size_t limit)
      : work_(asio::make_work_guard(io_)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    auto handler = NewServerHandler(
        server,
        [this, limit](std::unique_ptr<net::Conn> conn) -> Task<void> {
          std::vector<uint8_t> buffer(64 * 1024);
          for (size_t echoed = 0; echoed < limit;) {
            auto n = co_await conn->Read(buffer);
            if (!n) break;
            if (!co_await conn->Write(std::span(buffer.data(), *n))) break;
            echoed += *n;
          }
          (void)conn->Close();
          ++ended_;
        },
        nullptr);
    EXPECT_TRUE(handler);
    handler_ = *handler;
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Every server connection (TCP or QUIC) must end by itself once its client closed. (The client's
  // HTTP/1.1 pool keeps a sleeping idle timer per connection it parked; that is not waited for.)
  ~Loopback() {
    asio::post(io_, [this] {
      acceptor_.close();
      if (h3_) (void)h3_->Close();
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (serving_ > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(serving_.load(), 0) << "server connections are still open";
    // Closed QUIC connections drain a little longer; sleeping timers may stay.
    work_.reset();
    const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(h3_ ? 3 : 0);
    while (!io_.stopped() && std::chrono::steady_clock::now() < drained) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Serves HTTP/3 with the same handler on a UDP port of its own; the port.
  uint16_t StartH3() {
    return Run([this]() -> Task<uint16_t> {
      auto listener = quic::Listener::Listen(io_.get_executor(), testing::LoopbackUdp(io_),
                                             testing::QuicServerTls({"h3"}), quic::Config{});
      if (!listener) co_return 0;
      h3_ = std::move(*listener);
      Spawn(io_.get_executor(), [this]() -> Task<void> {
        for (;;) {
          auto conn = co_await h3_->Accept();
          if (!conn) co_return;
          ++serving_;
          Spawn(io_.get_executor(), [this, c = std::move(*conn)]() -> Task<void> {
            co_await httpserver::ServeHttp3(c, handler_);
            --serving_;
          });
        }
      });
      co_return h3_->Addr().Port();
    }());
  }
  asio::io_context& Io() { return io_; }
  // Streams the connection handler has finished with.
  int Ended() const { return ended_.load(); }
  // TCP connections accepted.
  int Accepted() const { return accepted_.load(); }

  template <typename T>
  T Run(Task<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return future.get();
  }

 private:
  Task<void> Accept() {
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      auto [ec] = co_await acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++serving_;
      ++accepted_;
      Spawn(io_.get_executor(),
            [this, conn = net::NewTcpConn(std::move(socket))]() mutable -> Task<void> {
              co_await xhttp::ServeConn(std::move(conn), handler_);
              --serving_;
            });
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_;
  httpserver::Handler handler_;
  std::shared_ptr<quic::Listener> h3_;
  std::atomic<int> serving_{0};
  std::atomic<int> ended_{0};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

struct ModeCase {
  std::string mode;
  std::string alpn;
};

// Our client of `loop`'s server in `c`'s mode and carrier.
Result<std::shared_ptr<Client>> ClientOf(Loopback& loop, const Config& serverCfg, const ModeCase& c,
                                         std::optional<ReuseConfig> reuse = std::nullopt) {
  auto cfg = std::make_shared<Config>(serverCfg);
  cfg->Reuse = std::move(reuse);
  cfg->Host = "127.0.0.1";
  cfg->Mode = c.mode;
  const bool h3 = c.alpn == "h3";
  const uint16_t port = h3 ? loop.StartH3() : loop.Port();
  if (port == 0) return Fail(Error::New("no server port"));
  if (h3) cfg->Host = "quic.test";
  auto* io = &loop.Io();
  auto maker = [port, io, alpn = c.alpn] {
    DialRawFunc dial = [port](context::ContextPtr) -> Task<Result<std::unique_ptr<net::Conn>>> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Fail(Error::New(ec.message()));
      co_return net::NewTcpConn(std::move(socket));
    };
    WrapTLSFunc plain = [](context::ContextPtr, std::unique_ptr<net::Conn> raw,
                           bool) -> Task<Result<std::unique_ptr<net::Conn>>> {
      co_return std::move(raw);
    };
    DialQUICFunc quicDial = [port, io](context::ContextPtr, quic::Config config) {
      return quic::Dial(testing::LoopbackUdp(*io), net::Addr::Udp(net::IpAddr::V4Loopback(), port),
                        testing::QuicClientTls({"h3"}, "quic.test"), std::move(config));
    };
    return NewTransport(dial, plain, quicDial, {alpn}, {});
  };
  return Client::New(cfg, maker, nullptr, false);
}

class XhttpModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(XhttpModes, EchoesBytesExactly) {
  Config serverCfg;
  serverCfg.Path = "/x";
  constexpr size_t kBytes = 3'000'000;
  Loopback loop(serverCfg, kBytes);
  auto client = ClientOf(loop, serverCfg, GetParam());
  ASSERT_TRUE(client) << client.error().Text();
  std::string sent(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) sent[i] = static_cast<char>((i * 131) >> 3);
  auto got = loop.Run([&]() -> Task<Result<std::string>> {
    auto conn = co_await (*client)->Dial();
    if (!conn) co_return Fail(conn.error());
    std::shared_ptr<net::Conn> shared = std::move(*conn);
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, [shared, &sent]() -> Task<void> {
      // One write of all of it: packet-up cuts it into posts of the limit.
      (void)co_await shared->Write(
          std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
    });
    std::string received;
    std::vector<uint8_t> buffer(64 * 1024);
    while (received.size() < kBytes) {
      auto n = co_await shared->Read(buffer);
      if (!n) co_return Fail(n.error());
      received.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    (void)shared->Close();
    co_return received;
  }());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == sent);
  (void)(*client)->Close();
}

INSTANTIATE_TEST_SUITE_P(
    All, XhttpModes,
    ::testing::Values(ModeCase{"stream-one", "h2"}, ModeCase{"stream-up", "h2"},
                      ModeCase{"packet-up", "h2"}, ModeCase{"stream-one", "http/1.1"},
                      ModeCase{"stream-up", "http/1.1"}, ModeCase{"packet-up", "http/1.1"},
                      ModeCase{"stream-one", "h3"}, ModeCase{"stream-up", "h3"},
                      ModeCase{"packet-up", "h3"}),
    [](const auto& info) {
      std::string name = info.param.mode + "_" + info.param.alpn;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// Writes "hello" and reads the echo back.
Task<Status> EchoHello(net::Conn& conn) {
  const std::string hello = "hello";
  if (auto n = co_await conn.Write(
          std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      !n) {
    co_return Fail(n.error());
  }
  std::vector<uint8_t> buffer(64);
  for (size_t got = 0; got < hello.size();) {
    auto n = co_await conn.Read(std::span(buffer).subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Status{};
}

// A packet-up stream whose client leaves ends on the server although its target never speaks
// again: the download's end ends the session (posts alone cannot tell), also while the client
// keeps the HTTP connection for other streams ("reuse-settings").
TEST(XhttpServer, PacketUpEndsWhenItsClientLeaves) {
  for (const char* alpn : {"http/1.1", "h2", "h3"}) {
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(std::string(alpn) + (reuse ? ", reused" : ""));
      Config serverCfg;
      serverCfg.Path = "/x";
      Loopback loop(serverCfg, SIZE_MAX);
      auto client = ClientOf(loop, serverCfg, {"packet-up", alpn},
                             reuse ? std::optional<ReuseConfig>(ReuseConfig{}) : std::nullopt);
      ASSERT_TRUE(client) << client.error().Text();
      auto echoed = loop.Run([&]() -> Task<Status> {
        auto conn = co_await (*client)->Dial();
        if (!conn) co_return Fail(conn.error());
        if (auto st = co_await EchoHello(**conn); !st) co_return Fail(st.error());
        (void)(*conn)->Close();
        co_return Status{};
      }());
      ASSERT_TRUE(echoed) << echoed.error().Text();
      EXPECT_TRUE(testing::WaitUntil([&] { return loop.Ended() == 1; }, std::chrono::seconds(5)))
          << "the server's stream outlived its client";
      (void)(*client)->Close();
    }
  }
}

// With "reuse-settings" the streams of one client travel over one HTTP connection; without,
// each stream has its own.
TEST(XhttpClient, ReuseSettingsShareTheHttpConnection) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse" : "no reuse");
    Config serverCfg;
    serverCfg.Path = "/x";
    Loopback loop(serverCfg, 5);
    auto client = ClientOf(loop, serverCfg, {"stream-one", "h2"},
                           reuse ? std::optional<ReuseConfig>(ReuseConfig{}) : std::nullopt);
    ASSERT_TRUE(client) << client.error().Text();
    auto st = loop.Run([&]() -> Task<Status> {
      std::vector<std::unique_ptr<net::Conn>> conns;
      for (int i = 0; i < 3; ++i) {
        auto conn = co_await (*client)->Dial();
        if (!conn) co_return Fail(conn.error());
        if (auto st = co_await EchoHello(**conn); !st) co_return Fail(st.error());
        conns.push_back(std::move(*conn));
      }
      for (auto& conn : conns) (void)conn->Close();
      co_return Status{};
    }());
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(loop.Accepted(), reuse ? 1 : 3);
    (void)(*client)->Close();
  }
}

// A deadline ends the whole connection when it passes, a read waiting on a mute download
// included; a past one ends it at once; the zero time set before it passes keeps it open.
TEST(XhttpClient, ADeadlineClosesTheConnection) {
  using std::chrono::milliseconds;
  enum class Arm { kSoon, kPast, kSoonThenCleared };
  for (const ModeCase& mode : {ModeCase{"stream-one", "h2"}, ModeCase{"stream-up", "http/1.1"},
                               ModeCase{"packet-up", "h2"}}) {
    for (Arm arm : {Arm::kSoon, Arm::kPast, Arm::kSoonThenCleared}) {
      SCOPED_TRACE(mode.mode + " over " + mode.alpn + ", case " +
                   std::to_string(static_cast<int>(arm)));
      Config serverCfg;
      serverCfg.Path = "/x";
      Loopback loop(serverCfg, SIZE_MAX);
      auto client = ClientOf(loop, serverCfg, mode);
      ASSERT_TRUE(client) << client.error().Text();
      bool rescued = false;
      auto st = loop.Run([&]() -> Task<Status> {
        auto dialled = co_await (*client)->Dial();
        if (!dialled) co_return Fail(dialled.error());
        std::shared_ptr<net::Conn> conn = std::move(*dialled);
        if (auto st = co_await EchoHello(*conn); !st) co_return Fail(st.error());
        const auto now = std::chrono::steady_clock::now();
        (void)conn->SetDeadline(arm == Arm::kPast ? now - milliseconds(1)
                                                  : now + milliseconds(100));
        if (arm == Arm::kSoonThenCleared) {
          (void)conn->SetDeadline(net::kNoDeadline);
          asio::steady_timer pause(co_await asio::this_coro::executor, milliseconds(400));
          co_await pause.async_wait(asio::use_awaitable);
          co_return co_await EchoHello(*conn);
        }
        // Without the deadline's close nothing would end this read: the server echoes only.
        asio::steady_timer watchdog(co_await asio::this_coro::executor, std::chrono::seconds(10));
        watchdog.async_wait([&rescued, conn](const boost::system::error_code& ec) {
          if (ec) return;
          rescued = true;
          (void)conn->Close();
        });
        std::vector<uint8_t> buffer(64);
        auto n = co_await conn->Read(buffer);
        watchdog.cancel();
        if (n) co_return Fail(Error::New("a read succeeded after the deadline"));
        const std::string more = "more";
        if (auto w = co_await conn->Write(
                std::span(reinterpret_cast<const uint8_t*>(more.data()), more.size()));
            w) {
          co_return Fail(Error::New("a write succeeded after the deadline"));
        }
        (void)conn->Close();
        co_return Status{};
      }());
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_FALSE(rescued) << "the deadline did not close the connection";
      (void)(*client)->Close();
    }
  }
}

// Reuse with a separate download needs a maker for the download's transports.
TEST(XhttpClient, ReuseWithADownloadNeedsItsMaker) {
  auto cfg = std::make_shared<Config>();
  cfg->Mode = "stream-up";
  cfg->Reuse = ReuseConfig{};
  cfg->DownloadConfig = std::make_shared<Config>();
  auto maker = [] { return std::shared_ptr<httpclient::RoundTripper>(); };
  auto client = Client::New(cfg, maker, nullptr, false);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "xhttp: download manager requires download transport maker");
  EXPECT_TRUE(Client::New(cfg, maker, maker, false));
}

// curl's view of one exchange: the status, then the body.
std::string Curl(const std::string& args) {
  const std::string cmd = "curl -s -m 10 -o - -w '|%{http_code}' " + args + " 2>/dev/null";
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The server's answers to curl over HTTP/1.1 and cleartext HTTP/2: refusals with their status
// and text, posts read in sequence order whatever order they came in, and the session cap.
TEST(XhttpServer, AnswersCurl) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is missing";
  Config cfg;
  cfg.Path = "/x";
  cfg.ScMaxEachPostBytes = "1000";
  Loopback loop(cfg, 3);
  const std::string base = fmt::format("http://127.0.0.1:{}/x/", loop.Port());
  const std::string pad = "-H 'Referer: https://h/x/?x_padding=" + std::string(100, 'X') + "' ";
  // Bodies of one byte above the post limit and of the limit itself.
  const std::string big = ::testing::TempDir() + "xhttp_post_1001";
  const std::string most = ::testing::TempDir() + "xhttp_post_1000";
  for (auto [path, size] : {std::pair{big, 1001}, {most, 1000}}) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(std::string(static_cast<size_t>(size), 'p').data(), 1, static_cast<size_t>(size), f);
    fclose(f);
  }
  for (const char* version : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(version);
    const std::string v = std::string(version) + " ";
    struct Case {
      std::string args;
      std::string want;
    } cases[] = {
        {"-X OPTIONS " + base, "|200"},
        {"-X POST --data-binary x " + base + "s1/0", "invalid xpadding\n|400"},
        {pad + "-X POST --data-binary @" + big + " " + base + "s1/0", "body too large\n|413"},
        {pad + "-X POST --data-binary @" + most + " " + base + "s1/0", "|200"},
        {pad + "-X POST --data-binary x " + base + "s1/z", "invalid xhttp seq\n|400"},
        {pad + base, "404 page not found\n|404"},
        {pad + "-X POST --data-binary x http://127.0.0.1:" + std::to_string(loop.Port()) +
             "/elsewhere/s1/0",
         "404 page not found\n|404"},
    };
    for (const auto& c : cases) EXPECT_EQ(Curl(v + c.args), c.want) << c.args;
    const std::string session = std::string_view(version) == "--http1.1" ? "o1" : "o2";
    for (auto [seq, byte] : {std::pair{2, 'c'}, {0, 'a'}, {1, 'b'}}) {
      EXPECT_EQ(Curl(v + pad + "-X POST --data-binary " + std::string(1, byte) + " " + base +
                     session + "/" + std::to_string(seq)),
                "|200");
    }
    EXPECT_EQ(Curl(v + pad + base + session), "abc|200");
  }
  // 1,024 sessions at most: the next new one is refused, in one run of curl's URL ranges.
  const std::string statuses =
      Curl("--http1.1 " + pad + "-X POST -d '' '" + base + "cap[0001-1025]/0'");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), '|'), 1025);
  EXPECT_NE(statuses.find("too many xhttp sessions\n|429"), std::string::npos);
}

}  // namespace
}  // namespace tessik::xhttp
