// The Sudoku handshake on both ends of an in-memory pipe: the address codec, the settings'
// checks, KIP framing, every table type and downlink form carrying data both ways, several
// tables, and what a failed server handshake hands back for a fallback.

#include "transport/sudoku/handshake.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <set>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "common/net/read_waiter.h"
#include "common/net/socket_conn.h"
#include "common/net/stream_wrappers.h"
#include "testing/netbuf_test_util.h"
#include "testing/run_task.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/protocol.h"

namespace tessik::sudoku {
namespace {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Runs both coroutines on one private context until both are done.
void RunBoth(Task<void> a, Task<void> b) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(a), boost::asio::detached);
  boost::asio::co_spawn(io, std::move(b), boost::asio::detached);
  io.run();
}

ProtocolConfig MakeConfig(const std::string& key, const std::string& aead, const std::string& type,
                          bool pure, std::vector<std::string> patterns = {}, bool server = false) {
  ProtocolConfig c;
  c.Key = key;
  c.AEADMethod = aead;
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.EnablePureDownlink = pure;
  c.HandshakeTimeoutSeconds = 5;
  c.HTTPMaskMode = "legacy";
  c.ServerAddress = "example.test:443";
  c.TargetAddress = "target.test:80";
  auto normal = NormalizeTableType(type).value();
  auto tables = server
                    ? NewServerTablesWithCustomPatterns(ServerAEADSeed(key), normal, "", patterns)
                    : NewTablesWithCustomPatterns(ClientAEADSeed(key), normal, "", patterns);
  EXPECT_TRUE(tables) << tables.error().Text();
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = *tables;
  }
  return c;
}

TEST(SudokuAddress, EncodesAndDecodes) {
  struct Case {
    std::string in;
    std::string hex;   // empty: an error is expected
    std::string back;  // what decoding gives
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:80", "01010203040050", "1.2.3.4:80"},
      {"[::ffff:1.2.3.4]:80", "01010203040050", "1.2.3.4:80"},
      {"[fe80::1%eth0]:443", "04fe80000000000000000000000000000101bb", "[fe80::1]:443"},
      {"example.test:8080",
       "030c6578616d706c652e74657374"
       "1f90",
       "example.test:8080"},
      {"host%zone:1",
       "0304686f7374"
       "0001",
       "host:1"},
      {"a:65536", "", ""},
      {"noport", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto enc = EncodeAddress(c.in);
    if (c.hex.empty()) {
      EXPECT_FALSE(enc);
      continue;
    }
    ASSERT_TRUE(enc) << enc.error().Text();
    std::string hex;
    for (uint8_t b : *enc) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.hex);
    EXPECT_EQ(DecodeAddressBytes(*enc).value(), c.back);
  }
  EXPECT_TRUE(EncodeAddress(std::string(255, 'a') + ":1"));
  EXPECT_EQ(EncodeAddress(std::string(256, 'a') + ":1").error().Text(), "domain too long");
  EXPECT_EQ(DecodeAddressBytes(Bytes{3, 0, 0, 80}).value(), ":80");
  EXPECT_EQ(DecodeAddressBytes(Bytes{2, 0}).error().Text(), "unknown address type: 2");
  EXPECT_TRUE(Is(DecodeAddressBytes(Bytes{1, 1, 2}).error(), net::ErrUnexpectedEOF()));
}

