// VLESS encryption: its settings and padding texts, the record header, and our client against
// our server over loopback TCP in every XOR mode, with 1-RTT and 0-RTT, for each key kind.

#include "transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/base64/base64.h"
#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/mlkem.h"

namespace tessik::vless::encryption {
namespace {

namespace tlse = tls::engine;

struct Keys {
  std::string clientPart;  // what the client's setting holds
  std::string serverPart;  // what the server's setting holds
};

Keys X25519Keys() {
  Bytes priv(32);
  tlse::RandomBytes(priv);
  auto key = tlse::EcdhKey::FromX25519Private(priv);
  EXPECT_TRUE(key);
  return {base64::Encode((*key)->Public(), base64::RawURLEncoding),
          base64::Encode(priv, base64::RawURLEncoding)};
}

Keys MlkemKeys() {
  Bytes seed(64);
  tlse::RandomBytes(seed);
  auto pair = tlse::mlkem::KeyGenInternal(std::span(seed).first(32), std::span(seed).subspan(32));
  return {base64::Encode(pair.encapsulationKey, base64::RawURLEncoding),
          base64::Encode(seed, base64::RawURLEncoding)};
}

std::string Join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 11));
  return out;
}

// Runs both coroutines on `io` until both are done.
template <typename A, typename B>
std::pair<A, B> RunBoth(boost::asio::io_context& io, net::Awaitable<A> a, net::Awaitable<B> b) {
  std::optional<A> ra;
  std::optional<B> rb;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, A v) {
    if (e) std::rethrow_exception(e);
    ra.emplace(std::move(v));
  });
  boost::asio::co_spawn(io, std::move(b), [&](std::exception_ptr e, B v) {
    if (e) std::rethrow_exception(e);
    rb.emplace(std::move(v));
  });
  io.run();
  io.restart();
  return {std::move(*ra), std::move(*rb)};
}

template <typename A, typename B>
std::pair<A, B> RunBoth(net::Awaitable<A> a, net::Awaitable<B> b) {
  boost::asio::io_context io;
  return RunBoth(io, std::move(a), std::move(b));
}

// Both ends of a loopback TCP connection on `io`: the handshakes need the buffering of a real
// socket, since each side sends its whole first flight before it reads.
std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> TcpPair(
    boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {net::NewTcpConn(std::move(a)), net::NewTcpConn(std::move(b))};
}

using ConnResult = Result<std::unique_ptr<CommonConn>>;

// Writes `send` while it reads `expect` bytes into `got`.
net::Awaitable<Status> Exchange(net::Conn& conn, const Bytes& send, size_t expect, Bytes& got) {
  auto writer = [&]() -> net::Awaitable<Status> {
    for (size_t pos = 0; pos < send.size();) {
      size_t n = std::min<size_t>(send.size() - pos, 100000);
      auto w = co_await conn.Write(std::span(send).subspan(pos, n));
      if (!w) co_return Fail(w.error());
      pos += n;
    }
    co_return Status{};
  };
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<Status> wrote;
  boost::asio::co_spawn(ex, writer(), [&](std::exception_ptr, Status st) { wrote = st; });
  got.resize(expect);
  auto st = co_await net::ReadFull(conn, got);
  // A failed read ends the connection, so that a peer blocked on it gives up too.
  if (!st) (void)conn.Close();
  while (!wrote) (void)co_await SleepFor(std::chrono::milliseconds(1));
  if (!st) co_return st;
  co_return *wrote;
}

struct Outcome {
  std::string clientError, serverError;
  bool zeroRtt = false;  // the client's hello waited for its first record
};

