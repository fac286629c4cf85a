#include "transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/base64/base64.h"
#include "common/net/io.h"
#include "common/net/relay.h"
#include "common/net/websocket.h"
#include "log/log.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"
#include "transport/vmess/websocket_internal.h"

namespace tessik::vmess {
namespace {

using testing::FakeConn;
using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A frame as a server sends it (unmasked) or a client (masked with `key`).
std::string Frame(uint8_t first, const std::string& payload, bool masked = false,
                  uint32_t key = 0x11223344) {
  uint8_t head[14];
  size_t n = WriteFrameHeader(head, first & 0x0F, payload.size(), masked, key);
  head[0] = first;
  std::string out(reinterpret_cast<char*>(head), n);
  std::string body = payload;
  if (masked) net::MaskWebSocket(key, {reinterpret_cast<uint8_t*>(body.data()), body.size()});
  return out + body;
}

// Decodes the frames a client wrote: (opcode, unmasked payload) each.
std::vector<std::pair<uint8_t, std::string>> ClientFrames(std::string_view wire) {
  std::vector<std::pair<uint8_t, std::string>> out;
  while (wire.size() >= 2) {
    uint8_t op = static_cast<uint8_t>(wire[0]) & 0x0F;
    uint64_t len = static_cast<uint8_t>(wire[1]) & 0x7F;
    bool masked = (static_cast<uint8_t>(wire[1]) & 0x80) != 0;
    size_t at = 2;
    if (len >= 126) {
      size_t size = len == 126 ? 2 : 8;
      len = 0;
      for (size_t i = 0; i < size; ++i) len = len << 8 | static_cast<uint8_t>(wire[at + i]);
      at += size;
    }
    uint32_t key = 0;
    if (masked) {
      for (int i = 0; i < 4; ++i) key |= uint32_t(static_cast<uint8_t>(wire[at + i])) << (8 * i);
      at += 4;
    }
    std::string body(wire.substr(at, len));
    if (masked) net::MaskWebSocket(key, {reinterpret_cast<uint8_t*>(body.data()), body.size()});
    out.emplace_back(op, body);
    wire.remove_prefix(at + len);
  }
  return out;
}

TEST(WebsocketFrame, HeaderSizes) {
  EXPECT_EQ(FrameHeaderSize(125, false), 2u);
  EXPECT_EQ(FrameHeaderSize(125, true), 6u);
  EXPECT_EQ(FrameHeaderSize(126, false), 4u);
  EXPECT_EQ(FrameHeaderSize(65535, true), 8u);
  EXPECT_EQ(FrameHeaderSize(65536, false), 10u);
  EXPECT_EQ(FrameHeaderSize(65536, true), 14u);
  uint8_t head[14];
  EXPECT_EQ(WriteFrameHeader(head, 2, 126, true, 0x04030201), 8u);
  EXPECT_EQ(Bytes(head, head + 8), (Bytes{0x82, 0xFE, 0, 126, 1, 2, 3, 4}));
}

TEST(WebsocketConn, ClientReadsFragmentsAnswersPingsAndEndsOnClose) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  raw->Push(Frame(0x01, "hel"));            // text, not final
  raw->Push(Frame(0x89, "are you there"));  // ping inside the message
  raw->Push(Frame(0x00, "lo "));            // continuation
  raw->Push(Frame(0x80, "world"));          // final continuation
  raw->Push(Frame(0x84, "x"));              // neither text nor binary bits: skipped
  raw->Push(Frame(0x8A, "pong"));           // unsolicited pong: ignored
  raw->Push(Frame(0x82, ""));               // empty binary: nothing to deliver
  raw->Push(Frame(0x82, "!"));
  raw->Push(Frame(0x88, std::string("\x03\xe8", 2)));
  auto conn = NewWebsocketConn(std::move(fake), Role::kClient);
  testing::RunTask(io, [&]() -> Task<void> {
    std::string got;
    uint8_t buffer[4];
    for (;;) {
      auto n = co_await conn->Read(buffer);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().Text();
        EXPECT_EQ(n.error().Text(), "websocket closed: 1000");
        break;
      }
      got.append(reinterpret_cast<char*>(buffer), *n);
    }
    EXPECT_EQ(got, "hello world!");
  }());
  auto frames = ClientFrames(raw->written);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (std::pair<uint8_t, std::string>{0xA, "are you there"}));
  EXPECT_EQ(frames[1], (std::pair<uint8_t, std::string>{0x8, "\x03\xe8"}));
}

