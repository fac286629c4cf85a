// Two user-space stacks joined by an in-memory link that can lose packets: connections both
// ways, byte-exact under loss (with and without selective acknowledgements), only the holes of
// a burst sent again, half and full close, resets, a closed receive window, UDP and malformed
// packets.

#include "listener/netstack/netstack.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/net/read_waiter.h"
#include "common/sync/channel.h"
#include "listener/netstack/ip.h"
#include "testing/wait.h"

namespace tessik::listener::netstack {
namespace {

using namespace std::chrono_literals;

// A link between two stacks: what one sends the other receives, from a thread of the link's
// own (a stack's output must not call into a stack directly).
// `drop` decides, per packet, whether it is lost.
class Link {
 public:
  explicit Link(uint32_t largeSegment = 0, uint32_t shards = 1, uint32_t lanes = 1) {
    for (int side = 0; side < 2; ++side) {
      Options o;
      o.MTU = 1500;
      o.LargeSegment = largeSegment;
      o.Shards = shards;
      o.Lanes = lanes;
      o.Executor = Workers::Default().Next();
      o.BufferSize = 256 * 1024;
      o.SynRetries = 2;
      o.Output = [this, side](std::span<const uint8_t> pkt, uint32_t segmentSize, uint32_t lane) {
        std::lock_guard lock(mu_);
        if (segmentSize != 0) ++large;
        // IPv4 here: both ports, after a 20-byte header. A reset can be a segment of no
        // connection (any more), sent on the first lane.
        if ((pkt[20 + 13] & 0x04) == 0) lanes_[side][ip::Load32(&pkt[20])].insert(lane);
        const size_t dataAt = 20 + static_cast<size_t>(pkt[20 + 12] >> 4) * 4;
        if ((pkt[0] >> 4) == 4 && pkt.size() > dataAt) {
          sent_[side].push_back(
              {ip::Load32(&pkt[24]), std::this_thread::get_id() == pumpId_, lastAck_[side].load()});
        }
        queue_.push_back(
            {1 - side, segmentSize != 0, std::vector<uint8_t>(pkt.begin(), pkt.end())});
        cv_.notify_one();
      };
      stacks_[side] = Netstack::New(std::move(o));
    }
    std::lock_guard lock(mu_);
    pump_ = std::thread([this] { Pump(); });
    pumpId_ = pump_.get_id();
  }
  ~Link() {
    for (auto& s : stacks_) s->Close();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    pump_.join();
  }
  Netstack& operator[](int side) { return *stacks_[side]; }
  void SetDrop(std::function<bool(std::span<const uint8_t>)> drop) {
    std::lock_guard lock(mu_);
    drop_ = std::move(drop);
  }
  // Changes each packet on its way, before `drop` sees it.
  void SetRewrite(std::function<void(std::vector<uint8_t>&)> rewrite) {
    std::lock_guard lock(mu_);
    rewrite_ = std::move(rewrite);
  }
  // The data segments a side sent (IPv4), in order: each one's number, whether the link's
  // own thread sent it (in answer to what it delivered) rather than a timer or a writer, and
  // the acknowledgement last delivered to the side by then.
  struct Sent {
    uint32_t seq;
    bool fromLink;
    uint32_t ackBefore;
  };
  std::vector<Sent> SentData(int side) {
    std::lock_guard lock(mu_);
    return sent_[side];
  }
  // While held, packets queue up undelivered: what both ends send meanwhile crosses.
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_one();
  }
  std::atomic<int> dropped{0};
  std::atomic<int> large{0};  // segments sent for the link to cut
  // The lanes each of a side's connections (by its ports) sent on.
  std::map<uint32_t, std::set<uint32_t>> Lanes(int side) {
    std::lock_guard lock(mu_);
    return lanes_[side];
  }