// One connection: both handshakes, then `up` bytes from the client and `down` from the server
// at once, checked on arrival.
Outcome RunSession(ClientInstance& client, ServerInstance& server, size_t up, size_t down) {
  boost::asio::io_context io;
  auto sides = TcpPair(io);
  auto& clientSide = sides.first;
  auto& serverSide = sides.second;
  Outcome out;
  auto clientRun = [&]() -> net::Awaitable<std::string> {
    auto conn = co_await client.Handshake(std::move(clientSide));
    if (!conn) co_return conn.error().Text();
    out.zeroRtt = (*conn)->PreWrite.has_value();
    Bytes send = Pattern(up, 1), got;
    auto st = co_await Exchange(**conn, send, down, got);
    if (!st) co_return st.error().Text();
    co_return got == Pattern(down, 2) ? "" : "download differs";
  };
  auto serverRun = [&]() -> net::Awaitable<std::string> {
    auto conn = co_await server.Handshake(std::move(serverSide));
    if (!conn) co_return conn.error().Text();
    Bytes send = Pattern(down, 2), got;
    auto st = co_await Exchange(**conn, send, up, got);
    if (!st) co_return st.error().Text();
    co_return got == Pattern(up, 1) ? "" : "upload differs";
  };
  auto [c, s] = RunBoth(io, clientRun(), serverRun());
  out.clientError = c;
  out.serverError = s;
  return out;
}

TEST(VlessEncryptionSettings, ClientAndServerTexts) {
  Keys x = X25519Keys(), m = MlkemKeys();
  auto one = NewClient(Join({"mlkem768x25519plus", "native", "1rtt", x.clientPart}));
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ((*one)->RelaysLength, 32u);
  EXPECT_EQ((*one)->XorMode, 0u);
  EXPECT_EQ((*one)->Seconds, 0u);
  EXPECT_TRUE((*one)->PaddingLens.empty());

  auto two = NewClient(Join({"mlkem768x25519plus", "random", "0rtt", x.clientPart, m.clientPart,
                             "100-35-35", "75-0-10"}));
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ((*two)->RelaysLength, 64u + 1120u - 32u);
  EXPECT_EQ((*two)->XorMode, 2u);
  EXPECT_EQ((*two)->Seconds, 1u);
  EXPECT_EQ((*two)->PaddingLens.size(), 1u);
  EXPECT_EQ((*two)->PaddingGaps.size(), 1u);

  EXPECT_FALSE(*NewClient("none"));
  EXPECT_FALSE(*NewClient(""));
  EXPECT_FALSE(*NewServer("none"));

  struct Case {
    bool server;
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {false, Join({"mlkem768x25519plus", "native", "1rtt"}),
       "invaild vless encryption value: mlkem768x25519plus.native.1rtt"},
      {false, Join({"mlkem768x25519plus", "xor", "1rtt", x.clientPart}),
       "invaild vless encryption value: mlkem768x25519plus.xor.1rtt.<key 1>"},
      {false, Join({"mlkem768x25519plus", "native", "2rtt", x.clientPart}),
       "invaild vless encryption value: mlkem768x25519plus.native.2rtt.<key 1>"},
      {false, Join({"mlkem768x25519plus", "native", "1rtt", "AAAAAAAAAAAAAAAAAAAAAAAA"}),
       "invaild vless encryption value: mlkem768x25519plus.native.1rtt.<key 1>"},
      {false, Join({"mlkem768x25519plus", "native", "1rtt", x.clientPart, "50-111-1111"}),
       "failed to use encryption: first padding length must not be smaller than 35"},
      {false, Join({"mlkem768x25519plus", "native", "1rtt", x.clientPart, "100-35"}),
       "failed to use encryption: invalid padding lenth/gap parameter: 100-35"},
      {true, Join({"mlkem768x25519plus", "native", "600s", x.serverPart}), ""},
      {true, Join({"mlkem768x25519plus", "native", "300-600", m.serverPart}), ""},
      {true, Join({"mlkem768x25519plus", "native", "0", x.serverPart}), ""},
      {true, Join({"mlkem768x25519plus", "native", "300-x", x.serverPart}),
       "invaild vless decryption value: mlkem768x25519plus.native.300-x.<key 1>"},
      {true, Join({"mlkem768x25519plus", "native", "1rtt", m.serverPart}),
       "invaild vless decryption value: mlkem768x25519plus.native.1rtt.<key 1>"},
      {true, Join({"mlkem768x25519plus", "native", "600", x.serverPart, "100-35-35", "1-2-x"}),
       "failed to use decryption: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::string error;
    if (c.server) {
      auto s = NewServer(c.text);
      if (!s) error = s.error().Text();
    } else {
      auto s = NewClient(c.text);
      if (!s) error = s.error().Text();
    }
    EXPECT_EQ(error, c.error) << c.text;
    // No key reaches a text.
    EXPECT_EQ(error.find(x.serverPart), std::string::npos);
    EXPECT_EQ(error.find(m.serverPart), std::string::npos);
  }

  auto life = NewServer(Join({"mlkem768x25519plus", "native", "600s", x.serverPart}));
  ASSERT_TRUE(life);
  EXPECT_EQ((*life)->SecondsFrom, 600);
  EXPECT_EQ((*life)->SecondsTo, 0);
}

TEST(VlessEncryptionPadding, TextsAndDraws) {
  std::vector<PaddingTriple> lens, gaps;
  ASSERT_TRUE(ParsePadding("100-111-1111.75-0-111.50-0-3333", lens, gaps));
  EXPECT_EQ(lens, (std::vector<PaddingTriple>{{100, 111, 1111}, {50, 0, 3333}}));
  EXPECT_EQ(gaps, (std::vector<PaddingTriple>{{75, 0, 111}}));
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"100-35-35", ""},
           {"50-111-1111", "first padding length must not be smaller than 35"},
           {"100-34-40", "first padding length must not be smaller than 35"},
           {"100-35-35.0-0-0.100-0-65519", "total padding length must not be larger than 65553"},
           {"100-35-35.0-0-0.100-0-65518", ""},
           {"100--35", "invalid padding lenth/gap parameter: 100--35"},
       }) {
    std::vector<PaddingTriple> l, g;
    auto st = ParsePadding(c.text, l, g);
    EXPECT_EQ(st ? "" : st.error().Text(), c.error) << c.text;
  }
  EXPECT_EQ(RandBetween(5, 5), 5);
  for (int i = 0; i < 200; ++i) {
    auto v = RandBetween(9, 3);
    EXPECT_GE(v, 3);
    EXPECT_LE(v, 8);
    auto d = CreatPadding({}, {});
    EXPECT_GE(d.length, 111u);
    EXPECT_LE(d.length, 1110u + 3332u);
    ASSERT_EQ(d.lens.size(), 2u);
    ASSERT_EQ(d.gaps.size(), 1u);
    EXPECT_LT(d.gaps[0].count(), 111);
  }
}

