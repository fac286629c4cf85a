// mieru sessions over a datagram link in memory that loses, duplicates and reorders datagrams:
// bytes arrive whole and in order both ways, closes end both sides, and a server that stops
// answering ends the session with a time-out. The server's admission rules too.

#include "transport/mieru/packet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>

#include "common/runtime.h"

namespace tessik::mieru {
namespace {

using namespace std::chrono_literals;

int64_t PktTestNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How the link treats the n-th datagram in one direction.
struct Loss {
  int dropEvery = 0;       // every n-th is lost
  int dupEvery = 0;        // every n-th arrives twice
  int delayEvery = 0;      // every n-th arrives after the next one
  bool blackhole = false;  // nothing arrives
};

class Direction {
 public:
  explicit Direction(Loss loss) : loss_(loss) {}
  // The datagrams that arrive for `d`, in the order they arrive.
  std::vector<std::vector<uint8_t>> Pass(std::vector<uint8_t> d) {
    std::lock_guard lock(mu_);
    ++n_;
    std::vector<std::vector<uint8_t>> out;
    if (loss_.blackhole || (loss_.dropEvery && n_ % loss_.dropEvery == 0)) return out;
    if (loss_.delayEvery && n_ % loss_.delayEvery == 0 && !held_) {
      held_ = std::move(d);
      return out;
    }
    if (loss_.dupEvery && n_ % loss_.dupEvery == 0) out.push_back(d);
    out.push_back(std::move(d));
    if (held_) {
      out.push_back(std::move(*held_));
      held_.reset();
    }
    return out;
  }
  void SetLoss(Loss loss) {
    std::lock_guard lock(mu_);
    loss_ = loss;
  }

 private:
  std::mutex mu_;
  Loss loss_;
  uint64_t n_ = 0;
  std::optional<std::vector<uint8_t>> held_;
};

const net::Addr kClientAddr = net::Addr::Udp(*net::IpAddr::Parse("192.0.2.1"), 40000);
const net::Addr kServerAddr = net::Addr::Udp(*net::IpAddr::Parse("192.0.2.2"), 443);

// The client's socket: what it writes goes through `up` to the server, what the server sends
// comes back through `down` into its queue.
using Inbox = sync::Channel<std::vector<uint8_t>>;
class LinkPacketConn final : public net::PacketConn {
 public:
  LinkPacketConn(std::shared_ptr<Direction> up, std::function<void(std::vector<uint8_t>)> deliver,
                 std::shared_ptr<Inbox> inbox)
      : up_(std::move(up)), deliver_(std::move(deliver)), inbox_(std::move(inbox)) {}
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    auto d = co_await inbox_->Receive();
    if (!d) co_return Fail(ErrNetClosing());
    const size_t n = std::min(buffer.size(), d->size());
    std::memcpy(buffer.data(), d->data(), n);
    co_return net::ReadFromResult{n, kServerAddr};
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr&) override {
    if (inbox_->IsClosed()) co_return Fail(ErrNetClosing());
    for (auto& d : up_->Pass({bytes.begin(), bytes.end()})) deliver_(std::move(d));
    co_return bytes.size();
  }
  Status Close() override {
    inbox_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return kClientAddr; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<Direction> up_;
  std::function<void(std::vector<uint8_t>)> deliver_;
  std::shared_ptr<Inbox> inbox_;
};

// A client and a server joined by the lossy link; the server echoes every session.
struct Link {
  std::shared_ptr<Direction> up, down;
  std::shared_ptr<PacketServer> server;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>(4096);
  std::unique_ptr<LinkPacketConn> owned;  // the client's, until its underlay takes it
  std::atomic<int> accepted{0};

  using Serve = std::function<Task<void>(std::unique_ptr<net::Conn>)>;
  Link(Loss upLoss, Loss downLoss, asio::any_io_executor ex, Serve serve = Echo) {
    up = std::make_shared<Direction>(upLoss);
    down = std::make_shared<Direction>(downLoss);
    auto weakServer = std::make_shared<std::weak_ptr<PacketServer>>();
    owned = std::make_unique<LinkPacketConn>(
        up,
        [ex, weakServer](std::vector<uint8_t> d) {
          // The server reads on its own worker, as a socket's reader would.
          asio::post(ex, [weakServer, d = std::move(d)] {
            if (auto s = weakServer->lock()) s->Input(d, kClientAddr, PktTestNow());
          });
        },
        inbox);
    auto send = [down = down, inbox = inbox](std::span<const uint8_t> d, const net::Addr&) {
      for (auto& one : down->Pass({d.begin(), d.end()})) (void)inbox->TrySend(std::move(one));
    };
    auto accept = [this, ex, serve](std::unique_ptr<net::Conn> session, std::string user) {
      EXPECT_EQ(user, "bob");
      ++accepted;
      Spawn(ex, serve(std::move(session)));
    };
    server = PacketServer::New({{"bob", HashPassword("pw", "bob")}}, false,
                               std::make_shared<ReplayCache>(), {}, send, kServerAddr, accept, ex);
    *weakServer = server;
  }
  ~Link() { server->Close(); }

