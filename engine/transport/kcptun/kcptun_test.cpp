// The KCP tunnel's settings, error correction, compression framing (against python3-snappy)
// and the client's session pool.

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "common/buf/little_endian.h"
#include "common/net/platform_dialer.h"
#include "testing/log_capture.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "testing/shadowsocks_peers.h"
#include "testing/wait.h"
#include "transport/kcptun/client.h"
#include "transport/kcptun/comp.h"
#include "transport/kcptun/config.h"
#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcp.h"
#include "transport/kcptun/server.h"

namespace tessik::kcptun {
namespace {

using namespace std::chrono_literals;

TEST(KcptunConfigTest, DefaultsModesAndRepairs) {
  testing::LogCapture logs;
  Config empty;
  empty.FillDefaults();
  EXPECT_EQ(empty.Key, "we're all ears");
  EXPECT_EQ(empty.Crypt, "aes");
  EXPECT_EQ(empty.Mode, "fast");
  EXPECT_EQ(std::tie(empty.NoDelay, empty.Interval, empty.Resend, empty.NoCongestion),
            std::make_tuple(0, 30, 2, 1));
  EXPECT_EQ(std::tie(empty.Conn, empty.MTU, empty.SndWnd, empty.RcvWnd, empty.DataShard,
                     empty.ParityShard),
            std::make_tuple(1, 1350, 128, 512, 10, 3));
  EXPECT_EQ(std::tie(empty.SockBuf, empty.SmuxVer, empty.SmuxBuf, empty.FrameSize, empty.StreamBuf,
                     empty.KeepAlive, empty.ScavengeTTL),
            std::make_tuple(4194304, 1, 4194304, 8192, 2097152, 10, 600));
  EXPECT_FALSE(empty.NoComp);
  EXPECT_TRUE(logs.Contains("built-in default key"));

  Config manual{.Key = "k", .Mode = "manual"};
  manual.FillDefaults();
  EXPECT_EQ(std::tie(manual.NoDelay, manual.Interval, manual.Resend, manual.NoCongestion),
            std::make_tuple(0, 50, 0, 0));

  Config v3{.Key = "k", .SmuxVer = 3};
  v3.FillDefaults();
  EXPECT_EQ(v3.SmuxVer, 2);
  EXPECT_EQ(logs.Count("unsupported smux version: 3"), 1);

  Config expire{.Key = "k", .AutoExpire = 599};
  expire.FillDefaults();
  EXPECT_TRUE(logs.Contains("WARNING: scavengettl is bigger than autoexpire"));

  Config upper{.Key = "k", .Crypt = "AES"};
  upper.FillDefaults();
  EXPECT_NE(NewBlock(upper), nullptr);
  EXPECT_EQ(upper.Crypt, "aes");
  Config null{.Key = "k", .Crypt = "null"};
  EXPECT_EQ(NewBlock(null), nullptr);
}

// Every cipher decrypts what it encrypted, and changes the bytes it encrypts (but "none").
TEST(KcptunConfigTest, CiphersRoundTrip) {
  for (const char* name : {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5",
                           "3des", "tea", "xtea", "xor", "none"}) {
    SCOPED_TRACE(name);
    Config c{.Key = "k", .Crypt = name};
    auto block = NewBlock(c);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(c.Crypt, name);
    std::vector<uint8_t> plain(1037);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
    auto packet = plain;
    block->Encrypt(packet);
    if (std::string(name) != "none") {
      EXPECT_NE(packet, plain);
    }
    block->Decrypt(packet);
    EXPECT_EQ(packet, plain);
  }
}

// Two KCP ends wired back to back; `now` is in milliseconds.
struct KcpPair {
  std::vector<std::vector<uint8_t>> toB, toA;
  Kcp a{7, [this](std::span<const uint8_t> p) { toB.emplace_back(p.begin(), p.end()); }};
  Kcp b{7, [this](std::span<const uint8_t> p) { toA.emplace_back(p.begin(), p.end()); }};
  uint32_t now = 1000;
  std::vector<uint8_t> received;  // what `b` read, in order