TEST(SudokuConfig, ValidateNamesTheFirstFault) {
  const ProtocolConfig good = MakeConfig("k", "chacha20-poly1305", "prefer_entropy", true);
  EXPECT_TRUE(good.ValidateClient());
  struct Case {
    std::function<void(ProtocolConfig&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](ProtocolConfig& c) { c.Table.reset(); }, "table cannot be nil (or provide tables)"},
      {[](ProtocolConfig& c) {
         c.Tables = {c.Table, nullptr};
       },
       "tables[1] cannot be nil"},
      {[](ProtocolConfig& c) { c.Key.clear(); }, "key cannot be empty"},
      {[](ProtocolConfig& c) { c.AEADMethod = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](ProtocolConfig& c) { c.PaddingMin = -1; },
       "padding-min must be between 0 and 100, got -1"},
      {[](ProtocolConfig& c) { c.PaddingMax = 101; },
       "padding-max must be between 0 and 100, got 101"},
      {[](ProtocolConfig& c) { c.PaddingMin = 40; },
       "padding-max (30) must be >= padding-min (40)"},
      {[](ProtocolConfig& c) {
         c.AEADMethod = "none";
         c.EnablePureDownlink = false;
       },
       "bandwidth optimized downlink requires AEAD"},
      {[](ProtocolConfig& c) { c.HandshakeTimeoutSeconds = -1; },
       "handshake-timeout must be >= 0, got -1"},
      {[](ProtocolConfig& c) { c.HTTPMaskMode = "http"; },
       "invalid http-mask-mode: http, must be one of: legacy, stream, poll, auto, ws"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a/b"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a.b"; },
       "invalid http-mask-path-root: contains invalid character '.'"},
      {[](ProtocolConfig& c) {
         c.DisableHTTPMask = true;
         c.HTTPMaskMultiplex = "yes";
       },
       "invalid http-mask-multiplex: yes, must be one of: off, auto, on"},
      {[](ProtocolConfig& c) { c.TargetAddress.clear(); }, "target address cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ProtocolConfig cfg = good;
    c.change(cfg);
    auto st = cfg.ValidateClient();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
  }
  ProtocolConfig ok = good;
  ok.HTTPMaskMode = " WS ";
  ok.HTTPMaskPathRoot = "/api/";
  ok.AEADMethod = "none";
  EXPECT_TRUE(ok.Validate());
  EXPECT_EQ(NormalizeTableType("ASCII").value(), "prefer_ascii");
  EXPECT_EQ(NormalizeTableType("x").error().Text(),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
            "up_entropy_down_ascii");
}

TEST(SudokuConfig, ServerTablesAndSeeds) {
  const std::vector<std::string> two = {"xpxvvpvv", "vxpvxvvp"};
  EXPECT_EQ(NewServerTablesWithCustomPatterns("k", "prefer_entropy", "", two)->size(), 3u);
  EXPECT_EQ(NewServerTablesWithCustomPatterns("k", "prefer_ascii", "", two)->size(), 2u);
  const ProtocolConfig one = MakeConfig("k", "none", "prefer_ascii", true);
  auto picked = pickClientTable(&one).value();
  EXPECT_FALSE(picked.sendHint);

  // A private key on the client and its public key on the server give one seed.
  const std::string priv(64, '0');
  std::string privOne = priv;
  privOne[1] = '1';  // the scalar 1: its point is the base point
  const std::string pub = ClientAEADSeed(privOne);
  EXPECT_EQ(pub, "5866666666666666666666666666666666666666666666666666666666666666");
  EXPECT_EQ(ServerAEADSeed(pub), pub);
  EXPECT_EQ(ServerAEADSeed("  plain text "), "plain text");
  EXPECT_EQ(ClientAEADSeed(""), "");
  // 64 bytes in hex: the split form, its two scalars added.
  std::string split = privOne + privOne;
  EXPECT_EQ(ClientAEADSeed(split), ClientAEADSeed(std::string("02") + std::string(62, '0')));
}