TEST(VlessEncryptionRecords, HeadersAndSplitting) {
  const uint8_t good[5] = {0x17, 3, 3, 0, 17};
  EXPECT_EQ(DecodeHeader(good).first, 17u);
  EXPECT_TRUE(DecodeHeader(good).second);
  const uint8_t small[5] = {0x17, 3, 3, 0, 16};
  const uint8_t big[5] = {0x17, 3, 3, 0x42, 0x69};  // 17001
  const uint8_t other[5] = {0x16, 3, 1, 0, 40};
  auto s = DecodeHeader(small);
  ASSERT_FALSE(s.second);
  EXPECT_EQ(s.second.error().Text(), "invalid header: [23 3 3 0 16]");
  EXPECT_TRUE(Is(s.second.error(), ErrInvalidHeader()));
  EXPECT_FALSE(DecodeHeader(big).second);
  auto o = DecodeHeader(other);
  EXPECT_EQ(o.first, 0u);
  EXPECT_FALSE(o.second);

  // A write of 20000 bytes: records of 8192, 8192 and 3616 plaintext bytes, nonces 1, 2, 3.
  auto pipe = deadline::Pipe();
  auto& b = pipe.second;
  CommonConn conn(std::move(pipe.first), true);
  Bytes key(96, 7);
  conn.UnitedKey = key;
  conn.Aead = AEAD::New(Bytes{1, 2, 3}, key, true);
  Bytes data = Pattern(20000, 3);
  auto [w, raw] = RunBoth(conn.Write(data), [&]() -> net::Awaitable<Result<Bytes>> {
    Bytes all(3 * 21 + 20000);
    if (auto st = co_await net::ReadFull(*b, all); !st) co_return Fail(st.error());
    co_return all;
  }());
  ASSERT_TRUE(w && raw);
  auto opener = AEAD::New(Bytes{1, 2, 3}, key, true);
  size_t pos = 0;
  for (size_t plain : {8192u, 8192u, 3616u}) {
    auto header = std::span<uint8_t, 5>(raw->data() + pos, 5);
    ASSERT_EQ(DecodeHeader(header).first, plain + 16);
    std::span<uint8_t> sealed(raw->data() + pos + 5, plain + 16);
    ASSERT_TRUE(opener->Open(sealed, header));
    pos += 5 + plain + 16;
  }
  EXPECT_EQ(opener->Nonce[11], 3);
}