 private:
  void Pump() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || (!held_ && !queue_.empty()); });
      if (stop_) return;
      auto batch = std::move(queue_);
      queue_.clear();
      auto drop = drop_;
      auto rewrite = rewrite_;
      lock.unlock();
      bool touched[2] = {false, false};
      for (auto& [side, partial, pkt] : batch) {
        if (rewrite) rewrite(pkt);
        if (drop && drop(pkt)) {
          ++dropped;
          continue;
        }
        if ((pkt[0] >> 4) == 4 && pkt.size() >= 40 && (pkt[33] & 0x10) != 0) {
          lastAck_[side] = ip::Load32(&pkt[28]);
        }
        // A large segment passes whole, as a device hands it to a local socket, and in a
        // pooled block the stack may keep, as the TUN's reader gives it.
        if (partial) {
          auto block = buf::NewSize(pool::kMaxClassSize - 1);
          block.Write(pkt);
          stacks_[side]->Input(block.Bytes(), partial, &block);
        } else {
          stacks_[side]->Input(pkt, partial);
        }
        touched[side] = true;
      }
      for (int side = 0; side < 2; ++side) {
        if (touched[side]) stacks_[side]->Flush();
      }
      lock.lock();
    }
  }

  std::shared_ptr<Netstack> stacks_[2];
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::tuple<int, bool, std::vector<uint8_t>>> queue_;
  bool stop_ = false, held_ = false;
  std::function<bool(std::span<const uint8_t>)> drop_;
  std::function<void(std::vector<uint8_t>&)> rewrite_;
  std::map<uint32_t, std::set<uint32_t>> lanes_[2];
  std::vector<Sent> sent_[2];
  std::atomic<uint32_t> lastAck_[2] = {0, 0};
  std::thread pump_;
  std::thread::id pumpId_;
};

Endpoint E(const char* addr, uint16_t port) {
  return Endpoint{*net::IpAddr::Parse(addr), port};
}

// The TCP header of an IPv4 or IPv6 packet and its options; empty for anything else.
struct TcpView {
  ip::Parsed p;
  uint8_t* tcp = nullptr;
  std::span<uint8_t> opts;
  size_t payload = 0;
};
TcpView ViewTcp(std::span<uint8_t> pkt) {
  TcpView v;
  if (!ip::Parse(pkt, v.p) || v.p.proto != ip::kTCP || v.p.length - v.p.l4 < 20) return {};
  v.tcp = &pkt[v.p.l4];
  const size_t dataOff = static_cast<size_t>(v.tcp[12] >> 4) * 4;
  v.opts = std::span<uint8_t>(v.tcp + 20, dataOff - 20);
  v.payload = v.p.length - v.p.l4 - dataOff;
  return v;
}

// Makes an opening segment offer no selective acknowledgements: the peer of a stack that
// lacks them.
void StripSackPermitted(std::vector<uint8_t>& pkt) {
  TcpView v = ViewTcp(pkt);
  if (v.tcp == nullptr || (v.tcp[13] & 0x02) == 0) return;
  for (size_t i = 0; i + 1 < v.opts.size();) {
    if (v.opts[i] == 0) break;
    if (v.opts[i] == 1) {
      ++i;
      continue;
    }
    if (v.opts[i] == 4 && v.opts[i + 1] == 2) v.opts[i] = v.opts[i + 1] = 1;
    i += std::max<size_t>(v.opts[i + 1], 2);
  }
  const size_t tcpLen = v.p.length - v.p.l4;
  ip::Store16(v.tcp + 16, 0);
  ip::Store16(
      v.tcp + 16,
      static_cast<uint16_t>(~ip::Fold(ip::SumWords({v.tcp, tcpLen}, ip::PseudoSum(v.p, tcpLen)))));
}

// Whether the segment carries a selective acknowledgement's blocks.
bool HasSackBlocks(std::span<uint8_t> pkt) {
  TcpView v = ViewTcp(pkt);
  for (size_t i = 0; i + 1 < v.opts.size();) {
    if (v.opts[i] == 0) break;
    if (v.opts[i] == 1) {
      ++i;
      continue;
    }
    if (v.opts[i] == 5) return true;
    i += std::max<size_t>(v.opts[i + 1], 2);
  }
  return false;
}