TEST(WebsocketConn, WritesOneMaskedBinaryFramePerWriteAndFramesBuffersInPlace) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = NewWebsocketConn(std::move(fake), Role::kClient);
  std::string big(70000, 'b');
  testing::RunTask(io, [&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await conn->Write(View("hello")));
    CO_ASSERT_TRUE(co_await conn->Write(View(big)));
    auto buffer = buf::NewSize(14 + 300);
    buffer.Resize(14, 14);
    buffer.WriteString(std::string(300, 'q'));
    CO_ASSERT_TRUE(co_await conn->WriteBuffer(std::move(buffer)));
  }());
  EXPECT_EQ(static_cast<uint8_t>(raw->written[0]), 0x82);
  EXPECT_EQ(static_cast<uint8_t>(raw->written[1]), 0x85);
  auto frames = ClientFrames(raw->written);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].second, "hello");
  EXPECT_EQ(frames[1].second, big);
  EXPECT_EQ(frames[2].second, std::string(300, 'q'));

  // The server role does not mask.
  auto plain = std::make_unique<FakeConn>();
  auto* plainRaw = plain.get();
  auto server = NewWebsocketConn(std::move(plain), Role::kServer);
  testing::RunTask(io, [&]() -> Task<void> { (void)co_await server->Write(View("hi")); }());
  EXPECT_EQ(plainRaw->written, std::string("\x82\x02hi", 4));
}

TEST(WebsocketConn, ServerUnmasksAcrossPieces) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  std::string frame = Frame(0x82, "abcdefghij", true);
  // Arrives in pieces that cut the mask phase.
  for (size_t at = 0; at < frame.size(); at += 3) fake->Push(frame.substr(at, 3));
  auto conn = NewWebsocketConn(std::move(fake), Role::kServer);
  testing::RunTask(io, [&]() -> Task<void> {
    std::string got;
    uint8_t buffer[3];
    while (got.size() < 10) {
      auto n = co_await conn->Read(buffer);
      CO_ASSERT_TRUE(n);
      got.append(reinterpret_cast<char*>(buffer), *n);
    }
    EXPECT_EQ(got, "abcdefghij");
  }());
}

// Small frames come several to a read of the connection; after a large frame the next header
// is read alone and its large payload straight into the caller's buffer.
TEST(WebsocketConn, HeadersAreReadAheadAndLargePayloadsDirectly) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  std::string small;
  for (int i = 0; i < 50; ++i)
    small += Frame(0x82, std::string(20, static_cast<char>('a' + i % 26)));
  std::string first(100000, 'x'), second(100000, 'y');
  for (size_t i = 0; i < first.size(); i += 7) first[i] = second[i] = static_cast<char>(i);
  raw->Push(small + Frame(0x82, first) + Frame(0x82, second) + Frame(0x89, "ping"));
  raw->Push(std::string("\x82", 1));  // a header cut short by the end
  raw->Push(ErrEOF());
  auto conn = NewWebsocketConn(std::move(fake), Role::kClient);
  testing::RunTask(io, [&]() -> Task<void> {
    std::vector<uint8_t> buffer(200000);
    auto readText = [&](size_t want) -> Task<Result<std::string>> {
      std::string got;
      while (got.size() < want) {
        auto n = co_await conn->Read(buffer);
        if (!n) co_return Fail(n.error());
        got.append(reinterpret_cast<char*>(buffer.data()), *n);
      }
      co_return got;
    };
    auto smallBack = co_await readText(50 * 20);
    CO_ASSERT_TRUE(smallBack);
    EXPECT_LE(raw->reads, 2);
    auto firstBack = co_await readText(first.size());
    CO_ASSERT_TRUE(firstBack);
    EXPECT_TRUE(*firstBack == first);
    const int before = raw->reads;
    auto n = co_await conn->Read(buffer);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, second.size());
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(buffer.data()), *n) == second);
    EXPECT_EQ(raw->reads - before, 2);       // its header, then its payload
    auto end = co_await conn->Read(buffer);  // answers the ping, then meets the cut header
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), net::ErrUnexpectedEOF())) << end.error().Text();
  }());
  auto frames = ClientFrames(raw->written);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (std::pair<uint8_t, std::string>{0xA, "ping"}));
}