  explicit KcpPair(int nc) {
    for (Kcp* k : {&a, &b}) {
      k->SetNoDelay(0, 10, 0, nc);
      k->SetWindow(128, 128);
      k->SetMtu(1400);
    }
  }
  // Data segments in what `a` has sent since the last call.
  size_t SentPushes() {
    size_t n = 0;
    for (const auto& p : toB) {
      for (size_t at = 0; at + kKcpOverhead <= p.size();
           at += kKcpOverhead + buf::Le32(p.data() + at + 20)) {
        n += p[at + 4] == 81;
      }
    }
    return n;
  }
  // One round trip: `a` sends what its windows allow, `b` takes it and acknowledges.
  size_t Round() {
    a.Flush(now);
    const size_t sent = SentPushes();
    now += 5;
    for (auto& p : toB) b.Input(p, now);
    toB.clear();
    std::vector<uint8_t> chunk(1 << 16);
    while (size_t n = b.Recv(chunk))
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    b.Flush(now);
    now += 5;
    for (auto& p : toA) a.Input(p, now);
    toA.clear();
    return sent;
  }
};

// With congestion control on ("nc" 0) a sender starts with one segment in flight, grows with
// the acknowledgements, and falls back to one when a segment times out; off, the send and
// receive windows alone bound it.
TEST(KcpTest, CongestionWindow) {
  const std::vector<uint8_t> data = testing::Pattern(200 * 1376, 3);
  KcpPair on(0);
  on.a.Send(data);
  EXPECT_EQ(on.Round(), 1u);
  EXPECT_EQ(on.Round(), 2u);
  size_t sent = 3;
  int rounds = 2;
  while (sent < 200 && rounds < 100) {
    sent += on.Round();
    ++rounds;
  }
  EXPECT_EQ(sent, 200u);
  EXPECT_GT(on.a.Cwnd(), 8u);
  EXPECT_LT(rounds, 60);  // more than one segment a round trip
  EXPECT_TRUE(on.received == data);

  // Every packet lost: the time-out takes the window back to one segment.
  on.a.Send(std::span(data).first(20 * 1376));
  on.a.Flush(on.now);
  on.toB.clear();
  on.now += 70000;
  on.a.Flush(on.now);
  EXPECT_EQ(on.a.Cwnd(), 1u);

  KcpPair off(1);
  off.a.Send(data);
  EXPECT_EQ(off.Round(), 128u);
}

// A group with up to `parity` shards lost gives back exactly the lost packets.
TEST(KcptunFecTest, RecoversLostDataShards) {
  struct Case {
    std::vector<int> lost;  // shard indexes, data 0-9, parity 10-12
    size_t recovered;
  } cases[] = {{{}, 0}, {{0}, 1}, {{3, 7, 9}, 3}, {{1, 10, 12}, 1}, {{0, 1, 2, 3}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lost));
    FecEncoder encoder(10, 3);
    FecDecoder decoder(10, 3);
    std::vector<std::vector<uint8_t>> packets, shards;
    for (int i = 0; i < 10; ++i) {
      std::vector<uint8_t> packet(30 + 97 * i, static_cast<uint8_t>(i + 1));
      packet[0] = static_cast<uint8_t>(i);
      packets.push_back(packet);
      std::vector<uint8_t> shard(kFecHeaderPlusSize);
      shard.insert(shard.end(), packet.begin(), packet.end());
      std::vector<std::vector<uint8_t>> parity;
      encoder.Encode(shard, parity);
      shards.push_back(shard);
      EXPECT_EQ(parity.size(), i == 9 ? 3u : 0u);
      for (auto& p : parity) shards.push_back(std::move(p));
    }
    std::vector<std::vector<uint8_t>> got;
    size_t direct = 0;
    for (int i = 0; i < 13; ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
      auto out = decoder.Decode(shards[i]);
      if (i < 10) ++direct;
      got.insert(got.end(), out.begin(), out.end());
    }
    ASSERT_EQ(got.size(), direct + c.recovered);
    for (const auto& packet : got) EXPECT_EQ(packet, packets[packet[0]]);
  }
}

std::string Pattern(size_t n) {
  std::mt19937 rng(3);
  std::string out(n, '\0');
  // Half random, half repeated: some chunks compress, some are stored.
  for (size_t i = 0; i < n; ++i) out[i] = i < n / 2 ? static_cast<char>(rng()) : 'a' + i % 7;
  return out;
}

// python3-snappy's framing; its C checksum fails on Debian's Python 3.11 (a "#" format
// without PY_SSIZE_T_CLEAN), so the CRC-32C is computed in Python here.
const char kPython[] = R"(import snappy, snappy.snappy, sys
table = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (0x82f63b78 ^ (c >> 1)) if c & 1 else c >> 1
    table.append(c)
def crc32c(data):
    c = 0xffffffff
    for b in data:
        c = table[(c ^ b) & 0xff] ^ (c >> 8)
    return c ^ 0xffffffff
snappy.snappy._crc32c = crc32c
data = sys.stdin.buffer.read()
if sys.argv[1] == 'd':
    sys.stdout.buffer.write(snappy.StreamDecompressor().decompress(data))
else:
    sys.stdout.buffer.write(snappy.StreamCompressor().compress(data))
)";