// Sequence numbers compared modulo 2^32: negative, zero or positive.
int SeqOrder(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

Task<Result<std::vector<uint8_t>>> ReadAll(net::Conn& conn) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF())) co_return out;
      co_return Fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// As the relay's copy reads: the blocks the stack holds, taken whole.
Task<Result<std::vector<uint8_t>>> ReadAllBlocks(net::Conn& conn) {
  std::vector<uint8_t> out;
  auto* waiter = net::FindStreamReadWaiter(&conn);
  EXPECT_NE(waiter, nullptr);
  if (waiter == nullptr) co_return out;
  EXPECT_FALSE(waiter->InitializeReadWaiter({}));
  for (;;) {
    auto chunk = co_await waiter->WaitReadBuffer();
    if (!chunk) {
      if (Is(chunk.error(), ErrEOF())) co_return out;
      co_return Fail(chunk.error());
    }
    auto bytes = chunk->Bytes();
    EXPECT_FALSE(bytes.empty());
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
}

Task<bool> ReadExactly(net::Conn& conn, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = co_await conn.Read(out.subspan(done));
    if (!n) co_return false;
    done += *n;
  }
  co_return true;
}

// Accepted connections of side 1, handed to the test.
struct Accepted {
  std::unique_ptr<net::Conn> conn;
  Endpoint source, destination;
};
std::shared_ptr<sync::Channel<Accepted>> AcceptInto(Netstack& stack) {
  auto ch = std::make_shared<sync::Channel<Accepted>>(16);
  stack.SetTcpHandler([ch](std::unique_ptr<net::Conn> c, Endpoint s, Endpoint d) {
    (void)ch->TrySend(Accepted{std::move(c), s, d});
  });
  return ch;
}

Task<bool> SendAndCloseWrite(net::Conn& c, const std::vector<uint8_t>& bytes) {
  auto w = co_await c.Write(bytes);
  co_return w.has_value() && net::FindWriteCloser(&c)->CloseWrite().has_value();
}

// As the relay's copy writes: pooled blocks handed over, most of them full enough for the
// stack to keep, every seventh only a little filled.
Task<bool> SendBlocksAndCloseWrite(net::Conn& c, const std::vector<uint8_t>& bytes) {
  std::span<const uint8_t> rest(bytes);
  for (int i = 0; !rest.empty(); ++i) {
    auto block = buf::NewSize(32768);
    const size_t n = std::min<size_t>(rest.size(), i % 7 == 6 ? 3000 : 20000);
    block.Write(rest.first(n));
    rest = rest.subspan(n);
    if (!co_await c.WriteBuffer(std::move(block))) co_return false;
  }
  co_return net::FindWriteCloser(&c)->CloseWrite().has_value();
}

// Both directions at once, each its own size, then each side half-closes after writing.
Task<void> Exchange(Netstack& dialer, sync::Channel<Accepted>& accepted, Endpoint from, Endpoint to,
                    size_t up, size_t down, bool blocks = false) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto client = co_await dialer.DialTcp(from, to);
  EXPECT_TRUE(client) << (client ? "" : client.error().Text());
  if (!client) co_return;
  auto server = co_await accepted.Receive();
  EXPECT_TRUE(server);
  if (!server) co_return;
  EXPECT_EQ(server->source, from);
  EXPECT_EQ(server->destination, to);
  // A stuck connection fails the case in seconds instead of waiting out every retry.
  (void)(*client)->SetDeadline(net::DeadlineAfter(20s));
  (void)server->conn->SetDeadline(net::DeadlineAfter(20s));
  const auto upBytes = Random(up, 1), downBytes = Random(down, 2);
  auto read = blocks ? ReadAllBlocks : ReadAll;
  auto send = blocks ? SendBlocksAndCloseWrite : SendAndCloseWrite;
  auto [sentUp, gotDown, sentDown, gotUp] =
      co_await (send(**client, upBytes) && read(**client) && send(*server->conn, downBytes) &&
                read(*server->conn));
  EXPECT_TRUE(sentUp && sentDown);
  EXPECT_TRUE(gotUp && gotDown);
  if (!gotUp || !gotDown) co_return;
  EXPECT_TRUE(*gotUp == upBytes) << gotUp->size() << " of " << up;
  EXPECT_TRUE(*gotDown == downBytes) << gotDown->size() << " of " << down;
  (void)(*client)->Close();
  (void)server->conn->Close();
}