TEST(WebsocketConn, LongControlFrameEndsTheRead) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  fake->Push(std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'));
  auto conn = NewWebsocketConn(std::move(fake), Role::kClient);
  auto r = testing::RunTask(io, [&]() -> Task<Result<size_t>> {
    uint8_t b[16];
    co_return co_await conn->Read(b);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "websocket error: control frame payload too long");
}

const std::string kAccept101 =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n";

struct Dialed {
  Result<std::unique_ptr<net::Conn>> conn = Fail(Error::New("not dialled"));
  FakeConn* raw = nullptr;
};

// Runs the client over a scripted stream that answers with `reply` (and later `after`), then
// `body` on the result.
template <typename Body>
void Dial(const WebsocketConfig& config, const std::string& reply, Body body,
          const std::string& after = "", bool endAfter = false) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  if (!reply.empty()) fake->Push(reply + after);
  if (endAfter) fake->Push(ErrEOF());
  testing::RunTask(io, [&]() -> Task<void> {
    Dialed d;
    d.raw = raw;
    d.conn = co_await StreamWebsocketConn(context::Background(), std::move(fake), config);
    co_await body(d);
  }());
}

std::string RequestHead(const std::string& written) {
  return written.substr(0, written.find("\r\n\r\n") + 4);
}

TEST(WebsocketClient, RequestLineHostAndKey) {
  WebsocketConfig config;
  config.Host = "2001:db8::1";
  config.Port = "443";
  config.Path = "ws";
  config.Headers.Add("X-Extra", "1");
  Dial(config, kAccept101, [](Dialed& d) -> Task<void> {
    CO_ASSERT_TRUE(d.conn);
    std::string head = RequestHead(d.raw->written);
    EXPECT_TRUE(head.starts_with("GET /ws HTTP/1.1\r\nHost: 2001:db8::1\r\n")) << head;
    EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nX-Extra: 1\r\n"), std::string::npos);
    size_t key = head.find("\r\nSec-Websocket-Key: ");
    CO_ASSERT_TRUE(key != std::string::npos);
    EXPECT_EQ(head.find("\r\n", key + 2) - (key + 21), 24u);
    co_return;
  });
  // A Host header replaces the request's host.
  WebsocketConfig fronted = config;
  fronted.Headers.Add("Host", "front.test");
  Dial(fronted, kAccept101, [](Dialed& d) -> Task<void> {
    CO_ASSERT_TRUE(d.conn);
    EXPECT_TRUE(
        RequestHead(d.raw->written).starts_with("GET /ws HTTP/1.1\r\nHost: front.test\r\n"));
    EXPECT_EQ(RequestHead(d.raw->written).find("Host: 2001"), std::string::npos);
    co_return;
  });
}

TEST(WebsocketClient, RejectedReplies) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "unexpected status: 200 OK"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "unexpected status: 403 Forbidden"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\n"
       "Upgrade: websocket\r\n\r\n",
       "unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n",
       "unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 101 Swi", "unexpected EOF"},
  };
  WebsocketConfig config;
  config.Host = "a.test";
  config.Port = "80";
  config.Path = "/";
  for (const auto& c : cases) {
    Dial(
        config, c.reply,
        [&](Dialed& d) -> Task<void> {
          CO_ASSERT_FALSE(d.conn);
          EXPECT_EQ(d.conn.error().Text(), c.error);
          co_return;
        },
        "", true);
  }
}

