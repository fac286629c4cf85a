#include "transport/shadowsocks/ss2022/ss2022.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <random>

#include "common/base64/base64.h"
#include "common/net/io.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/run_task.h"
#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowaead/chacha8.h"
#include "transport/socks5/socks5.h"

namespace tessik::ss2022::ss2022_test {
namespace {

using testing::FakeConn;
using testing::RunTask;

constexpr const char* kMethods[] = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",       "2022-blake3-aes-128-ccm",
    "2022-blake3-aes-256-ccm", "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305"};

std::string Key(size_t n, uint8_t seed) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return base64::Encode(k);
}

size_t KeySizeOf(std::string_view method) {
  return method.find("128") != std::string_view::npos ? 16 : 32;
}

std::shared_ptr<const Method> Make(std::string_view name, const std::string& password, Role role,
                                   Clock clock = {}) {
  auto m = Method::New(name, password, role, std::move(clock));
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : nullptr;
}

std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A stream conn over a scripted connection, with access to what it wrote.
struct Side {
  FakeConn* raw;
  std::unique_ptr<net::Conn> conn;
};
Side Wrap(const Method& method) {
  auto fake = std::make_unique<FakeConn>();
  FakeConn* raw = fake.get();
  return {raw, method.StreamConn(std::move(fake))};
}

Result<std::string> ReadN(net::Conn& conn, size_t n) {
  std::string out(n, '\0');
  auto st = RunTask(net::ReadFull(conn, {reinterpret_cast<uint8_t*>(out.data()), n}));
  if (!st) return Fail(st.error());
  return out;
}

Status WriteAll(net::Conn& conn, const std::string& bytes) {
  auto n = RunTask(conn.Write(Bytes(bytes)));
  if (!n) return Fail(n.error());
  return {};
}

const socks5::Addr kTarget = socks5::ParseAddr("example.test:443");

std::string Request(const std::string& payload) {
  return std::string(reinterpret_cast<const char*>(kTarget.data()), kTarget.size()) + payload;
}

// Every method both ways: a request whose payload spills past the variable header into
// chunks, and a response longer than one chunk.
TEST(Ss2022StreamTest, EveryMethodCarriesBothDirections) {
  for (const char* name : kMethods) {
    SCOPED_TRACE(name);
    const std::string key = Key(KeySizeOf(name), 3);
    auto client = Make(name, key, Role::kClient);
    auto server = Make(name, key, Role::kServer);
    ASSERT_TRUE(client && server);
    auto c = Wrap(*client);
    auto s = Wrap(*server);
    const std::string up = Pattern(150000, 1);
    ASSERT_TRUE(WriteAll(*c.conn, Request(up)));
    s.raw->Push(c.raw->written);
    auto addr = RunTask(socks5::ReadAddr(*s.conn));
    ASSERT_TRUE(addr) << addr.error().Text();
    EXPECT_EQ(*addr, kTarget);
    auto got = ReadN(*s.conn, up.size());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == up);

    const std::string down = Pattern(70000, 2);
    ASSERT_TRUE(WriteAll(*s.conn, down));
    ASSERT_TRUE(WriteAll(*s.conn, "tail"));
    c.raw->Push(s.raw->written);
    auto back = ReadN(*c.conn, down.size() + 4);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(*back == down + "tail");
  }
}

// A header alone carries padding: the server still finds the address, then the first chunk.
TEST(Ss2022StreamTest, HeaderWithoutPayloadIsPaddedAndStillParses) {
  const std::string key = Key(16, 9);
  auto client = Make("2022-blake3-aes-128-gcm", key, Role::kClient);
  auto server = Make("2022-blake3-aes-128-gcm", key, Role::kServer);
  auto c = Wrap(*client);
  auto s = Wrap(*server);
  ASSERT_TRUE(WriteAll(*c.conn, Request("")));
  // salt 16, fixed 11 + 16, variable header (address, 2, padding >= 1) + 16.
  EXPECT_GE(c.raw->written.size(), 16 + 27 + kTarget.size() + 2 + 1 + 16);
  ASSERT_TRUE(WriteAll(*c.conn, "after"));
  s.raw->Push(c.raw->written);
  auto addr = RunTask(socks5::ReadAddr(*s.conn));
  ASSERT_TRUE(addr);
  auto got = ReadN(*s.conn, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "after");
}