TEST(NetstackTest, ByteExactBothWaysAndEveryConnectionEnds) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    int lossPercent;
    uint32_t largeSegment;
    bool blocks;          // read and written as the relay does
    bool noSack = false;  // the opening segments offer no selective acknowledgements
  };
  const Case cases[] = {
      {"IPv4", "10.0.0.1", "192.0.2.7", 0, 0, false},
      {"IPv6", "fd00::1", "2001:db8::7", 0, 0, false},
      {"IPv4 with 3% loss", "10.0.0.1", "192.0.2.7", 3, 0, false},
      {"IPv6, segments cut by the link, read in the stack's blocks", "fd00::1", "2001:db8::7", 0,
       65000, true},
      {"IPv4 with 3% loss, read in the stack's blocks", "10.0.0.1", "192.0.2.7", 3, 0, true},
      {"IPv4 with 3% loss, without selective acknowledgements", "10.0.0.1", "192.0.2.7", 3, 0,
       false, true},
      {"IPv6 with 3% loss, segments cut by the link", "fd00::1", "2001:db8::7", 3, 65000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Link link(c.largeSegment);
    if (c.noSack) link.SetRewrite(StripSackPermitted);
    std::mt19937 gen(7);
    std::mutex genMu;
    if (c.lossPercent > 0) {
      link.SetDrop([&](std::span<const uint8_t>) {
        std::lock_guard lock(genMu);
        return static_cast<int>(gen() % 100) < c.lossPercent;
      });
    }
    auto accepted = AcceptInto(link[1]);
    BlockOn(Workers::Default().Next(), Exchange(link[0], *accepted, E(c.from, 40000), E(c.to, 443),
                                                3 << 20, 700 * 1024, c.blocks));
    if (c.lossPercent > 0) {
      EXPECT_GT(link.dropped.load(), 0);
    }
    EXPECT_EQ(link.large.load() > 0, c.largeSegment != 0);
    // Both ends leave the table once the closing handshake (and the short wait after it) is
    // over.
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return link[0].Connections() + link[1].Connections() == 0; }, 10s));
  }
}