// Debian's own interpreter, where python3-snappy is installed (a python3 earlier on PATH may
// be another one).
std::string Python() {
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  auto py = testing::FindProgram("python3");
  return py ? *py : std::string();
}

bool HavePythonSnappy() {
  const std::string py = Python();
  return !py.empty() &&
         testing::ExitedWith(testing::RunBounded({py, "-c", "import snappy"}, "", 10s), 0);
}

TEST(KcptunCompStreamTest, FramingAgainstPythonSnappy) {
  if (!HavePythonSnappy()) GTEST_SKIP() << "python3-snappy missing";
  const std::string py = Python();
  const std::string body = Pattern(200000);
  auto* fake = new testing::FakeConn;
  CompStream stream{std::unique_ptr<net::Conn>(fake)};
  auto wrote =
      BlockOn(Workers::Default().Next(),
              stream.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), 100000)));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 100000u);
  wrote = BlockOn(
      Workers::Default().Next(),
      stream.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()) + 100000, 100000)));
  ASSERT_TRUE(wrote);
  auto ran = testing::RunBounded({py, "-c", kPython, "d"}, fake->written, 30s);
  ASSERT_TRUE(testing::ExitedWith(ran, 0));
  EXPECT_TRUE(ran.out == body);

  // What python writes reads back here.
  ran = testing::RunBounded({py, "-c", kPython, "c"}, body, 30s);
  ASSERT_TRUE(testing::ExitedWith(ran, 0));
  auto* in = new testing::FakeConn;
  in->Push(ran.out);
  CompStream reader{std::unique_ptr<net::Conn>(in)};
  std::string back;
  while (back.size() < body.size()) {
    std::vector<uint8_t> buf(70000);
    auto n = BlockOn(Workers::Default().Next(), reader.Read(buf));
    ASSERT_TRUE(n) << n.error().Text();
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_TRUE(back == body);

  // A flipped bit in a chunk fails its checksum.
  std::string bad = ran.out;
  bad[bad.size() - 1] ^= 1;
  auto* corrupt = new testing::FakeConn;
  corrupt->Push(bad);
  corrupt->Push(Error::New("end"));
  CompStream badReader{std::unique_ptr<net::Conn>(corrupt)};
  Result<size_t> n = size_t{0};
  for (int i = 0; i < 10 && n; ++i) {
    std::vector<uint8_t> buf(70000);
    n = BlockOn(Workers::Default().Next(), badReader.Read(buf));
  }
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "snappy: corrupt input");
}

// Dials that give a UDP socket towards a port nobody reads: a KCP stream opens without an
// answer, which is all the pool needs.
struct CountingDial {
  int calls = 0;
  bool fail = false;
};