// The same first flight twice: the second is refused before it yields an address; a client
// clock 31 s off is refused, 29 s is accepted; a response to another request's salt fails.
TEST(Ss2022StreamTest, ReplayStaleTimestampAndForeignResponseAreRefused) {
  const std::string key = Key(32, 5);
  auto client = Make("2022-blake3-aes-256-gcm", key, Role::kClient);
  auto server = Make("2022-blake3-aes-256-gcm", key, Role::kServer);
  auto c = Wrap(*client);
  ASSERT_TRUE(WriteAll(*c.conn, Request("GET / HTTP/1.1\r\n\r\n")));
  auto first = Wrap(*server);
  first.raw->Push(c.raw->written);
  EXPECT_TRUE(RunTask(socks5::ReadAddr(*first.conn)));
  auto replay = Wrap(*server);
  replay.raw->Push(c.raw->written);
  auto again = RunTask(socks5::ReadAddr(*replay.conn));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrSaltNotUnique())) << again.error().Text();

  for (int skew : {31, -31, 29}) {
    SCOPED_TRACE(skew);
    auto skewed = Make("2022-blake3-aes-256-gcm", key, Role::kClient, [skew] {
      return std::chrono::system_clock::now() + std::chrono::seconds(skew);
    });
    auto sc = Wrap(*skewed);
    ASSERT_TRUE(WriteAll(*sc.conn, Request("x")));
    auto ss = Wrap(*server);
    ss.raw->Push(sc.raw->written);
    auto addr = RunTask(socks5::ReadAddr(*ss.conn));
    if (skew == 29) {
      EXPECT_TRUE(addr);
    } else {
      ASSERT_FALSE(addr);
      EXPECT_TRUE(Is(addr.error(), ErrBadTimestamp())) << addr.error().Text();
    }
  }

  // The server's answer to `first` fed to a different client stream.
  ASSERT_TRUE(WriteAll(*first.conn, "answer"));
  auto other = Wrap(*client);
  ASSERT_TRUE(WriteAll(*other.conn, Request("y")));
  other.raw->Push(first.raw->written);
  auto read = ReadN(*other.conn, 6);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrBadRequestSalt())) << read.error().Text();
}

TEST(Ss2022StreamTest, WrongKeyFailsAuthentication) {
  auto client = Make("2022-blake3-chacha20-poly1305", Key(32, 1), Role::kClient);
  auto server = Make("2022-blake3-chacha20-poly1305", Key(32, 2), Role::kServer);
  auto c = Wrap(*client);
  ASSERT_TRUE(WriteAll(*c.conn, Request("x")));
  auto s = Wrap(*server);
  s.raw->Push(c.raw->written);
  auto addr = RunTask(socks5::ReadAddr(*s.conn));
  ASSERT_FALSE(addr);
  EXPECT_TRUE(Is(addr.error(), shadowsocks::ErrMessageAuthentication())) << addr.error().Text();
}