// A stack in parts: connections of many ports, dialled and served on different workers at once
// (each part's lock taken by its own), are each byte-exact and all end; each sends on one lane,
// the lanes taken in turn.
TEST(NetstackTest, ConnectionsInPartsAtOnceStayByteExact) {
  constexpr int kConns = 8;
  constexpr uint32_t kLanes = 4;
  Link link(0, 4, kLanes);
  std::mutex mu;
  std::map<uint16_t, std::unique_ptr<net::Conn>> served;  // by source port
  link[1].SetTcpHandler([&](std::unique_ptr<net::Conn> c, Endpoint s, Endpoint) {
    std::lock_guard lock(mu);
    served[s.port] = std::move(c);
  });
  std::vector<std::unique_ptr<net::Conn>> clients;
  for (int i = 0; i < kConns; ++i) {
    auto c = BlockOn(Workers::Default().Next(),
                     link[0].DialTcp(E("10.0.0.1", static_cast<uint16_t>(41000 + i)),
                                     E("192.0.2.7", static_cast<uint16_t>(443 + i % 3))));
    ASSERT_TRUE(c) << c.error().Text();
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return served.size() == kConns;
      },
      10s));
  std::atomic<int> good{0}, done{0};
  for (int i = 0; i < kConns; ++i) {
    auto one = [&, i]() -> Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      net::Conn& client = *clients[static_cast<size_t>(i)];
      net::Conn* server = nullptr;
      {
        std::lock_guard lock(mu);
        server = served[static_cast<uint16_t>(41000 + i)].get();
      }
      (void)client.SetDeadline(net::DeadlineAfter(20s));
      (void)server->SetDeadline(net::DeadlineAfter(20s));
      const auto up = Random(600 * 1024, 10 + i), down = Random(300 * 1024, 50 + i);
      auto [sentUp, gotDown, sentDown, gotUp] =
          co_await (SendAndCloseWrite(client, up) && ReadAll(client) &&
                    SendAndCloseWrite(*server, down) && ReadAll(*server));
      if (sentUp && sentDown && gotUp && gotDown && *gotUp == up && *gotDown == down) ++good;
      (void)client.Close();
      (void)server->Close();
      ++done;
    };
    // Each pair on a worker of its own, against the others.
    Spawn(Workers::Default().Next(), std::move(one));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return done.load() == kConns; }, 60s));
  EXPECT_EQ(good.load(), kConns);
  EXPECT_TRUE(
      testing::WaitUntil([&] { return link[0].Connections() + link[1].Connections() == 0; }, 10s));
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    std::map<uint32_t, int> perLane;
    for (const auto& [ports, lanes] : link.Lanes(side)) {
      EXPECT_EQ(lanes.size(), 1u) << "ports " << std::hex << ports;
      EXPECT_LT(*lanes.begin(), kLanes);
      ++perLane[*lanes.begin()];
    }
    EXPECT_EQ(perLane.size(), kLanes);
    for (const auto& [lane, n] : perLane) EXPECT_EQ(n, kConns / static_cast<int>(kLanes));
  }
}