std::string Text(std::string_view mode, std::string_view rtt,
                 const std::vector<std::string>& keys) {
  std::string out = "mlkem768x25519plus." + std::string(mode) + "." + std::string(rtt);
  for (const auto& k : keys) out += "." + k;
  // Short pauses keep the runs quick; sizes stay drawn.
  return out + ".100-35-200.100-0-3.50-0-100";
}

struct ModeCase {
  const char* xorMode;
  const char* keys;  // "x", "m" or "xm"
  bool zeroRtt;
};

class VlessEncryptionRoundTrip : public ::testing::TestWithParam<ModeCase> {};

TEST_P(VlessEncryptionRoundTrip, BytesArriveBothWays) {
  const ModeCase& c = GetParam();
  std::vector<Keys> keys;
  for (const char* k = c.keys; *k; ++k) keys.push_back(*k == 'x' ? X25519Keys() : MlkemKeys());
  std::vector<std::string> clientKeys, serverKeys;
  for (const auto& k : keys) {
    clientKeys.push_back(k.clientPart);
    serverKeys.push_back(k.serverPart);
  }
  const std::string clientText = Text(c.xorMode, c.zeroRtt ? "0rtt" : "1rtt", clientKeys);
  const std::string serverText = Text(c.xorMode, "600s", serverKeys);
  auto client = NewClient(clientText);
  auto server = NewServer(serverText);
  ASSERT_TRUE(client && server);

  Outcome first = RunSession(**client, **server, 3 << 20, 2 << 20);
  EXPECT_EQ(first.clientError, "");
  EXPECT_EQ(first.serverError, "");
  EXPECT_FALSE(first.zeroRtt);
  // With "0rtt" the ticket from the first connection lets the next skip the exchange.
  Outcome second = RunSession(**client, **server, 1 << 20, 1 << 20);
  EXPECT_EQ(second.clientError, "");
  EXPECT_EQ(second.serverError, "");
  EXPECT_EQ(second.zeroRtt, c.zeroRtt);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, VlessEncryptionRoundTrip,
    ::testing::Values(ModeCase{"native", "x", false}, ModeCase{"native", "m", true},
                      ModeCase{"native", "xm", false}, ModeCase{"xorpub", "x", true},
                      ModeCase{"xorpub", "mx", false}, ModeCase{"xorpub", "xm", true},
                      ModeCase{"random", "x", false}, ModeCase{"random", "m", true},
                      ModeCase{"random", "xm", true}, ModeCase{"random", "mx", false}));