TEST(SudokuKIP, FramingAndHellos) {
  auto [a, b] = deadline::Pipe();
  std::shared_ptr<net::Conn> w = std::move(a), r = std::move(b);
  const Bytes big(65535, 7);
  RunBoth(
      [w, &big]() -> Task<void> {
        EXPECT_TRUE(co_await WriteKIPMessage(w.get(), 16, big));
        auto tooBig = co_await WriteKIPMessage(w.get(), 16, Bytes(65536));
        EXPECT_EQ(tooBig.error().Text(), "kip protocol error: payload too large: 65536");
        EXPECT_TRUE(Is(tooBig.error(), errKIPProtocol()));
        EXPECT_TRUE(co_await WriteKIPMessage(w.get(), 17, {}));
        (void)co_await w->Write(View(std::string_view("kiq\x01\x00\x00", 6)));
      }(),
      [r, &big]() -> Task<void> {
        auto m = co_await ReadKIPMessage(r.get());
        EXPECT_TRUE(m && m->Type == 16 && m->Payload == big);
        m = co_await ReadKIPMessage(r.get());
        EXPECT_TRUE(m && m->Type == 17 && m->Payload.empty());
        m = co_await ReadKIPMessage(r.get());
        EXPECT_EQ(m.error().Text(), "kip protocol error: bad magic");
      }());

  KIPClientHello h;
  h.Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  h.Features = kipFeatures;
  EXPECT_EQ(h.EncodePayload().size(), 68u);
  h.HasTableHint = true;
  h.TableHint = 0xA1B2C3D4;
  Bytes p = h.EncodePayload();
  ASSERT_EQ(p.size(), 72u);
  auto d = DecodeKIPClientHelloPayload(p).value();
  EXPECT_TRUE(d.HasTableHint);
  EXPECT_EQ(d.TableHint, 0xA1B2C3D4u);
  EXPECT_EQ(d.Timestamp, h.Timestamp);
  EXPECT_FALSE(DecodeKIPClientHelloPayload(std::span(p).first(71))->HasTableHint);
  EXPECT_EQ(DecodeKIPClientHelloPayload(std::span(p).first(67)).error().Text(),
            "kip protocol error: client hello too short");
  EXPECT_EQ(DecodeKIPServerHelloPayload(Bytes(53)).error().Text(),
            "kip protocol error: server hello bad len: 53");
  const X25519Key key = generateX25519().value();
  EXPECT_FALSE(x25519SharedSecret(&key, Bytes(32, 0)));
}

TEST(SudokuKIP, ReplayWindowPerUser) {
  nonceSet set;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  std::array<uint8_t, 16> n{1};
  EXPECT_TRUE(set.allow(t0, kipReplayWindow, n));
  EXPECT_FALSE(set.allow(t0 + std::chrono::seconds(59), kipReplayWindow, n));
  EXPECT_TRUE(set.allow(t0 + std::chrono::seconds(61), kipReplayWindow, n));
  // The nonce's first expiry passing again does not forget its second sighting.
  EXPECT_TRUE(set.allow(t0 + std::chrono::seconds(62), kipReplayWindow, {2}));
  EXPECT_FALSE(set.allow(t0 + std::chrono::seconds(63), kipReplayWindow, n));
  EXPECT_TRUE(set.allow(t0 + std::chrono::seconds(122), kipReplayWindow, n));
  handshakeReplayProtector p;
  EXPECT_TRUE(p.allow("a", t0, n));
  EXPECT_FALSE(p.allow("a", t0, n));
  EXPECT_TRUE(p.allow("b", t0, n));
  // Beyond the capacity, an arbitrary entry gives way.
  nonceSet full(4);
  for (uint8_t i = 0; i < 6; ++i) {
    std::array<uint8_t, 16> k{i};
    EXPECT_TRUE(full.allow(t0, kipReplayWindow, k));
  }
  EXPECT_LE(full.size(), 5u);
}

// One client and one server over a pipe; the client sends the target and then data, the
// server echoes it reversed in direction.
struct Exchange {
  std::string clientErr;
  ServerHandshakeResult server;
  std::string target;
  Bytes echoed;
};

// The client's end: handshake, a keep-alive, the session message, `payload` in random write
// sizes and its echo read back. `client` and `out` outlive the task.
Task<void> ClientSide(std::unique_ptr<net::Conn> conn, const ProtocolConfig* client,
                      const Bytes* payload, Exchange* out) {
  auto rc = co_await ClientHandshake(std::move(conn), client);
  if (!rc) {
    out->clientErr = rc.error().Text();
    co_return;
  }
  auto addr = EncodeAddress(client->TargetAddress).value();
  (void)co_await WriteKIPMessage(rc->get(), KIPTypeKeepAlive, {});
  (void)co_await WriteKIPMessage(rc->get(), KIPTypeOpenTCP, addr);
  std::mt19937 rng(7);
  for (size_t off = 0; off < payload->size();) {
    size_t n = std::min<size_t>(payload->size() - off, 1 + rng() % 20000);
    if (!co_await (*rc)->Write(std::span(*payload).subspan(off, n))) break;
    off += n;
  }
  out->echoed.resize(payload->size());
  auto st = co_await net::ReadFull(**rc, out->echoed);
  if (!st) out->clientErr = st.error().Text();
  (void)(*rc)->Close();
}