  static Task<void> Echo(std::unique_ptr<net::Conn> c) {
    std::vector<uint8_t> buf(8192);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
    (void)c->Close();
  }
};

std::vector<uint8_t> PktTestPattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return v;
}

// Writes `data` and reads back as much, then closes: what came back, or the error's text.
Task<std::string> RoundTrip(std::unique_ptr<net::Conn> c, std::vector<uint8_t> data) {
  (void)c->SetReadDeadline(net::DeadlineAfter(60s));
  auto self = co_await asio::this_coro::executor;
  auto writer = [](net::Conn* conn, const std::vector<uint8_t>* d) -> Task<void> {
    for (size_t off = 0; off < d->size(); off += 50000) {
      const size_t n = std::min<size_t>(50000, d->size() - off);
      if (!co_await conn->Write(std::span(*d).subspan(off, n))) co_return;
    }
  };
  Spawn(self, writer(c.get(), &data));
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(16384);
  while (got.size() < data.size()) {
    auto n = co_await c->Read(buf);
    if (!n) co_return n.error().Text();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  (void)c->Close();
  co_return got == data ? "same" : "differs";
}

TEST(MieruPacketTest, BytesArriveWholeOverALossyLink) {
  struct Row {
    const char* what;
    Loss up, down;
    size_t bytes;
  };
  const Row rows[] = {
      {"clean", {}, {}, 1 << 20},
      {"loss both ways", {.dropEvery = 7}, {.dropEvery = 5}, 256 << 10},
      {"duplicates and reordering",
       {.dupEvery = 3, .delayEvery = 4},
       {.dupEvery = 5, .delayEvery = 3},
       256 << 10},
  };
  auto ex = Workers::Default().Next();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Link link(row.up, row.down, ex);
    auto run = [&]() -> Task<std::string> {
      auto s = co_await OpenClientPacketSession(std::move(link.owned), kServerAddr, "bob", "pw",
                                                HandshakeMode::Standard, {});
      if (!s) co_return s.error().Text();
      co_return co_await RoundTrip(std::move(*s), PktTestPattern(row.bytes));
    };
    EXPECT_EQ(BlockOn(ex, run()), "same");
    EXPECT_EQ(link.accepted.load(), 1);
  }
}

// A reader that stops for a while: the sender fills the window, waits while it is shut and
// goes on once it reopens; nothing is lost and the session does not time out.
TEST(MieruPacketTest, ASlowReaderShutsTheWindowAndOpensItAgain) {
  auto ex = Workers::Default().Next();
  const auto body = PktTestPattern(2 << 20);  // more than a window holds
  auto send = [&body](std::unique_ptr<net::Conn> c) -> Task<void> {
    (void)co_await c->Write(body);
    std::vector<uint8_t> buf(16);
    (void)co_await c->Read(buf);  // until the client closes
    (void)c->Close();
  };
  Link link({.dropEvery = 13}, {.dropEvery = 17}, ex, send);
  auto run = [&]() -> Task<std::string> {
    auto s = co_await OpenClientPacketSession(std::move(link.owned), kServerAddr, "bob", "pw",
                                              HandshakeMode::Standard, {});
    if (!s) co_return s.error().Text();
    (void)(*s)->SetReadDeadline(net::DeadlineAfter(60s));
    (void)co_await SleepFor(1500ms);
    std::vector<uint8_t> got, buf(65536);
    while (got.size() < body.size()) {
      auto n = co_await (*s)->Read(buf);
      if (!n) co_return n.error().Text();
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    (void)(*s)->Close();
    co_return got == body ? "same" : "differs";
  };
  EXPECT_EQ(BlockOn(ex, run()), "same");
}

TEST(MieruPacketTest, SessionsShareASocketAndCloseOnBothSides) {
  auto ex = Workers::Default().Next();
  Link link({.dropEvery = 9}, {.dropEvery = 11}, ex);
  auto run = [&]() -> Task<std::string> {
    const Key key = KeyAt(HashPassword("pw", "bob"), PktTestNow());
    auto u = PacketUnderlay::Client(std::move(link.owned), kServerAddr, key, "bob",
                                    co_await asio::this_coro::executor);
    std::vector<std::unique_ptr<net::Conn>> sessions;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await u->Open(i == 0 ? HandshakeMode::Standard : HandshakeMode::NoWait);
      if (!s) co_return s.error().Text();
      sessions.push_back(std::move(*s));
    }
    std::string out = std::to_string(u->Sessions());
    for (auto& s : sessions) {
      out += " " + co_await RoundTrip(std::move(s), PktTestPattern(100000));
    }
    // The closes are answered: the underlay lets its last session go and closes its socket.
    for (int i = 0; i < 500 && !u->Broken(); ++i) (void)co_await SleepFor(10ms);
    out += u->Broken() ? " closed" : " open";
    co_return out;
  };
  EXPECT_EQ(BlockOn(ex, run()), "3 same same same closed");
  EXPECT_EQ(link.accepted.load(), 3);
}

TEST(MieruPacketTest, ASilentServerEndsTheSessionAndGarbageIsDropped) {
  auto ex = Workers::Default().Next();
  Link link({}, {}, ex);
  // Datagrams that open under no user's key leave no client behind.
  link.server->Input(PktTestPattern(200), kClientAddr, PktTestNow());
  DatagramSealer wrong{KeyAt(HashPassword("nope", "bob"), PktTestNow()), "bob", {}};
  Metadata open;
  link.server->Input(wrong.Seal(open, {}), kClientAddr, PktTestNow());
  // A data segment under the right key does not open a client either.
  DatagramSealer right{KeyAt(HashPassword("pw", "bob"), PktTestNow()), "bob", {}};
  Metadata data;
  data.type = ProtocolType::DataClientToServer;
  data.session = 5;
  link.server->Input(right.Seal(data, PktTestPattern(10)), kClientAddr, PktTestNow());
  EXPECT_EQ(link.server->Clients(), 0u);
  // An open request opens one; the same datagram sent again (a replay) opens nothing more.
  open.session = 9;
  open.minutes = static_cast<uint32_t>(PktTestNow() / 60);
  const auto first = right.Seal(open, {});
  link.server->Input(first, kServerAddr, PktTestNow());
  EXPECT_EQ(link.server->Clients(), 1u);
  link.server->Input(first, net::Addr::Udp(*net::IpAddr::Parse("192.0.2.9"), 1), PktTestNow());
  EXPECT_EQ(link.server->Clients(), 1u);

  // Once the server stops answering, the session's reads end with a time-out.
  auto run = [&]() -> Task<std::string> {
    auto s = co_await OpenClientPacketSession(std::move(link.owned), kServerAddr, "bob", "pw",
                                              HandshakeMode::Standard, {}, {100ms, 2s});
    if (!s) co_return s.error().Text();
    link.down->SetLoss({.blackhole = true});
    const auto bytes = PktTestPattern(10);
    (void)co_await (*s)->Write(bytes);
    std::vector<uint8_t> buf(100);
    auto n = co_await (*s)->Read(buf);
    co_return n ? "read" : n.error().Text();
  };
  EXPECT_EQ(BlockOn(ex, run()), "mieru session timed out");
}

TEST(MieruPacketTest, ADatagramOpensWithItsOwnNonces) {
  DatagramSealer sealer{KeyAt(HashPassword("pw", "bob"), PktTestNow()), "bob", {}};
  Metadata m;
  m.type = ProtocolType::DataClientToServer;
  m.session = 77;
  m.seq = 3;
  const auto payload = PktTestPattern(kMaxUdpPayload);
  const auto d = sealer.Seal(m, payload);
  EXPECT_LE(d.size(), kUdpMtu);
  EXPECT_TRUE(MatchesUserHint(std::span<const uint8_t, kNonceSize>(d.data(), kNonceSize), "bob"));
  auto opened = OpenDatagram(sealer.key, d);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->meta.session, 77u);
  EXPECT_EQ(opened->meta.seq, 3u);
  EXPECT_EQ(opened->payload, payload);
  // A flipped bit anywhere in the sealed parts, or a cut, opens nothing.
  for (size_t at : {size_t{30}, kNonceSize + kSealedMetadataSize + 30, d.size() - 1 - 40}) {
    auto bad = d;
    bad[at] ^= 1;
    EXPECT_FALSE(OpenDatagram(sealer.key, bad)) << at;
  }
  EXPECT_FALSE(OpenDatagram(sealer.key, std::span(d).first(d.size() - 1 - 32)));
}

}  // namespace
}  // namespace tessik::mieru