DialFunc Dialer(std::shared_ptr<CountingDial> counter) {
  return [counter](context::ContextPtr ctx) -> Task<Result<DialResult>> {
    ++counter->calls;
    if (counter->fail) co_return Fail(Error::New("dial refused"));
    net::ListenConfig lc;
    auto pc = co_await lc.ListenPacket(ctx, "udp4", "127.0.0.1:0");
    if (!pc) co_return Fail(pc.error());
    co_return DialResult{std::move(*pc),
                         net::Addr::Udp(net::IpAddr::V4Loopback(), testing::FreeLoopbackPort())};
  };
}

TEST(KcptunClientTest, SlotsRotateAndFailedDialsRetry) {
  auto client = Client::New(Config{.Key = "k", .Conn = 3});
  auto counter = std::make_shared<CountingDial>();
  std::vector<uint16_t> slots;
  std::vector<std::unique_ptr<net::Conn>> streams;
  for (int i = 0; i < 7; ++i) {
    slots.push_back(i == 0 ? 0 : client->NextSlot());
    auto s = BlockOn(Workers::Default().Next(),
                     client->OpenStream(context::Background(), Dialer(counter)));
    ASSERT_TRUE(s) << s.error().Text();
    streams.push_back(std::move(*s));
  }
  EXPECT_EQ(slots, (std::vector<uint16_t>{0, 1, 2, 0, 1, 2, 0}));
  EXPECT_EQ(client->SessionsMade(), 3u);
  EXPECT_EQ(counter->calls, 3);

  auto failing = Client::New(Config{.Key = "k"});
  auto refused = std::make_shared<CountingDial>();
  refused->fail = true;
  auto s = BlockOn(Workers::Default().Next(),
                   failing->OpenStream(context::Background(), Dialer(refused)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "dial refused");
  refused->fail = false;
  s = BlockOn(Workers::Default().Next(),
              failing->OpenStream(context::Background(), Dialer(refused)));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(refused->calls, 2);

  // After Close no stream opens: nothing would retire the sessions any more.
  failing->Close();
  s = BlockOn(Workers::Default().Next(),
              failing->OpenStream(context::Background(), Dialer(refused)));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrClientClosed()));
}

TEST(KcptunClientTest, ConnThatLeavesNoSlotIsRefused) {
  EXPECT_TRUE(CheckConn(0));
  EXPECT_TRUE(CheckConn(65535));
  EXPECT_FALSE(CheckConn(-1));
  EXPECT_FALSE(CheckConn(65536));
  EXPECT_FALSE(CheckConn(131072));
}

}  // namespace
}  // namespace tessik::kcptun