// The server's end: handshake, session message, and the payload echoed.
Task<void> ServerSide(std::unique_ptr<net::Conn> conn, const ProtocolConfig* server, size_t size,
                      Exchange* out) {
  out->server = co_await ServerHandshake(std::move(conn), server);
  if (!out->server.ok()) {
    if (out->server.conn) (void)out->server.conn->Close();
    co_return;
  }
  auto session = co_await ReadServerSession(out->server.conn.get(), &out->server.meta);
  if (!session) co_return;
  out->target = session->Target;
  Bytes got(size);
  if (!co_await net::ReadFull(*out->server.conn, got)) co_return;
  (void)co_await out->server.conn->Write(got);
}

Exchange RunExchange(const ProtocolConfig& client, const ProtocolConfig& server,
                     const Bytes& payload) {
  auto [a, b] = deadline::Pipe();
  Exchange out;
  RunBoth(ClientSide(std::move(a), &client, &payload, &out),
          ServerSide(std::move(b), &server, payload.size(), &out));
  return out;
}

TEST(SudokuHandshake, EveryTableTypeAndDownlinkCarriesData) {
  Bytes payload(100000);
  std::mt19937 rng(1);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  for (std::string aead : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
    for (std::string type :
         {"prefer_ascii", "prefer_entropy", "up_ascii_down_entropy", "up_entropy_down_ascii"}) {
      for (bool pure : {true, false}) {
        if (aead == "none" && !pure) continue;
        SCOPED_TRACE(aead + " " + type + (pure ? " pure" : " packed"));
        auto client = MakeConfig("shared key", aead, type, pure);
        auto server = MakeConfig("shared key", aead, type, pure, {}, true);
        auto ex = RunExchange(client, server, payload);
        ASSERT_TRUE(ex.server.ok()) << ex.server.err->Text();
        EXPECT_EQ(ex.clientErr, "");
        EXPECT_EQ(ex.target, "target.test:80");
        EXPECT_EQ(ex.server.meta.UserHash, userHashHex(kipUserHashFromKey("shared key")));
        EXPECT_TRUE(ex.echoed == payload);
      }
    }
  }
}

// The server's end as the listener hands it over: the client's first bytes already read into a
// buffered reader in front of the socket.
Task<void> ServerSideAdmitted(std::unique_ptr<net::TcpConn> socket, const ProtocolConfig* server,
                              size_t size, Exchange* out) {
  if (!co_await socket->WaitReadable()) co_return;
  std::array<uint8_t, 7> first{};
  auto n = socket->ReadNow(first);
  if (!n || *n == 0) co_return;
  auto conn = net::BufferedConn::New(std::move(socket));
  (void)static_cast<net::BufferedConn*>(conn.get())->AppendData(std::span(first).first(*n));
  co_await ServerSide(std::move(conn), server, size, out);
}

// Over real sockets the codecs read and write the socket beneath directly once nothing between
// holds bytes: the listener's buffered first bytes and the probe's leftovers still come first,
// and megabytes both ways (past what the sockets buffer, so writes are taken in part and reads
// find nothing yet) arrive whole and in order.
TEST(SudokuHandshake, BulkOverSocketsBehindBufferedBytes) {
  Bytes payload(3 << 20);
  std::mt19937 rng(3);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  for (auto [aead, pure] : {std::pair{"chacha20-poly1305", true}, {"aes-128-gcm", false}}) {
    SCOPED_TRACE(std::string(aead) + (pure ? " pure" : " packed"));
    auto client = MakeConfig("shared key", aead, "prefer_entropy", pure);
    auto server = MakeConfig("shared key", aead, "prefer_entropy", pure, {}, true);
    boost::asio::io_context io;
    auto [a, b] = testing::TcpConnPair(io);
    Exchange out;
    boost::asio::co_spawn(io, ClientSide(std::move(a), &client, &payload, &out),
                          boost::asio::detached);
    boost::asio::co_spawn(io, ServerSideAdmitted(std::move(b), &server, payload.size(), &out),
                          boost::asio::detached);
    io.run();
    ASSERT_TRUE(out.server.ok()) << (out.server.err ? out.server.err->Text() : "no handshake");
    EXPECT_EQ(out.clientErr, "");
    EXPECT_EQ(out.target, "target.test:80");
    EXPECT_TRUE(out.echoed == payload);
  }
}