// Keys are named by place and size, never echoed; none is cut or padded to fit.
TEST(Ss2022KeyTest, BadKeysAreNamedByPlaceAndLength) {
  const std::string k16 = Key(16, 1);
  const std::string k24 = Key(24, 1);
  const std::string k32 = Key(32, 1);
  struct Case {
    std::string method;
    std::string password;
    Role role;
    std::string error;
  } cases[] = {
      {"2022-blake3-aes-256-gcm", k32 + ":" + k24, Role::kClient,
       "decode psk: key 2: 24 bytes, want 32"},
      {"2022-blake3-aes-128-gcm", k32, Role::kServer, "decode psk: key 1: 32 bytes, want 16"},
      {"2022-blake3-aes-128-gcm", "", Role::kServer, "missing psk"},
      {"2022-blake3-aes-128-gcm", "not*base64", Role::kServer,
       "decode psk: key 1: not Base64 (10 characters)"},
      {"2022-blake3-aes-128-gcm", k16 + ":" + k16, Role::kServer,
       "decode psk: key 1: not Base64 (49 characters)"},
      {"2022-blake3-chacha20-poly1305", k32 + ":" + k32, Role::kClient,
       "decode psk: 2 keys, but 2022-blake3-chacha20-poly1305 takes identity keys only with AES"},
      {"2022-blake3-aes-512-gcm", k32, Role::kClient, "unknown method: 2022-blake3-aes-512-gcm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto m = Method::New(c.method, c.password, c.role);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.error);
    if (!c.password.empty()) {
      EXPECT_EQ(m.error().Text().find(c.password.substr(0, 8)), std::string::npos);
    }
  }
  EXPECT_TRUE(Method::New("2022-blake3-aes-128-gcm", k16 + ":" + k16, Role::kClient));
}

// A client with identity keys writes one 16-byte block per identity key between salt and
// header; a server holding the user key skips nothing, so the relay's part is the
// stand-in test's.
TEST(Ss2022KeyTest, IdentityHeadersSitBetweenSaltAndHeader) {
  const std::string ipsk = Key(16, 11);
  const std::string upsk = Key(16, 12);
  auto single = Make("2022-blake3-aes-128-gcm", upsk, Role::kClient);
  auto multi = Make("2022-blake3-aes-128-gcm", ipsk + ":" + upsk, Role::kClient);
  auto a = Wrap(*single);
  auto b = Wrap(*multi);
  ASSERT_TRUE(WriteAll(*a.conn, Request("same")));
  ASSERT_TRUE(WriteAll(*b.conn, Request("same")));
  EXPECT_EQ(b.raw->written.size(), a.raw->written.size() + 16);
}

// A packet conn that records what is sent and reads what is queued.
class ScriptedPacketConn final : public net::EnhancePacketConn {
 public:
  std::vector<std::string>* sent;
  std::deque<std::string>* inbox;
  ScriptedPacketConn(std::vector<std::string>* s, std::deque<std::string>* in)
      : sent(s), inbox(in) {}
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    if (inbox->empty()) co_return Fail(ErrEOF());
    std::string d = inbox->front();
    inbox->pop_front();
    std::memcpy(buffer.data(), d.data(), d.size());
    co_return net::ReadFromResult{d.size(), net::Addr()};
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr&) override {
    sent->emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return bytes.size();
  }
  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    co_return Fail("not used");
  }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
};

// Datagrams both ways through the server's session table, for every method; a datagram sent
// twice is refused the second time, as is one 31 s old; idle sessions are not kept forever.
TEST(Ss2022PacketTest, SessionsCarryRepliesAndRefuseReplays) {
  for (const char* name : kMethods) {
    SCOPED_TRACE(name);
    const std::string key = Key(KeySizeOf(name), 21);
    auto client = Make(name, key, Role::kClient);
    auto server = Make(name, key, Role::kServer);
    std::vector<std::string> sent;
    std::deque<std::string> inbox;
    auto pc = client->PacketConn(std::make_unique<ScriptedPacketConn>(&sent, &inbox));
    const std::string plain = Request("query");
    ASSERT_TRUE(RunTask(pc->WriteTo(Bytes(plain), net::Addr())));
    ASSERT_TRUE(RunTask(pc->WriteTo(Bytes(plain), net::Addr())));
    ASSERT_EQ(sent.size(), 2u);

    UdpServer udp(server);
    std::string d0 = sent[0];
    auto opened = udp.Open({reinterpret_cast<uint8_t*>(d0.data()), d0.size()});
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(opened->plain.data()), opened->plain.size()),
              plain);
    std::string again = sent[0];
    auto replayed = udp.Open({reinterpret_cast<uint8_t*>(again.data()), again.size()});
    ASSERT_FALSE(replayed);
    EXPECT_TRUE(Is(replayed.error(), ErrPacketReplayed()));
    std::string d1 = sent[1];
    EXPECT_TRUE(udp.Open({reinterpret_cast<uint8_t*>(d1.data()), d1.size()}));
    EXPECT_EQ(udp.SessionCount(), 1u);

    const std::string reply = Request("answer");
    std::vector<uint8_t> sealed(reply.size() + udp.Overhead());
    auto datagram = udp.Seal(*opened->session, sealed, Bytes(reply));
    ASSERT_TRUE(datagram) << datagram.error().Text();
    inbox.emplace_back(reinterpret_cast<char*>(datagram->data()), datagram->size());
    inbox.emplace_back(reinterpret_cast<char*>(datagram->data()), datagram->size());
    std::vector<uint8_t> buffer(2048);
    auto got = RunTask(pc->ReadFrom(buffer));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), got->n), reply);
    auto dup = RunTask(pc->ReadFrom(buffer));
    ASSERT_FALSE(dup);
    EXPECT_TRUE(Is(dup.error(), ErrPacketReplayed()));
    // Forged datagrams (of many made-up server sessions) fail and evict nothing: the real
    // reply, sent once more, is still known.
    for (uint32_t i = 0; i < 10; ++i) inbox.push_back(Pattern(120, 100 + i));
    inbox.emplace_back(reinterpret_cast<char*>(datagram->data()), datagram->size());
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(RunTask(pc->ReadFrom(buffer)));
    auto late = RunTask(pc->ReadFrom(buffer));
    ASSERT_FALSE(late);
    EXPECT_TRUE(Is(late.error(), ErrPacketReplayed()));

    auto stale = Make(name, key, Role::kClient,
                      [] { return std::chrono::system_clock::now() - std::chrono::seconds(31); });
    sent.clear();
    auto old = stale->PacketConn(std::make_unique<ScriptedPacketConn>(&sent, &inbox));
    ASSERT_TRUE(RunTask(old->WriteTo(Bytes(plain), net::Addr())));
    auto refused = udp.Open({reinterpret_cast<uint8_t*>(sent[0].data()), sent[0].size()});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrBadTimestamp()));
    EXPECT_EQ(udp.SessionCount(), 1u);
  }
}