TEST(WebsocketClient, AcceptIsCheckedOnlyAtDebugLevel) {
  WebsocketConfig config;
  config.Host = "a.test";
  config.Port = "80";
  auto before = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  Dial(config, kAccept101, [](Dialed& d) -> Task<void> {
    CO_ASSERT_FALSE(d.conn);
    EXPECT_EQ(d.conn.error().Text(), "unexpected Sec-Websocket-Accept");
    co_return;
  });
  log::SetLevel(before);
}

TEST(WebsocketClient, EarlyDataInTheProtocolHeaderThenFrames) {
  WebsocketConfig config;
  config.Host = "a.test";
  config.Port = "80";
  config.Path = "/ws?ed=10&b=2&a=1";
  std::string first = "0123456789abcdefghijklmno";  // 25 bytes
  for (int dial = 0; dial < 2; ++dial) {
    Dial(config, kAccept101, [&](Dialed& d) -> Task<void> {
      CO_ASSERT_TRUE(d.conn);
      auto* early = net::FindCapability<net::EarlyConn>(d.conn->get());
      CO_ASSERT_TRUE(early != nullptr);
      EXPECT_TRUE(early->NeedHandshake());
      EXPECT_TRUE(d.raw->written.empty());
      CO_ASSERT_TRUE(co_await (*d.conn)->Write(View(first)));
      EXPECT_FALSE(net::NeedHandshake(d.conn->get()));
      std::string head = RequestHead(d.raw->written);
      EXPECT_TRUE(head.starts_with("GET /ws?a=1&b=2 HTTP/1.1\r\n")) << head;
      std::string encoded = base64::Encode(View(first.substr(0, 10)), base64::RawURLEncoding);
      EXPECT_NE(head.find("\r\nSec-Websocket-Protocol: " + encoded + "\r\n"), std::string::npos)
          << head;
      auto frames = ClientFrames(d.raw->written.substr(head.size()));
      CO_ASSERT_TRUE(frames.size() == 1);
      EXPECT_EQ(frames[0].second, first.substr(10));
    });
  }
  // Appended to the path when no header is named, and a short write goes whole.
  WebsocketConfig inPath;
  inPath.Host = "a.test";
  inPath.Port = "80";
  inPath.Path = "/ws";
  inPath.MaxEarlyData = 10;
  Dial(inPath, kAccept101, [&](Dialed& d) -> Task<void> {
    CO_ASSERT_TRUE(d.conn);
    CO_ASSERT_TRUE(co_await (*d.conn)->Write(View("abcd")));
    std::string head = RequestHead(d.raw->written);
    EXPECT_TRUE(head.starts_with("GET /wsYWJjZA HTTP/1.1\r\n")) << head;
    EXPECT_EQ(d.raw->written.size(), head.size());
  });
  // A value that is no number leaves the path alone.
  WebsocketConfig noNumber;
  noNumber.Host = "a.test";
  noNumber.Port = "80";
  noNumber.Path = "/ws?ed=abc";
  Dial(noNumber, kAccept101, [&](Dialed& d) -> Task<void> {
    CO_ASSERT_TRUE(d.conn);
    EXPECT_TRUE(d.raw->written.starts_with("GET /ws?ed=abc HTTP/1.1\r\n"));
    co_return;
  });
}