namespace tessik::kcptun {
namespace {

Task<void> CloseBoth(std::unique_ptr<net::Conn> conn, std::shared_ptr<net::PacketConn> socket) {
  (void)conn->Close();
  (void)socket->Close();
  co_return;
}

TEST(KcptunClientTest, KeepAliveTimeout) {
  EXPECT_EQ(MuxConfigOf(Config{.KeepAlive = 10}).KeepAliveTimeout, std::chrono::seconds(30));
  EXPECT_EQ(MuxConfigOf(Config{.KeepAlive = 29}).KeepAliveTimeout, std::chrono::seconds(30));
  EXPECT_EQ(MuxConfigOf(Config{.KeepAlive = 40}).KeepAliveTimeout, std::chrono::seconds(120));
}

// Debian's kcptun-client in front of our server, whose handler echoes each stream: every
// cipher family and the settings that change the wire.
TEST(KcptunServerTest, KcptunClientThroughOurServer) {
  if (!testing::FindProgram("kcptun-client")) GTEST_SKIP() << "kcptun-client missing";
  struct Case {
    std::vector<std::string> client;
    Config server;
  } cases[] = {
      {{"--crypt", "aes"}, Config{.Crypt = "aes"}},
      {{"--crypt", "salsa20", "--nocomp"}, Config{.Crypt = "salsa20", .NoComp = true}},
      {{"--crypt", "tea", "--mode", "fast3"}, Config{.Crypt = "tea", .Mode = "fast3"}},
      {{"--crypt", "none", "--ds", "0", "--ps", "0"},
       Config{.Crypt = "none", .DataShard = -1, .ParityShard = -1}},
      // 1 MiB each way is past the 256 KiB a stream may send before its peer's first window.
      {{"--smuxver", "2"}, Config{.SmuxVer = 2}},
      // Congestion control on at both ends.
      {{"--mode", "manual", "--nc", "0"}, Config{.Mode = "manual"}},
  };
  testing::TempDir dir;
  for (auto c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.client));
    c.server.Key = "server key";
    auto worker = Workers::Default().Next();
    net::ListenConfig lc;
    auto pc = BlockOn(worker, lc.ListenPacket(context::Background(), "udp4", "127.0.0.1:0"));
    ASSERT_TRUE(pc) << pc.error().Text();
    std::shared_ptr<net::PacketConn> socket(std::move(*pc));
    const uint16_t kcpPort = socket->LocalAddr().Port();
    auto server = std::make_shared<Server>(c.server);
    Server::Handler echo = [](std::unique_ptr<net::Conn> conn) -> Task<void> {
      std::vector<uint8_t> buf(32768);
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) break;
        if (!co_await conn->Write(std::span(buf).first(*n))) break;
      }
    };
    auto serve = [server, socket, echo]() -> Task<void> {
      (void)co_await server->Serve(*socket, echo);
    };
    Spawn(worker, std::move(serve));

    const uint16_t tcpPort = testing::FreeLoopbackPort();
    std::vector<std::string> argv = {*testing::FindProgram("kcptun-client"),
                                     "-l",
                                     "127.0.0.1:" + std::to_string(tcpPort),
                                     "-r",
                                     "127.0.0.1:" + std::to_string(kcpPort),
                                     "--key",
                                     "server key"};
    argv.insert(argv.end(), c.client.begin(), c.client.end());
    auto client = testing::PeerProcess::Start(argv, dir.path() + "/client.log");
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->WaitListening(tcpPort));
    auto conn = BlockOn(worker, testing::DialTcp(tcpPort));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto data = testing::Pattern(1 << 20, 5);
    auto back = BlockOn(worker, testing::EchoThrough(**conn, data));
    ASSERT_TRUE(back) << back.error().Text() << (*client)->Log();
    EXPECT_TRUE(*back == data);
    BlockOn(worker, CloseBoth(std::move(*conn), socket));
  }
}

}  // namespace
}  // namespace tessik::kcptun

namespace tessik::kcptun {
namespace {

// With "autoexpire" 60 and "scavengettl" 600 on a fake clock: a call after 60 s makes a new
// session, and the old one is closed at the first five-second tick after 660 s.
TEST(KcptunClientTest, ExpiredSessionRetiredAfterItsTtl) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  const auto start = Client::Clock::now();
  auto client = Client::New(Config{.Key = "k", .AutoExpire = 60, .ScavengeTTL = 600},
                            [now, start] { return start + std::chrono::seconds(now->load()); });
  auto counter = std::make_shared<CountingDial>();
  auto worker = Workers::Default().Next();
  auto first = BlockOn(worker, client->OpenStream(context::Background(), Dialer(counter)));
  ASSERT_TRUE(first);
  now->store(30);
  auto same = BlockOn(worker, client->OpenStream(context::Background(), Dialer(counter)));
  ASSERT_TRUE(same);
  EXPECT_EQ(client->SessionsMade(), 1u);
  now->store(61);
  auto second = BlockOn(worker, client->OpenStream(context::Background(), Dialer(counter)));
  ASSERT_TRUE(second);
  EXPECT_EQ(client->SessionsMade(), 2u);

  testing::LogCapture logs;
  const auto level = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  now->store(661);
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return logs.Count("scavenger: session closed due to ttl") == 1; }, 7s));
  log::SetLevel(level);
  // The old session's streams end with it; the new one's go on.
  std::vector<uint8_t> buf(16);
  auto read = BlockOn(worker, (*first)->Read(buf));
  EXPECT_FALSE(read);
  auto wrote = BlockOn(worker, (*second)->Write(buf));
  EXPECT_TRUE(wrote);
  client->Close();
}

}  // namespace
}  // namespace tessik::kcptun