// Chosen segments are lost: the receiver names what it holds beyond each hole in selective
// acknowledgements, and the sender resends each lost segment once, in answer to those
// acknowledgements (not on a time-out), and nothing else.
TEST(NetstackTest, OnlyTheHolesOfABurstAreSentAgain) {
  struct Case {
    const char* what;
    std::set<size_t> lose;  // by the order in which data segments are first seen
    // The first flight's holes (up to the seventh segment) all go out before the
    // acknowledgement of any one of them returns (without the blocks, one per round trip).
    bool holesAtOnce;
  };
  const Case cases[] = {
      {"three holes in the first flight, two segments side by side later",
       {2, 4, 6, 40, 41, 42, 90},
       true},
      // Only two duplicates come back: each lets a new segment out, and theirs start the
      // recovery.
      {"all of the first flight but its last two", {0, 1, 2, 3, 4, 5, 6, 7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    std::mutex mu;
    std::vector<uint32_t> order;
    std::set<uint32_t> dropped;
    bool named = false;
    link.SetDrop([&](std::span<const uint8_t> pkt) {
      std::vector<uint8_t> copy(pkt.begin(), pkt.end());
      TcpView v = ViewTcp(copy);
      if (v.tcp == nullptr) return false;
      std::lock_guard lock(mu);
      if (ip::Load16(v.tcp) == 443) {
        named = named || HasSackBlocks(copy);
        return false;
      }
      if (v.payload == 0) return false;
      const uint32_t seq = ip::Load32(v.tcp + 4);
      if (std::find(order.begin(), order.end(), seq) != order.end()) return false;
      order.push_back(seq);
      if (!c.lose.contains(order.size() - 1)) return false;
      dropped.insert(seq);
      return true;
    });
    auto accepted = AcceptInto(link[1]);
    BlockOn(Workers::Default().Next(),
            Exchange(link[0], *accepted, E("10.0.0.1", 40000), E("192.0.2.7", 443), 400 * 1024, 0));
    std::lock_guard lock(mu);
    EXPECT_TRUE(named);
    ASSERT_EQ(dropped.size(), c.lose.size());
    std::map<uint32_t, int> times;
    for (const auto& sent : link.SentData(0)) {
      if (++times[sent.seq] == 1) continue;
      EXPECT_TRUE(sent.fromLink) << "resent on a time-out: " << sent.seq;
      if (c.holesAtOnce && SeqOrder(sent.seq, order[6]) <= 0) {
        EXPECT_EQ(sent.ackBefore, order[*c.lose.begin()])
            << "a hole of the first flight resent after a resent one was acknowledged: "
            << sent.seq;
      }
    }
    std::set<uint32_t> resent;
    for (const auto& [seq, n] : times) {
      if (n > 1) resent.insert(seq);
      EXPECT_LE(n, 2) << seq;
    }
    EXPECT_EQ(resent, dropped);
  }
}

// Both ends send at once, and every acknowledgement without data is lost for a while: each end
// holds the other's bytes, yet both time out and send them again. Once acknowledgements pass,
// each end's must be taken although its sender had rolled back to resend.
TEST(NetstackTest, BothEndsTimedOutAtOnceStillAgree) {
  Link link;
  auto accepted = AcceptInto(link[1]);
  BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto client = co_await link[0].DialTcp(E("10.0.0.1", 3000), E("10.0.0.2", 80));
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto server = co_await accepted->Receive();
    EXPECT_TRUE(server);
    if (!server) co_return;
    (void)(*client)->SetDeadline(net::DeadlineAfter(10s));
    (void)server->conn->SetDeadline(net::DeadlineAfter(10s));
    const auto up = Random(8000, 4), down = Random(9000, 5);
    link.Hold(true);
    const bool sent = (co_await (*client)->Write(up)).has_value() &&
                      (co_await server->conn->Write(down)).has_value();
    EXPECT_TRUE(sent);
    // The second of loss starts at the first acknowledgement, not at the release: on a loaded
    // machine the ends may take that long to answer at all. Only the link's pump calls this,
    // on a copy per batch: the start is shared.
    auto until = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    link.SetDrop([until](std::span<const uint8_t> pkt) {
      ip::Parsed p;
      std::span<uint8_t> bytes(const_cast<uint8_t*>(pkt.data()), pkt.size());
      if (!ip::Parse(bytes, p) || p.proto != ip::kTCP) return false;
      const size_t dataOff = static_cast<size_t>(pkt[p.l4 + 12] >> 4) * 4;
      if (p.length - p.l4 != dataOff) return false;
      const auto now = std::chrono::steady_clock::now();
      if (!*until) *until = now + 1s;
      return now < **until;
    });
    link.Hold(false);
    std::vector<uint8_t> gotUp(up.size()), gotDown(down.size());
    auto [readUp, readDown] =
        co_await (ReadExactly(*server->conn, gotUp) && ReadExactly(**client, gotDown));
    EXPECT_TRUE(readUp && readDown);
    EXPECT_TRUE(gotUp == up);
    EXPECT_TRUE(gotDown == down);
    EXPECT_GT(link.dropped.load(), 0);
    // Both ends learn that their bytes arrived: a close needs no reset.
    for (net::Conn* c : {client->get(), server->conn.get()}) {
      EXPECT_TRUE(net::FindWriteCloser(c)->CloseWrite());
    }
    auto [restUp, restDown] = co_await (ReadAll(*server->conn) && ReadAll(**client));
    EXPECT_TRUE(restUp && restUp->empty());
    EXPECT_TRUE(restDown && restDown->empty());
  }());
  EXPECT_TRUE(
      testing::WaitUntil([&] { return link[0].Connections() + link[1].Connections() == 0; }, 10s));
}