TEST(WebsocketClient, EarlyReadWaitsForTheFirstWriteAndCloseReleasesIt) {
  WebsocketConfig config;
  config.Host = "a.test";
  config.Port = "80";
  config.MaxEarlyData = 8;
  Dial(
      config, kAccept101,
      [&](Dialed& d) -> Task<void> {
        CO_ASSERT_TRUE(d.conn);
        auto& conn = **d.conn;
        auto executor = co_await asio::this_coro::executor;
        std::optional<Result<size_t>> read;
        std::string got(5, '\0');
        Spawn(executor, [&]() -> Task<void> {
          read = co_await conn.Read({reinterpret_cast<uint8_t*>(got.data()), got.size()});
        });
        co_await testing::Sleep(std::chrono::milliseconds(1));
        EXPECT_FALSE(read.has_value());
        CO_ASSERT_TRUE(co_await conn.Write(View("hi")));
        co_await testing::Until([&] { return read.has_value(); });
        CO_ASSERT_TRUE(read && *read);
        EXPECT_EQ(got.substr(0, **read), "reply");
      },
      Frame(0x82, "reply"));

  Dial(config, kAccept101, [&](Dialed& d) -> Task<void> {
    CO_ASSERT_TRUE(d.conn);
    auto& conn = **d.conn;
    auto executor = co_await asio::this_coro::executor;
    std::optional<Result<size_t>> read;
    uint8_t b[4];
    Spawn(executor, [&]() -> Task<void> { read = co_await conn.Read(b); });
    co_await testing::Sleep(std::chrono::milliseconds(1));
    (void)conn.Close();
    co_await testing::Until([&] { return read.has_value(); });
    CO_ASSERT_TRUE(read.has_value());
    CO_ASSERT_FALSE(*read);
    EXPECT_TRUE(Is(read->error(), ErrClosedPipe()));
  });
}

TEST(WebsocketClient, HttpUpgradeModeAndFastOpen) {
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n"
      "Upgrade: websocket\r\n\r\n";
  WebsocketConfig config;
  config.Host = "a.test";
  config.Port = "80";
  config.Path = "/up";
  config.V2rayHttpUpgrade = true;
  Dial(
      config, reply,
      [&](Dialed& d) -> Task<void> {
        CO_ASSERT_TRUE(d.conn);
        EXPECT_EQ(d.raw->written.find("Sec-Websocket-Key"), std::string::npos);
        CO_ASSERT_TRUE(co_await (*d.conn)->Write(View("raw")));
        EXPECT_TRUE(d.raw->written.ends_with("\r\n\r\nraw"));
        uint8_t b[8];
        auto n = co_await (*d.conn)->Read(b);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "echo");
      },
      "echo");

  WebsocketConfig fast = config;
  fast.V2rayHttpUpgradeFastOpen = true;
  // Fast open returns before any reply; a bad reply fails the first read.
  Dial(fast, "", [&](Dialed& d) -> Task<void> {
    CO_ASSERT_TRUE(d.conn);
    CO_ASSERT_TRUE(co_await (*d.conn)->Write(View("early")));
    EXPECT_TRUE(d.raw->written.ends_with("\r\n\r\nearly"));
    d.raw->Push(std::string("HTTP/1.1 404 Not Found\r\n\r\n"));
    uint8_t b[8];
    auto n = co_await (*d.conn)->Read(b);
    CO_ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), "unexpected status: 404 Not Found");
  });
}

TEST(WebsocketFuzz, FrameAndReplyReadersEndCleanly) {
  const std::set<std::string> texts = {"websocket error: control frame payload too long"};
  std::string frames = Frame(0x01, "abc") + Frame(0x89, "ping") + Frame(0x80, "def") +
                       Frame(0x82, std::string(300, 'x')) + Frame(0x88, "\x03\xe8");
  int failed = testing::FuzzDecoder(
      Bytes(frames.begin(), frames.end()), 41, 500, texts, [](net::Conn& c) -> Task<Status> {
        auto ws = NewWebsocketConn(std::make_unique<testing::BorrowedConn>(c), Role::kClient);
        uint8_t b[64];
        for (;;) {
          auto n = co_await ws->Read(b);
          if (!n) co_return Fail(n.error());
        }
      });
  EXPECT_GT(failed, 0);

  WebsocketConfig config;
  config.Host = "a.test";
  config.Port = "80";
  const std::set<std::string> replyTexts = {"unexpected status: *", "net/http: *"};
  testing::FuzzDecoder(View(kAccept101), 42, 500, replyTexts, [&](net::Conn& c) -> Task<Status> {
    auto ws = co_await StreamWebsocketConn(context::Background(),
                                           std::make_unique<testing::BorrowedConn>(c), config);
    if (!ws) co_return Fail(ws.error());
    co_return Status{};
  });
}

}  // namespace
}  // namespace tessik::vmess