TEST(VlessEncryptionTickets, ReplayDroppedSessionAndChaCha) {
  Keys x = X25519Keys();
  auto client = NewClient(Text("native", "0rtt", {x.clientPart}));
  auto server = NewServer(Text("native", "600s", {x.serverPart}));
  ASSERT_TRUE(client && server);
  Outcome first = RunSession(**client, **server, 1000, 1000);
  ASSERT_EQ(first.clientError + first.serverError, "");
  EXPECT_EQ((*server)->SessionCount(), 1u);

  // A 0-RTT hello with its first record, taken off the wire and played twice.
  Bytes hello((*client)->RelaysLength + 66 + 5 + 5 + 16);
  {
    auto pipe = deadline::Pipe();
    auto& c = pipe.first;
    auto& m = pipe.second;
    auto [sent, caught] = RunBoth(
        [&]() -> net::Awaitable<Status> {
          auto conn = co_await (*client)->Handshake(std::move(c));
          if (!conn) co_return Fail(conn.error());
          const std::string word = "hello";
          auto n =
              co_await (*conn)->Write({reinterpret_cast<const uint8_t*>(word.data()), word.size()});
          if (!n) co_return Fail(n.error());
          co_return Status{};
        }(),
        net::ReadFull(*m, hello));
    ASSERT_TRUE(sent && caught);
  }
  for (const char* want : {"hello", "replay detected"}) {
    auto pipe = deadline::Pipe();
    auto& s = pipe.first;
    auto& p = pipe.second;
    auto [got, wrote] = RunBoth(
        [&]() -> net::Awaitable<std::string> {
          auto conn = co_await (*server)->Handshake(std::move(s));
          if (!conn) co_return conn.error().Text();
          std::string text(5, '\0');
          auto st = co_await net::ReadFull(**conn, {reinterpret_cast<uint8_t*>(text.data()), 5});
          co_return st ? text : st.error().Text();
        }(),
        p->Write(hello));
    EXPECT_EQ(got, want);
  }

  // A server that no longer holds the session answers with noise; the client learns that it
  // needs a new handshake, and its next one is a full one.
  auto restarted = NewServer(Text("native", "600s", {x.serverPart}));
  ASSERT_TRUE(restarted);
  Outcome dropped = RunSession(**client, **restarted, 1000, 1000);
  EXPECT_TRUE(dropped.zeroRtt);
  EXPECT_EQ(dropped.clientError, "new handshake needed");
  EXPECT_EQ(dropped.serverError, "expired ticket");
  Outcome full = RunSession(**client, **restarted, 1000, 1000);
  EXPECT_FALSE(full.zeroRtt);
  EXPECT_EQ(full.clientError + full.serverError, "");

  // A client without AES instructions: the server retries with ChaCha20-Poly1305.
  auto chacha = NewClient(Text("native", "0rtt", {x.clientPart}));
  ASSERT_TRUE(chacha);
  (*chacha)->UseAES = false;
  for (bool zeroRtt : {false, true}) {
    Outcome o = RunSession(**chacha, **server, 100000, 100000);
    EXPECT_EQ(o.zeroRtt, zeroRtt);
    EXPECT_EQ(o.clientError + o.serverError, "");
  }

  // Lifetime 0 issues no tickets and refuses 0-RTT.
  auto noTickets = NewServer(Text("native", "0", {x.serverPart}));
  ASSERT_TRUE(noTickets);
  Outcome refused = RunSession(**client, **noTickets, 10, 10);
  EXPECT_TRUE(refused.zeroRtt);
  EXPECT_EQ(refused.serverError, "0-RTT is not allowed");
}

TEST(VlessEncryptionTickets, SessionsDroppedInTheirMinute) {
  Keys x = X25519Keys();
  auto client = NewClient(Text("native", "1rtt", {x.clientPart}));
  auto server = NewServer(Text("native", "120", {x.serverPart}));
  ASSERT_TRUE(client && server);
  int64_t now = 1'800'000'000;
  (*server)->UnixNow = [&] { return now; };
  for (int i = 0; i < 2; ++i) {
    Outcome o = RunSession(**client, **server, 10, 10);
    ASSERT_EQ(o.clientError + o.serverError, "");
  }
  EXPECT_EQ((*server)->SessionCount(), 2u);
  now += 120 + 60;
  (*server)->Cleanup();
  EXPECT_EQ((*server)->SessionCount(), 2u);
  now += 60;
  (*server)->Cleanup();
  EXPECT_EQ((*server)->SessionCount(), 0u);
}

TEST(VlessEncryptionKeys, RelayHashAndBadKeys) {
  Keys x = X25519Keys(), m = MlkemKeys(), other = MlkemKeys();
  auto client = NewClient(Text("xorpub", "1rtt", {x.clientPart, m.clientPart}));
  auto server = NewServer(Text("xorpub", "600", {x.serverPart, other.serverPart}));
  ASSERT_TRUE(client && server);
  Outcome o = RunSession(**client, **server, 10, 10);
  EXPECT_EQ(o.serverError.rfind("unexpected hash32: [", 0), 0u) << o.serverError;
}

}  // namespace
}  // namespace tessik::vless::encryption