void RunEnds(boost::asio::io_context& io, Task<void> client, Task<void> server) {
  boost::asio::co_spawn(io, std::move(client), boost::asio::detached);
  boost::asio::co_spawn(io, std::move(server), boost::asio::detached);
  io.run();
}

// Runs `body(client, server, io, clientSocket, serverSocket)` for each downlink form (pure with
// chacha20-poly1305, packed with aes-128-gcm) over a real socket pair.
template <typename Body>
void OverBothDownlinks(const std::string& key, Body body) {
  for (auto [aead, pure] : {std::pair{"chacha20-poly1305", true}, {"aes-128-gcm", false}}) {
    SCOPED_TRACE(std::string(aead) + (pure ? " pure" : " packed"));
    auto client = MakeConfig(key, aead, "prefer_entropy", pure);
    auto server = MakeConfig(key, aead, "prefer_entropy", pure, {}, true);
    boost::asio::io_context io;
    auto [a, b] = testing::TcpConnPair(io);
    body(client, server, io, std::move(a), std::move(b));
  }
}

// A copy from a session waits for the socket while the session holds nothing (and so holds no
// chunk of its own while idle), and reads at once while a record's bytes are still held: the
// bytes of writes each made once the reader waits, and of one read in small parts, come whole.
TEST(SudokuHandshake, IdleWaitOnlyWhileNothingIsHeld) {
  OverBothDownlinks("idle key", [](ProtocolConfig& client, ProtocolConfig& server,
                                   boost::asio::io_context& io, auto a, auto b) {
    const Bytes paused(3000, 0x4C), whole(1000, 0x57);
    std::string clientErr = "not run", serverErr = "not run";
    Bytes got, rest;
    int idleWaits = 0;
    bool heldWait = true;
    auto clientSide = [&](std::unique_ptr<net::Conn> conn) -> Task<void> {
      auto rc = co_await ClientHandshake(std::move(conn), &client);
      if (!rc) co_return (void)(clientErr = rc.error().Text());
      auto addr = EncodeAddress(client.TargetAddress).value();
      (void)co_await WriteKIPMessage(rc->get(), KIPTypeOpenTCP, addr);
      // Each part only once the server asks: it is then waiting with nothing held.
      Bytes ask(1);
      for (size_t off = 0; off < paused.size(); off += 1000) {
        if (!co_await net::ReadFull(**rc, ask)) co_return;
        if (!co_await (*rc)->Write(std::span(paused).subspan(off, 1000))) co_return;
      }
      if (!co_await (*rc)->Write(whole)) co_return;
      Bytes done(1);
      (void)co_await net::ReadFull(**rc, done);
      clientErr.clear();
    };
    auto serverSide = [&](std::unique_ptr<net::TcpConn> socket) -> Task<void> {
      auto hs = co_await ServerHandshake(std::move(socket), &server);
      if (!hs.ok()) co_return (void)(serverErr = "handshake");
      if (!co_await ReadServerSession(hs.conn.get(), &hs.meta)) co_return;
      auto* waiter = net::FindCapability<net::StreamReadWaiter>(hs.conn.get());
      if (waiter == nullptr) co_return (void)(serverErr = "no read waiter");
      waiter->InitializeReadWaiter({});
      while (got.size() < paused.size()) {
        if (got.size() % 1000 == 0 && !co_await hs.conn->Write(Bytes(1, 1))) co_return;
        if (auto idle = waiter->WaitIdle()) {
          ++idleWaits;
          if (!co_await std::move(*idle)) co_return;
        }
        auto chunk = co_await waiter->WaitReadBuffer();
        if (!chunk) co_return (void)(serverErr = chunk.error().Text());
        got.insert(got.end(), chunk->Bytes().begin(), chunk->Bytes().end());
      }
      // Part of one record read: the rest is held, and no wait may stand before it.
      Bytes part(10);
      if (!co_await net::ReadFull(*hs.conn, part)) co_return;
      rest = part;
      heldWait = waiter->WaitIdle().has_value();
      while (rest.size() < whole.size()) {
        auto chunk = co_await waiter->WaitReadBuffer();
        if (!chunk) co_return (void)(serverErr = chunk.error().Text());
        rest.insert(rest.end(), chunk->Bytes().begin(), chunk->Bytes().end());
      }
      (void)co_await hs.conn->Write(Bytes(1, 1));
      serverErr.clear();
    };
    RunEnds(io, clientSide(std::move(a)), serverSide(std::move(b)));
    EXPECT_EQ(clientErr, "");
    EXPECT_EQ(serverErr, "");
    EXPECT_TRUE(got == paused);
    EXPECT_TRUE(rest == whole);
    EXPECT_EQ(idleWaits, 3);
    EXPECT_FALSE(heldWait);
  });
}