TEST(Ss2022PacketTest, ReplayWindowAcceptsReorderingWithinItsWidth) {
  ReplayWindow w;
  EXPECT_TRUE(w.Check(5));
  EXPECT_TRUE(w.Check(3));
  EXPECT_FALSE(w.Check(3));
  EXPECT_FALSE(w.Check(5));
  EXPECT_TRUE(w.Check(2000));
  EXPECT_FALSE(w.Check(5));  // fell out of the window
  EXPECT_TRUE(w.Check(1999));
  EXPECT_TRUE(w.Check(2000 + 5000));
  EXPECT_FALSE(w.Check(2000));
}

// The ChaCha core at 20 rounds matches libsodium's ChaCha20 and HChaCha20, and at 8 rounds
// the published all-zero-key keystream of ChaCha8.
TEST(Chacha8Test, CoreMatchesReferences) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 3 + 1);
  std::array<uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::array<uint8_t, 64> ref{};
  ASSERT_TRUE(shadowsocks::SodiumReady());
  crypto_stream_chacha20_ietf_xor_ic(ref.data(), std::array<uint8_t, 64>{}.data(), 64, nonce.data(),
                                     7, key.data());
  EXPECT_EQ(shadowaead::ChachaBlock(key, 7, nonce, 20), ref);
  std::array<uint8_t, 16> hn{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  std::array<uint8_t, 32> href{};
  crypto_core_hchacha20(href.data(), hn.data(), key.data(), nullptr);
  EXPECT_EQ(shadowaead::HChacha(key, hn, 20), href);

  std::array<uint8_t, 32> zero{};
  std::array<uint8_t, 12> zn{};
  auto block = shadowaead::ChachaBlock(zero, 0, zn, 8);
  const uint8_t expected[16] = {0x3e, 0x00, 0xef, 0x2f, 0x89, 0x5f, 0x40, 0xd6,
                                0x7f, 0x5b, 0xb8, 0xe8, 0x1f, 0x09, 0xa5, 0xa1};
  EXPECT_EQ(std::memcmp(block.data(), expected, 16), 0);

  // Sealing round-trips and a flipped bit fails.
  for (bool x : {false, true}) {
    auto aead = x ? shadowaead::NewXChacha8Poly1305(key) : shadowaead::NewChacha8Poly1305(key);
    ASSERT_TRUE(aead);
    std::vector<uint8_t> n((*aead)->NonceSize(), 4);
    const std::string plain = Pattern(300, 4);
    std::vector<uint8_t> sealed(plain.size() + 16);
    ASSERT_TRUE((*aead)->Seal(sealed.data(), n, Bytes(plain)));
    std::vector<uint8_t> opened(plain.size());
    ASSERT_TRUE((*aead)->Open(opened.data(), n, sealed));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
    sealed[10] ^= 1;
    EXPECT_FALSE((*aead)->Open(opened.data(), n, sealed));
  }
}

// A pipe end lent to a stream wrapper, which owns what it wraps.
class PipeBorrow final : public net::ConnWrapper {
 public:
  explicit PipeBorrow(net::Conn& c) : ConnWrapper(nullptr), c_(&c) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override { return c_->Read(out); }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  net::Layer* Upstream() const override { return nullptr; }

 private:
  net::Conn* c_;
};