TEST(NetstackTest, RefusedResetAndTimedOut) {
  Link link;
  auto executor = Workers::Default().Next();
  // No handler on the far side: the opening is reset.
  auto refused = BlockOn(executor, link[0].DialTcp(E("10.0.0.1", 1000), E("10.0.0.2", 80)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "connection refused");

  // Closing with unread bytes resets the connection: the peer's next read fails.
  auto accepted = AcceptInto(link[1]);
  BlockOn(executor, [&]() -> Task<void> {
    auto client = co_await link[0].DialTcp(E("10.0.0.1", 1001), E("10.0.0.2", 80));
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto server = co_await accepted->Receive();
    std::vector<uint8_t> bytes(1000, 'x');
    EXPECT_TRUE(co_await (*client)->Write(bytes));
    std::vector<uint8_t> buf(10);
    EXPECT_TRUE(co_await server->conn->Read(buf));
    (void)server->conn->Close();
    auto r = co_await ReadAll(**client);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "connection reset by peer");
    }
  }());

  // Every SYN lost: the dial ends (after its retransmissions) with a time-out.
  link.SetDrop([](std::span<const uint8_t>) { return true; });
  const auto start = std::chrono::steady_clock::now();
  auto silent = BlockOn(executor, link[0].DialTcp(E("10.0.0.1", 1002), E("10.0.0.2", 80)));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(NetstackTest, ClosedWindowHoldsTheWriterUntilTheReaderReads) {
  Link link;
  auto accepted = AcceptInto(link[1]);
  BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
    auto client = co_await link[0].DialTcp(E("10.0.0.1", 2000), E("10.0.0.2", 80));
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto server = co_await accepted->Receive();
    // Twice what both buffers hold: the write cannot finish while nobody reads.
    const auto bytes = Random(1 << 20, 3);
    (void)(*client)->SetWriteDeadline(net::DeadlineAfter(300ms));
    auto stalled = co_await (*client)->Write(bytes);
    EXPECT_FALSE(stalled);
    if (!stalled) {
      EXPECT_TRUE(Is(stalled.error(), ErrTimeout()));
    }
    // What was taken before the deadline is delivered whole and in order once read.
    (void)(*client)->SetWriteDeadline(net::kNoDeadline);
    (void)(*client)->Close();
    auto got = co_await ReadAll(*server->conn);
    EXPECT_TRUE(got);
    if (!got) co_return;
    EXPECT_GT(got->size(), 0u);
    EXPECT_LT(got->size(), bytes.size());
    EXPECT_TRUE(std::equal(got->begin(), got->end(), bytes.begin()));
  }());
}

TEST(NetstackTest, UdpBothWaysAndMalformedPacketsDropped) {
  Link link;
  std::mutex mu;
  std::vector<std::tuple<Endpoint, Endpoint, std::string>> got;
  link[1].SetUdpHandler([&](Endpoint s, Endpoint d, std::span<const uint8_t> p) {
    std::lock_guard lock(mu);
    got.emplace_back(s, d, std::string(p.begin(), p.end()));
  });
  const std::string text = "datagram";
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ASSERT_TRUE(link[0].WriteUdp(E("10.0.0.1", 53000), E("10.0.0.2", 53), payload));
  ASSERT_TRUE(link[0].WriteUdp(E("fd00::1", 53001), E("fd00::2", 53), payload));
  EXPECT_FALSE(link[0].WriteUdp(E("10.0.0.1", 1), E("fd00::2", 53), payload));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return got.size() == 2;
      },
      5s));
  EXPECT_EQ(std::get<0>(got[0]), E("10.0.0.1", 53000));
  EXPECT_EQ(std::get<1>(got[1]), E("fd00::2", 53));
  EXPECT_EQ(std::get<2>(got[1]), text);

  // A datagram with a broken checksum, cut packets and noise: nothing arrives, nothing breaks.
  std::vector<uint8_t> pkt;
  ip::BuildUdp(pkt, *net::IpAddr::Parse("10.0.0.1"), 1, *net::IpAddr::Parse("10.0.0.2"), 2,
               payload);
  pkt.back() ^= 1;
  link[1].Input(pkt);
  for (size_t n = 0; n < pkt.size(); ++n) link[1].Input(std::span(pkt).first(n));
  std::mt19937 gen(9);
  for (int i = 0; i < 2000; ++i) {
    auto noise = Random(gen() % 120, static_cast<uint32_t>(i));
    if (!noise.empty())
      noise[0] = static_cast<uint8_t>((i % 2 == 0 ? 0x45 : 0x60) | (noise[0] & 0));
    link[1].Input(noise);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(link[1].Connections(), 0u);
}

}  // namespace
}  // namespace tessik::listener::netstack