// A read waiter's chunk carries every whole record at hand, in order, and waits for none that is
// not there yet. The records are small enough to sit in the socket's first window at once.
TEST(SudokuHandshake, ReadWaiterGathersRecordsAtHand) {
  OverBothDownlinks("gather key", [](ProtocolConfig& client, ProtocolConfig& server,
                                     boost::asio::io_context& io, auto a, auto b) {
    // Each record leaves the server at once, not held back until the first is acknowledged.
    const int one = 1;
    ASSERT_EQ(::setsockopt(b->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), 0);
    constexpr size_t kRecord = 3000, kAtHand = 3;
    Bytes sent((kAtHand + 1) * kRecord);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
    // Fires (cancelled) once the server has written the records at hand.
    boost::asio::steady_timer written(io, boost::asio::steady_timer::time_point::max());
    std::string clientErr = "not run", serverErr = "not run";
    std::vector<size_t> chunks;
    Bytes got;
    auto clientSide = [&](std::unique_ptr<net::Conn> conn) -> Task<void> {
      auto rc = co_await ClientHandshake(std::move(conn), &client);
      if (!rc) co_return (void)(clientErr = rc.error().Text());
      auto addr = EncodeAddress(client.TargetAddress).value();
      (void)co_await WriteKIPMessage(rc->get(), KIPTypeOpenTCP, addr);
      boost::system::error_code ec;
      co_await written.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      auto* waiter = net::FindCapability<net::StreamReadWaiter>(rc->get());
      if (waiter == nullptr) co_return (void)(clientErr = "no read waiter");
      waiter->InitializeReadWaiter({});
      while (got.size() < sent.size()) {
        auto chunk = co_await waiter->WaitReadBuffer();
        if (!chunk) co_return (void)(clientErr = chunk.error().Text());
        chunks.push_back(chunk->Len());
        got.insert(got.end(), chunk->Bytes().begin(), chunk->Bytes().end());
        // The last record only once the first chunk is taken.
        if (chunks.size() == 1 && !co_await (*rc)->Write(Bytes(1, 1))) co_return;
      }
      clientErr.clear();
    };
    auto serverSide = [&](std::unique_ptr<net::TcpConn> socket) -> Task<void> {
      auto hs = co_await ServerHandshake(std::move(socket), &server);
      if (!hs.ok()) co_return (void)(serverErr = "handshake");
      if (!co_await ReadServerSession(hs.conn.get(), &hs.meta)) co_return;
      for (size_t i = 0; i < kAtHand; ++i) {
        if (!co_await hs.conn->Write(std::span(sent).subspan(i * kRecord, kRecord))) co_return;
      }
      written.cancel();
      Bytes ask(1);
      if (!co_await net::ReadFull(*hs.conn, ask)) co_return;
      if (!co_await hs.conn->Write(std::span(sent).last(kRecord))) co_return;
      serverErr.clear();
    };
    RunEnds(io, clientSide(std::move(a)), serverSide(std::move(b)));
    EXPECT_EQ(clientErr, "");
    EXPECT_EQ(serverErr, "");
    EXPECT_EQ(chunks, (std::vector<size_t>{kAtHand * kRecord, kRecord}));
    EXPECT_TRUE(got == sent);
  });
}