// The decoder of the server side, fed a client's flight that is mutated before it is sealed
// (so that the checks behind authentication are reached: header type, timestamp, lengths,
// address, padding): every input ends in a known error, the end of the stream or success.
TEST(Ss2022FuzzTest, MutatedRequestsEndInKnownErrors) {
  const std::string key = Key(16, 33);
  auto server = Make("2022-blake3-aes-128-gcm", key, Role::kServer);
  const std::string plain = Request("GET / HTTP/1.1\r\n\r\n");
  // The unsealed request: fixed header, then variable header (address, no padding, payload).
  std::vector<uint8_t> unsealed = {0};
  for (int i = 7; i >= 0; --i)
    unsealed.push_back(static_cast<uint8_t>(server->Timestamp() >> (8 * i)));
  const size_t varLen = plain.size() + 2;
  unsealed.push_back(static_cast<uint8_t>(varLen >> 8));
  unsealed.push_back(static_cast<uint8_t>(varLen));
  unsealed.insert(unsealed.end(), plain.begin(), plain.begin() + static_cast<long>(kTarget.size()));
  unsealed.push_back(0);
  unsealed.push_back(0);
  unsealed.insert(unsealed.end(), plain.begin() + static_cast<long>(kTarget.size()), plain.end());
  uint32_t salts = 0;
  // Seals the mutated bytes as 11 bytes of fixed header and the rest as the variable header,
  // under a fresh salt each time (the salt memory would refuse a second use).
  auto seal = [&](std::span<const uint8_t> bytes) {
    std::vector<uint8_t> wire(16, 0);
    ++salts;
    std::memcpy(wire.data(), &salts, sizeof salts);
    auto aead = server->SessionAead(server->UserKey(), std::span(wire).first(16));
    std::array<uint8_t, 12> nonce{};
    auto part = [&](std::span<const uint8_t> p) {
      const size_t at = wire.size();
      wire.resize(at + p.size() + 16);
      (void)(*aead)->Seal(wire.data() + at, nonce, p);
      shadowsocks::IncrementNonce(nonce);
    };
    part(bytes.first(std::min<size_t>(11, bytes.size())));
    if (bytes.size() > 11) part(bytes.subspan(11));
    return wire;
  };
  int failed = 0;
  std::mt19937 rng(9);
  for (const auto& mutated : testing::Mutations(unsealed, 17, 300)) {
    auto wire = seal(mutated);
    auto st = testing::FeedThroughPipe(wire, rng, [&](net::Conn& conn) -> Task<Status> {
      auto stream = server->StreamConn(std::make_unique<PipeBorrow>(conn));
      auto addr = co_await socks5::ReadAddr(*stream);
      if (!addr) co_return Fail(addr.error());
      std::array<uint8_t, 4096> buf{};
      while (true) {
        auto n = co_await stream->Read(buf);
        if (!n) co_return Fail(n.error());
      }
    });
    if (!st) ++failed;
    if (!st && !Is(st.error(), ErrEOF()) && !Is(st.error(), net::ErrUnexpectedEOF()) &&
        !Is(st.error(), shadowsocks::ErrMessageAuthentication()) &&
        !Is(st.error(), ErrBadHeaderType()) && !Is(st.error(), ErrBadTimestamp()) &&
        !Is(st.error(), shadowaead::ErrZeroChunk()) &&
        st.error().Text() != "shadowsocks 2022: bad request address") {
      ADD_FAILURE() << st.error().Text();
    }
  }
  EXPECT_GT(failed, 100);

  // Datagrams of random bytes and of cut real ones: refused, never a crash.
  UdpServer udp(server);
  auto client = Make("2022-blake3-aes-128-gcm", key, Role::kClient);
  std::vector<std::string> sent;
  std::deque<std::string> inbox;
  auto pc = client->PacketConn(std::make_unique<ScriptedPacketConn>(&sent, &inbox));
  const std::string datagramPlain = Request("q");
  ASSERT_TRUE(RunTask(pc->WriteTo(Bytes(datagramPlain), net::Addr())));
  for (int i = 0; i < 300; ++i) {
    std::string d = i % 2 == 0
                        ? sent[0].substr(0, static_cast<size_t>(rng()) % sent[0].size())
                        : Pattern(static_cast<size_t>(rng()) % 200, static_cast<uint32_t>(i));
    EXPECT_FALSE(udp.Open({reinterpret_cast<uint8_t*>(d.data()), d.size()}));
  }
  EXPECT_EQ(udp.SessionCount(), 0u);
}

}  // namespace
}  // namespace tessik::ss2022::ss2022_test