TEST(SudokuHandshake, SeveralTablesAndKeyForms) {
  const Bytes payload(5000, 0x5A);
  const std::vector<std::string> patterns = {"xpxvvpvv", "vxpvxvvp"};
  auto server = MakeConfig("k", "aes-128-gcm", "prefer_entropy", false, patterns, true);
  for (int i = 0; i < 8; ++i) {
    auto client = MakeConfig("k", "aes-128-gcm", "prefer_entropy", false, patterns);
    auto ex = RunExchange(client, server, payload);
    ASSERT_TRUE(ex.server.ok()) << ex.server.err->Text();
    EXPECT_TRUE(ex.echoed == payload);
  }
  // A client without a pattern meets the server's table without one.
  auto plain = MakeConfig("k", "aes-128-gcm", "prefer_entropy", false);
  EXPECT_TRUE(RunExchange(plain, server, payload).server.ok());
  // A table the server lacks: the probe finds none.
  auto other = MakeConfig("k", "aes-128-gcm", "prefer_entropy", false, {"vvvvxxpp"});
  auto ex = RunExchange(other, server, payload);
  ASSERT_FALSE(ex.server.ok());
  EXPECT_EQ(ex.server.err->Text(), "handshake table selection failed");
  EXPECT_TRUE(ex.server.suspicious.has_value());

  // The private key on the client, its public key on the server.
  std::string priv(64, '0');
  priv[1] = '9';
  auto c = MakeConfig(priv, "chacha20-poly1305", "prefer_ascii", true);
  auto s = MakeConfig(ClientAEADSeed(priv), "chacha20-poly1305", "prefer_ascii", true, {}, true);
  auto keyed = RunExchange(c, s, payload);
  ASSERT_TRUE(keyed.server.ok()) << keyed.server.err->Text();
  EXPECT_TRUE(keyed.echoed == payload);
}

// Many clients at once, each on one of the server's three tables picked at random: all are
// served, and every table is used.
TEST(SudokuHandshake, ManyClientsOnRandomTables) {
  const Bytes payload(3000, 0x33);
  const std::vector<std::string> patterns = {"xpxvvpvv", "vxpvxvvp", "ppxxvvvv"};
  auto server = MakeConfig("many", "aes-128-gcm", "prefer_entropy", false, patterns, true);
  auto client = MakeConfig("many", "aes-128-gcm", "prefer_entropy", false, patterns);
  constexpr int kClients = 200;
  std::vector<Exchange> out(kClients);
  {
    boost::asio::io_context io;
    for (auto& ex : out) {
      auto [a, b] = deadline::Pipe();
      boost::asio::co_spawn(io, ClientSide(std::move(a), &client, &payload, &ex),
                            boost::asio::detached);
      boost::asio::co_spawn(io, ServerSide(std::move(b), &server, payload.size(), &ex),
                            boost::asio::detached);
    }
    io.run();
  }
  std::set<uint32_t> hints;
  for (const auto& ex : out) {
    ASSERT_TRUE(ex.server.ok()) << ex.server.err->Text();
    EXPECT_EQ(ex.clientErr, "");
    EXPECT_TRUE(ex.echoed == payload);
  }
  for (int i = 0; i < 60; ++i) hints.insert(pickClientTable(&client)->hint);
  EXPECT_EQ(hints.size(), 3u);
}

TEST(SudokuHandshake, ClockSkewAndReplay) {
  const Bytes payload(10, 1);
  auto client = MakeConfig("skew", "chacha20-poly1305", "prefer_entropy", true);
  auto server = MakeConfig("skew", "chacha20-poly1305", "prefer_entropy", true, {}, true);
  for (int skew : {60, -60, 61, -61}) {
    SCOPED_TRACE(skew);
    // The client's hello is stamped by the first reading of the clock, every later reading (the
    // server's check) is the same instant: the wall clock crossing a second between the two
    // would turn 60 s into 61.
    int calls = 0;
    const auto now = std::chrono::system_clock::now();
    setKIPClockForTest(
        [&calls, skew, now] { return calls++ == 0 ? now + std::chrono::seconds(skew) : now; });
    auto ex = RunExchange(client, server, payload);
    setKIPClockForTest(nullptr);
    if (std::abs(skew) <= 60) {
      EXPECT_TRUE(ex.server.ok()) << ex.server.err->Text();
    } else {
      ASSERT_FALSE(ex.server.ok());
      EXPECT_EQ(ex.server.err->Text(), "time skew/replay");
    }
  }

  // A recorded first flight played again: refused, and the replay holds exactly those bytes.
  Bytes flight;
  {
    auto [a, b] = deadline::Pipe();
    std::shared_ptr<net::Conn> reader = std::move(b);
    RunBoth(
        [&client, conn = std::move(a)]() mutable -> Task<void> {
          auto rc = co_await ClientHandshake(std::move(conn), &client);
          (void)rc;
        }(),
        [reader, &flight]() -> Task<void> {
          uint8_t buf[65536];
          (void)reader->SetReadDeadline(net::DeadlineAfter(std::chrono::milliseconds(300)));
          for (;;) {
            auto n = co_await reader->Read(buf);
            if (!n) break;
            flight.insert(flight.end(), buf, buf + *n);
          }
          (void)reader->Close();
        }());
  }
  ASSERT_FALSE(flight.empty());
  for (int round = 0; round < 2; ++round) {
    auto [a, b] = deadline::Pipe();
    std::shared_ptr<net::Conn> writer = std::move(a);
    ServerHandshakeResult result;
    RunBoth(
        [writer, &flight]() -> Task<void> {
          (void)co_await writer->Write(flight);
          // Takes the server's answer, which the pipe would otherwise hold the server on.
          uint8_t buf[4096];
          while (co_await writer->Read(buf)) {
          }
        }(),
        [&result, &server, conn = std::move(b), writer]() mutable -> Task<void> {
          result = co_await ServerHandshake(std::move(conn), &server);
          if (result.conn) (void)result.conn->Close();
          (void)writer->Close();
        }());
    if (round == 0) {
      // The first play is the client's own hello: it passes and the answer goes unread.
      EXPECT_TRUE(result.ok()) << result.err->Text();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.err->Text(), "replay");
      ASSERT_TRUE(result.suspicious);
      EXPECT_TRUE(*result.suspicious == flight);
    }
  }
}

TEST(SudokuHandshake, FailuresHandBackWhatTheClientSent) {
  auto server = MakeConfig("fb", "chacha20-poly1305", "prefer_entropy", true, {}, true);
  server.HandshakeTimeoutSeconds = 1;
  struct Case {
    std::string what;
    std::string sent;
    std::string err;
  };
  std::string noise(3000, '\0');
  std::mt19937 rng(3);
  for (char& c : noise) c = static_cast<char>(rng());
  const std::vector<Case> cases = {
      {"bad request line", "POSTX / HTTP/1.1\r\nHost: a\r\n\r\nrest", "invalid http header"},
      {"plain GET, then silence", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "handshake read failed"},
      {"random bytes", noise, "handshake read failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [a, b] = deadline::Pipe();
    std::shared_ptr<net::Conn> writer = std::move(a);
    ServerHandshakeResult result;
    RunBoth([writer, sent = c.sent]() -> Task<void> { (void)co_await writer->Write(View(sent)); }(),
            [&result, &server, conn = std::move(b), writer]() mutable -> Task<void> {
              result = co_await ServerHandshake(std::move(conn), &server);
              (void)writer->Close();
              if (result.conn) (void)result.conn->Close();
            }());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.err->Text().rfind(c.err, 0), 0u) << result.err->Text();
    ASSERT_TRUE(result.suspicious);
    ASSERT_TRUE(result.conn != nullptr);
    const std::string replay(result.suspicious->begin(), result.suspicious->end());
    // Every byte read, in order, from the first: a prefix of what was sent.
    EXPECT_FALSE(replay.empty());
    EXPECT_EQ(c.sent.rfind(replay, 0), 0u);
    if (c.what != "random bytes") {
      EXPECT_EQ(replay, c.sent);
    }
  }
}

}  // namespace
}  // namespace tessik::sudoku
