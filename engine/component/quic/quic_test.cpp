// Our QUIC client against our QUIC server on 127.0.0.1: streams, cancellation, closes,
// datagrams, the exporter, a controller swapped mid-connection and the first BBR sender.

#include "component/quic/quic.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/net/io.h"
#include "common/pool/frames.h"
#include "common/run_on.h"
#include "component/quic/conn_impl.h"
#include "component/quic/protection.h"
#include "context/context.h"
#include "testing/ech_keys.h"
#include "testing/hex.h"
#include "testing/netbuf_test_util.h"
#include "testing/quic_pair.h"
#include "testing/shadowsocks_peers.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/congestion/bbr_sender.h"

namespace tessik::quic::quic_test {
namespace {

using testing::RunQuic;

using Pair = testing::QuicPair;

Task<Pair> Connect(boost::asio::io_context& io, Config config) {
  return testing::ConnectQuicPair(io, std::move(config));
}

Task<void> Shutdown(Pair& p) {
  return testing::ShutdownQuicPair(p);
}

// The server echoes every stream it accepts.
void ServeEcho(std::shared_ptr<Connection> conn, asio::any_io_executor executor) {
  Spawn(executor, [conn, executor]() -> Task<void> {
    while (true) {
      auto s = co_await conn->AcceptStream();
      if (!s) co_return;
      std::shared_ptr<Stream> stream = std::move(*s);
      Spawn(executor, [stream]() -> Task<void> {
        std::vector<uint8_t> buf(64 * 1024);
        while (true) {
          auto n = co_await stream->Read(buf);
          if (!n) break;
          if (!co_await stream->Write(std::span<const uint8_t>(buf.data(), *n))) break;
        }
        (void)stream->CloseWrite();
      });
    }
  });
}

using testing::FromHex;

// Header protection masks of RFC 9001's sample packets (appendix A: the client Initial with
// AES, the short header with ChaCha20), one at a time and for a batch of samples at once:
// the batch gives each sample's own mask, past the size of one cipher call too.
TEST(QuicPacketKeys, HeaderMasksOneAtATimeAndInABatch) {
  struct Case {
    uint16_t suite;
    std::vector<uint8_t> secret;
    std::string_view sample, mask;
  };
  const Case cases[] = {
      {0x1301, DeriveInitialSecrets(FromHex("8394c8f03e515708")).client,
       "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
      {0x1303, FromHex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b"),
       "5e5cd55c41f69080575d7999c25a5bfb", "aefefe7d03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    auto keys = PacketKeys::New(c.suite, c.secret);
    ASSERT_TRUE(keys);
    std::array<uint8_t, 5> mask{};
    ASSERT_TRUE((*keys)->Mask(FromHex(c.sample), mask));
    EXPECT_EQ(std::vector<uint8_t>(mask.begin(), mask.end()), FromHex(c.mask));
    // 70 samples: the vector's first, then others; a batch spans more than one call.
    std::vector<std::vector<uint8_t>> samples{FromHex(c.sample)};
    for (int k = 1; k < 70; ++k) samples.push_back(std::vector<uint8_t>(16, uint8_t(k * 7)));
    std::vector<const uint8_t*> at;
    for (const auto& one : samples) at.push_back(one.data());
    std::vector<std::array<uint8_t, 5>> masks(samples.size());
    ASSERT_TRUE((*keys)->MaskMany(at, masks));
    for (size_t k = 0; k < samples.size(); ++k) {
      ASSERT_TRUE((*keys)->Mask(samples[k], mask));
      EXPECT_EQ(masks[k], mask) << "sample " << k;
    }
    // A key update keeps the header protection key.
    auto next = (*keys)->Next();
    ASSERT_TRUE(next);
    ASSERT_TRUE((*next)->Mask(FromHex(c.sample), mask));
    EXPECT_EQ(std::vector<uint8_t>(mask.begin(), mask.end()), FromHex(c.mask));
  }
}

// Queued bytes live in fixed chunks: a slice never crosses one, the pieces put together give
// back what was queued, and acknowledged chunks are dropped whole whatever the order of acks.
// Random inserts and removes against a set of single values: the ranges stay disjoint, apart
// (touching ranges merge) and hold exactly the values of the model.
TEST(QuicRangeSet, InsertsAndRemovesMatchAModelOfValues) {
  std::mt19937 rng(5);
  RangeSet set;
  std::set<uint64_t> model;
  for (int step = 0; step < 1500; ++step) {
    uint64_t a = rng() % 300;
    // Mostly the next values after the highest (packet numbers, bytes in order), else anywhere.
    if (step % 3 != 0 && !model.empty()) a = *model.rbegin() + 1 + rng() % 2;
    uint64_t b = a + 1 + rng() % (step % 5 == 0 ? 40 : 4);
    if (rng() % 4 == 0) {
      set.Remove(a, b);
      for (uint64_t v = a; v < b; ++v) model.erase(v);
    } else {
      set.Insert(a, b);
      for (uint64_t v = a; v < b; ++v) model.insert(v);
    }
    if (model.size() > 400) {
      uint64_t below = *std::next(model.begin(), 200);
      set.DropBelow(below);
      model.erase(model.begin(), model.lower_bound(below));
    }
    std::set<uint64_t> held;
    uint64_t lastEnd = 0;
    bool first = true;
    for (auto [lo, hi] : set.Ranges()) {
      ASSERT_LT(lo, hi);
      if (!first) {
        ASSERT_GT(lo, lastEnd) << "ranges touch or overlap at step " << step;
      }
      first = false;
      lastEnd = hi;
      for (uint64_t v = lo; v < hi; ++v) held.insert(v);
    }
    ASSERT_EQ(held, model) << "step " << step;
  }
}

// Sent packets leave in any order; the walk gives the live ones in order, also while it erases,
// and the ring keeps them across its growth.
TEST(QuicSentPackets, WalkEraseAndGrowKeepTheOrder) {
  detail::SentPackets sent;
  std::set<uint64_t> model;
  std::mt19937 rng(9);
  uint64_t next = 0;
  for (int round = 0; round < 200; ++round) {
    size_t burst = 1 + rng() % (round < 100 ? 90 : 10);
    for (size_t i = 0; i < burst; ++i) {
      detail::SentPacket p;
      p.pn = next;
      p.frames.push_back({detail::FrameRef::kStream, false, 4, next * 10, 10});
      sent.push_back(std::move(p));
      model.insert(next);
      next += 1 + rng() % 2;
    }
    // Acknowledge a range, with a hole now and then; lose some of the oldest.
    uint64_t lo = next > 60 ? next - 60 + rng() % 30 : 0;
    uint64_t hi = lo + rng() % 40;
    for (auto it = sent.lower_bound(lo); it != sent.end() && it->pn <= hi;) {
      if (it->pn % 7 == 3) {
        ++it;
        continue;
      }
      ASSERT_EQ(it->frames.size(), 1u);
      ASSERT_EQ(it->frames[0].offset, it->pn * 10);
      model.erase(it->pn);
      it = sent.erase(it);
    }
    if (round % 5 == 0) {
      size_t n = 0;
      for (auto it = sent.begin(); it != sent.end() && n < 3; ++n) {
        model.erase(it->pn);
        it = sent.erase(it);
      }
    }
    std::vector<uint64_t> walked;
    for (auto& p : sent) walked.push_back(p.pn);
    ASSERT_EQ(walked, std::vector<uint64_t>(model.begin(), model.end())) << "round " << round;
    ASSERT_EQ(sent.empty(), model.empty());
  }
  sent.clear();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(sent.begin() == sent.end());
}

// An acknowledged packet is handed over whole (its frames' storage goes along); the slot it
// leaves takes later packets into its own room again, not into storage made for each of them.
TEST(QuicSentPackets, ASlotHandedOverWholeKeepsItsInlineRoom) {
  detail::SentPackets sent;
  std::vector<detail::SentPacket> acked;
  uint64_t next = 0;
  auto push = [&](size_t frames) {
    detail::SentPacket p;
    p.pn = next++;
    for (size_t i = 0; i < frames; ++i) {
      p.frames.push_back({detail::FrameRef::kStream, false, 4, p.pn * 10 + i, 1});
    }
    sent.push_back(std::move(p));
  };
  for (int round = 0; round < 3; ++round) {
    // Every slot of the ring (8 at first) once holds a packet of more frames than fit inline.
    for (int i = 0; i < 8; ++i) push(round == 0 ? 5 : 1);
    acked.clear();
    for (auto it = sent.begin(); it != sent.end();) {
      acked.push_back(std::move(*it));
      it = sent.erase(it);
    }
    ASSERT_EQ(acked.size(), 8u);
    for (const auto& p : acked) {
      ASSERT_EQ(p.frames.size(), round == 0 ? 5u : 1u);
      EXPECT_EQ(p.frames[0].offset, p.pn * 10);
    }
  }
  // One frame in a slot that kept its room: room for two (storage made for it would hold one).
  for (int i = 0; i < 8; ++i) push(1);
  for (auto& p : sent) EXPECT_GE(p.frames.capacity(), 2u) << p.pn;
}

// Copied bytes fill blocks sized to what is queued; the pieces put together give back what was
// queued, and acknowledged blocks are dropped whole whatever the order of acks.
TEST(QuicSendBuffer, CopiedBytesComeBackInPiecesAndAcksDropWholeBlocks) {
  constexpr size_t kChunk = detail::SendBuffer::kChunk;
  auto pattern = testing::Pattern(3 * kChunk - 5, 7);
  detail::SendBuffer buffer;
  for (size_t at = 0; at < pattern.size();) {
    size_t n = std::min<size_t>(pattern.size() - at, 1000 + at % 3001);
    buffer.Append(std::span(pattern).subspan(at, n));
    at += n;
  }
  ASSERT_EQ(buffer.End(), pattern.size());
  // Small blocks at first, the largest once much is queued.
  EXPECT_LE(buffer.Blocks(), 8u);
  std::vector<uint8_t> joined;
  size_t pieces = 0;
  for (uint64_t at = 0; at < buffer.End(); ++pieces) {
    auto piece = buffer.Slice(at, 5000);
    ASSERT_FALSE(piece.empty());
    joined.insert(joined.end(), piece.begin(), piece.end());
    at += piece.size();
  }
  EXPECT_EQ(joined, pattern);
  EXPECT_LT(pieces, pattern.size() / 5000 + buffer.Blocks() + 1);
  EXPECT_EQ(buffer.Contiguous(buffer.End() - 3, 100), 3u);
  EXPECT_EQ(buffer.Contiguous(buffer.End(), 100), 0u);

  // An ack past a gap keeps everything; the gap's ack then drops what lies below its end.
  const size_t blocks = buffer.Blocks();
  buffer.lost.Insert(0, 100);
  buffer.Ack(1000, kChunk + kChunk / 2 - 1000);
  EXPECT_EQ(buffer.Unacked(), pattern.size());
  EXPECT_EQ(buffer.Blocks(), blocks);
  buffer.Ack(0, 1000);
  EXPECT_TRUE(buffer.lost.Empty());
  EXPECT_EQ(buffer.base, kChunk + kChunk / 2);
  EXPECT_EQ(buffer.Unacked(), pattern.size() - buffer.base);
  EXPECT_LT(buffer.Blocks(), blocks);
  auto rest = buffer.Slice(buffer.base, 10);
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), pattern.begin() + buffer.base));
  // Appending after the drops goes on where the data ends.
  buffer.Append(std::span(pattern).first(10));
  joined.clear();
  for (uint64_t at = pattern.size(); at < buffer.End();) {
    auto piece = buffer.Slice(at, 100);
    ASSERT_FALSE(piece.empty());
    joined.insert(joined.end(), piece.begin(), piece.end());
    at += piece.size();
  }
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), pattern.begin(), pattern.begin() + 10));
  buffer.Ack(buffer.base, buffer.End() - buffer.base);
  EXPECT_EQ(buffer.Unacked(), 0u);
  EXPECT_EQ(buffer.Blocks(), 0u);
}

// A writer's pooled block that is large and full enough is sent from as it is; small, sparse,
// shared or unpooled ones are copied (behind the last block where they fit). Every byte comes
// back in order, from slices at any offset, and a lost range is found again after later ones.
TEST(QuicSendBuffer, KeptBlocksAreSentFromAsTheyAre) {
  auto pattern = testing::Pattern(200'000, 9);
  detail::SendBuffer buffer;
  // Each handed-over block: its offset, its storage, whether that is kept.
  std::vector<std::tuple<uint64_t, const uint8_t*, bool>> handed;
  size_t at = 0;
  auto hand = [&](buf::IOBuffer block, size_t n, bool keep) {
    block.Write(std::span(pattern).subspan(at, n));
    handed.emplace_back(at, block.Bytes().data(), keep);
    buffer.AppendBlock(std::move(block));
    at += n;
  };
  buf::IOBuffer withRoom = buf::IOBuffer::New(32768);
  withRoom.Reset(64);  // head room in front, as a relay's blocks may have
  hand(std::move(withRoom), 32768 - 64, true);
  hand(buf::IOBuffer::New(100), 100, false);      // small
  hand(buf::IOBuffer::New(65535), 20000, false);  // under half full
  hand(buf::IOBuffer::New(65535), 40000, true);
  hand(buf::IOBuffer::New(9000), 9000, false);  // fits behind the last block
  buf::IOBuffer shared = buf::IOBuffer::New(32768);
  shared.IncRef();
  shared.Write(std::span(pattern).subspan(at, 30000));
  EXPECT_FALSE(detail::SendBuffer::Keeps(shared));
  EXPECT_FALSE(detail::SendBuffer::Keeps(buf::IOBuffer::View(shared.Bytes())));
  buffer.AppendBlock(buf::IOBuffer::View(shared.Bytes()));
  at += 30000;
  std::vector<uint8_t> unpooled(pattern.begin() + static_cast<std::ptrdiff_t>(at),
                                pattern.begin() + static_cast<std::ptrdiff_t>(at + 5000));
  buffer.AppendBlock(buf::IOBuffer::View(unpooled));
  at += unpooled.size();
  buffer.Append(std::span(pattern).subspan(at, 1000));  // behind whatever is last
  at += 1000;
  ASSERT_EQ(buffer.End(), at);
  for (auto [offset, storage, keep] : handed) {
    auto piece = buffer.Slice(offset, 10);
    ASSERT_EQ(piece.size(), 10u);
    EXPECT_EQ(piece.data() == storage, keep) << offset;
  }
  // Slices from every offset of a coarse walk, then backwards (as lost ranges are resent).
  for (uint64_t from : {uint64_t{0}, uint64_t{7}, uint64_t{32703}, uint64_t{32705}}) {
    std::vector<uint8_t> joined;
    for (uint64_t o = from; o < buffer.End();) {
      auto piece = buffer.Slice(o, 1400);
      ASSERT_FALSE(piece.empty());
      joined.insert(joined.end(), piece.begin(), piece.end());
      o += piece.size();
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(),
                           pattern.begin() + static_cast<std::ptrdiff_t>(from),
                           pattern.begin() + static_cast<std::ptrdiff_t>(at)))
        << from;
  }
  for (uint64_t o = at - 1; o > 0; o -= std::min<uint64_t>(o, 3333)) {
    auto piece = buffer.Slice(o, 1);
    ASSERT_EQ(piece.size(), 1u);
    EXPECT_EQ(piece[0], pattern[o]) << o;
  }
  // Acked in order, each block goes once its last byte was acknowledged.
  const size_t blocks = buffer.Blocks();
  buffer.Ack(0, 32768 - 64 - 1);
  EXPECT_EQ(buffer.Blocks(), blocks);
  buffer.Ack(32768 - 64 - 1, 1);
  EXPECT_EQ(buffer.Blocks(), blocks - 1);
  buffer.Ack(buffer.base, buffer.End() - buffer.base);
  EXPECT_EQ(buffer.Blocks(), 0u);
  shared.DecRef();
}

// A segmented run sent to a socket that coalesces arrives as one read that holds every
// datagram whole, with their size; cut up again it gives them back one by one.
Task<void> WaitOnSignal(detail::Signal& signal, int id, std::vector<int>& woken) {
  bool notified = co_await signal.Wait(net::kNoDeadline);
  if (notified) woken.push_back(id);
}

// A connection's task waits on one SignalWaiter again and again: first until a deadline
// that has passed, then with none.
Task<void> WaitTwiceOnWaiter(detail::Signal& signal, std::vector<std::string>& ends) {
  detail::SignalWaiter waiter(signal, co_await asio::this_coro::executor);
  for (net::Deadline deadline : {net::Clock::now(), net::kNoDeadline}) {
    auto [ec] = co_await waiter.Wait(deadline);
    ends.push_back(ec == asio::error::operation_aborted ? "notified" : "deadline");
  }
}

TEST(QuicSignal, WaitersWakeInTurnAndAReusedWaiterWaitsAgain) {
  asio::io_context io;
  detail::Signal signal;
  std::vector<int> woken;
  std::vector<std::string> ends;
  Spawn(io.get_executor(), WaitOnSignal(signal, 1, woken));
  Spawn(io.get_executor(), WaitOnSignal(signal, 2, woken));
  Spawn(io.get_executor(), WaitTwiceOnWaiter(signal, ends));
  io.poll();
  EXPECT_EQ(ends, std::vector<std::string>{"deadline"});
  EXPECT_TRUE(woken.empty());
  // The longest waiting first; the reused waiter is still waiting, not woken by its deadline.
  signal.NotifyFirst(1);
  io.poll();
  EXPECT_EQ(woken, std::vector<int>{1});
  EXPECT_EQ(ends, std::vector<std::string>{"deadline"});
  signal.Notify();
  io.poll();
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  EXPECT_EQ(ends, (std::vector<std::string>{"deadline", "notified"}));
  EXPECT_FALSE(signal.HasWaiters());
  // Woken lists keep no waiter: a later notification reaches only later waits.
  io.restart();  // it ran out of work
  Spawn(io.get_executor(), WaitOnSignal(signal, 3, woken));
  io.poll();
  signal.Notify();
  io.poll();
  EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
}

TEST(QuicDatagramBatch, ACoalescedRunGivesBackItsDatagrams) {
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  net::DatagramBatch batch;
  if (!batch.EnableCoalescing(rx)) {
    ::close(rx);
    ::close(tx);
    GTEST_SKIP() << "UDP_GRO is not available";
  }
  auto to = net::Addr::Udp(net::IpAddr::V4Loopback(), ntohs(addr.sin_port));
  auto pattern = testing::Pattern(10 * 1200 + 700, 9);
  std::vector<net::OutDatagram> out;
  for (size_t at = 0; at < pattern.size(); at += 1200) {
    out.push_back(
        {std::span(pattern).subspan(at, std::min<size_t>(1200, pattern.size() - at)), &to});
  }
  bool segment = true;
  auto tally = net::SendDatagrams(tx, out, segment, net::OnRefusal::kLoseOne);
  ASSERT_EQ(tally.done, out.size());
  std::vector<std::vector<uint8_t>> got;
  for (int round = 0; round < 2000 && got.size() < out.size(); ++round) {
    int n = batch.Fill(rx, false);
    if (n <= 0) {
      pollfd wait{rx, POLLIN, 0};
      (void)::poll(&wait, 1, 10);
      continue;
    }
    while (!batch.Empty()) {
      auto d = batch.Take();
      auto bytes = d.data.Bytes();
      size_t step = d.segmentSize == 0 ? bytes.size() : d.segmentSize;
      for (size_t at = 0; at < bytes.size(); at += step) {
        auto one = bytes.subspan(at, std::min(step, bytes.size() - at));
        got.emplace_back(one.begin(), one.end());
      }
    }
  }
  ::close(rx);
  ::close(tx);
  ASSERT_EQ(got.size(), out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), out[i].bytes.begin(), out[i].bytes.end()))
        << i;
  }
}

TEST(QuicPair, StreamsAreByteExact) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io, Config{});
    if (!p.server) co_return;
    auto executor = co_await asio::this_coro::executor;
    EXPECT_EQ(p.client->NegotiatedProtocol(), "test");
    ServeEcho(p.server, executor);
    for (size_t size : {size_t{1}, size_t{1500}, size_t{100'000}, size_t{8} << 20}) {
      auto s = p.client->OpenStream();
      EXPECT_TRUE(s.has_value());
      if (!s) break;
      std::shared_ptr<Stream> stream = std::move(*s);
      auto data = testing::Pattern(size, static_cast<uint32_t>(size));
      Spawn(executor, [stream, data]() -> Task<void> {
        (void)co_await stream->Write(data);
        (void)stream->CloseWrite();
      });
      auto got = co_await testing::ReadToEnd(*stream);
      EXPECT_TRUE(got.has_value()) << size;
      if (got) {
        EXPECT_EQ(got->size(), size);
        EXPECT_TRUE(*got == data) << size;
      }
    }
    co_await Shutdown(p);
  });
}

// Once a transfer has warmed up, its reads, writes and waits take their frames and operation
// states from the thread's frame pool again and again: nothing new from malloc per packet.
TEST(QuicPair, AWarmedUpStreamTakesNoFreshFrames) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io, Config{});
    if (!p.server) co_return;
    auto executor = co_await asio::this_coro::executor;
    constexpr size_t kWarmUp = 4 << 20, kMeasured = 16 << 20;
    auto server = p.server;
    Spawn(executor, [server]() -> Task<void> {
      auto s = co_await server->AcceptStream();
      if (!s) co_return;
      std::shared_ptr<Stream> stream = std::move(*s);
      uint8_t ask = 0;
      if (!co_await net::ReadFull(*stream, std::span(&ask, 1))) co_return;
      std::vector<uint8_t> chunk(64 * 1024, 7);
      for (size_t sent = 0; sent < kWarmUp + kMeasured; sent += chunk.size()) {
        if (!co_await stream->Write(chunk)) co_return;
      }
      (void)stream->CloseWrite();
    });
    auto s = p.client->OpenStream();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    std::shared_ptr<Stream> stream = std::move(*s);
    uint8_t ask = 1;
    EXPECT_TRUE((co_await stream->Write(std::span<const uint8_t>(&ask, 1))).has_value());
    std::vector<uint8_t> buf(64 * 1024);
    size_t got = 0;
    uint64_t freshAtWarm = 0;
    while (true) {
      auto n = co_await stream->Read(buf);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().Text();
        break;
      }
      if (got < kWarmUp && got + *n >= kWarmUp) freshAtWarm = pool::FreshFrames();
      got += *n;
    }
    EXPECT_EQ(got, kWarmUp + kMeasured);
    // Both ends run on this thread: every pooled block of the transfer came from its cache.
    EXPECT_EQ(pool::FreshFrames() - freshAtWarm, 0u);
    co_await Shutdown(p);
  });
}

// A reader that takes its time: the sender stalls on flow control again and again, and every
// byte still arrives in order.
TEST(QuicPair, ASlowReaderGetsEveryByte) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.initialStreamWindow = 16 * 1024;
    config.maxStreamWindow = 64 * 1024;
    auto p = co_await Connect(io, config);
    if (!p.server) co_return;
    auto executor = co_await asio::this_coro::executor;
    auto data = std::make_shared<std::vector<uint8_t>>(testing::Pattern(2 << 20, 11));
    auto server = p.server;
    Spawn(executor, [server, data]() -> Task<void> {
      auto s = co_await server->AcceptStream();
      if (!s) co_return;
      (void)co_await (*s)->Write(*data);
      (void)(*s)->CloseWrite();
      std::vector<uint8_t> rest(16);
      (void)co_await (*s)->Read(rest);
    });
    auto s = p.client->OpenStream();
    if (!s) co_return;
    (void)co_await (*s)->Write(testing::Bytes("go"));
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(3000);
    for (int i = 0;; ++i) {
      auto n = co_await (*s)->Read(buf);
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (i % 64 == 0) (void)co_await SleepFor(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got.size(), data->size());
    EXPECT_TRUE(got == *data);
    (void)(*s)->CloseWrite();
    co_await Shutdown(p);
  });
}

// Streams the reader gives up on, with bytes unread or still on their way, give the
// connection's credit back exactly once: a small connection window that never grows still
// carries stream after stream, and at the end both ends agree on every byte counted.
TEST(QuicPair, StreamsGivenUpOnGiveTheirCreditBackOnce) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.initialConnectionWindow = 64 * 1024;
    config.maxConnectionWindow = 64 * 1024;
    config.initialStreamWindow = 48 * 1024;
    config.maxStreamWindow = 48 * 1024;
    auto p = co_await Connect(io, config);
    if (!p.server) co_return;
    auto executor = co_await asio::this_coro::executor;
    auto client = p.client->Impl();
    auto server = p.server->Impl();
    // Polls `done` every millisecond for at most 10 s.
    auto waitFor = [](std::function<bool()> done) -> Task<bool> {
      for (int i = 0; i < 10000; ++i) {
        if (done()) co_return true;
        (void)co_await SleepFor(std::chrono::milliseconds(1));
      }
      co_return done();
    };
    constexpr size_t kUnread = 16 * 1024;
    for (int round = 0; round < 12; ++round) {
      auto s = p.client->OpenStream();
      EXPECT_TRUE(s.has_value());
      if (!s) break;
      std::shared_ptr<Stream> out = std::move(*s);
      // Even rounds: everything arrives, then the reader stops with all of it unread (and the
      // writer resets). Odd rounds: the reader stops after one byte while the writer is still
      // sending a FIN-ended stream, so bytes arrive after the stop.
      bool late = round % 2 == 1;
      auto data = std::make_shared<std::vector<uint8_t>>(
          testing::Pattern(late ? 256 * 1024 : kUnread, static_cast<uint32_t>(round)));
      Spawn(executor, [out, data, late]() -> Task<void> {
        (void)co_await out->Write(*data);
        if (late) (void)out->CloseWrite();
      });
      auto in = co_await p.server->AcceptStream();
      EXPECT_TRUE(in.has_value());
      if (!in) break;
      uint64_t id = (*in)->StreamId();
      if (late) {
        std::vector<uint8_t> one(1);
        auto n = co_await (*in)->Read(one);
        EXPECT_TRUE(n.has_value());
      } else {
        std::function<bool()> allArrived = [server, id] {
          auto* st = server->FindStream(id);
          return st != nullptr && st->recv.highest == kUnread;
        };
        bool arrived = co_await waitFor(allArrived);
        EXPECT_TRUE(arrived) << "round " << round << ": the connection's credit ran out";
        if (!arrived) break;
      }
      (void)(*in)->Close();
      in->reset();
      out.reset();
    }
    // A long stream after them all.
    auto s = p.client->OpenStream();
    EXPECT_TRUE(s.has_value());
    if (s) {
      auto data = std::make_shared<std::vector<uint8_t>>(testing::Pattern(1 << 20, 99));
      std::shared_ptr<Stream> out = std::move(*s);
      Spawn(executor, [out, data]() -> Task<void> {
        (void)co_await out->Write(*data);
        (void)out->CloseWrite();
      });
      auto in = co_await p.server->AcceptStream();
      EXPECT_TRUE(in.has_value());
      if (in) {
        auto got = co_await testing::ReadToEnd(**in);
        EXPECT_TRUE(got.has_value() && *got == *data);
      }
    }
    std::function<bool()> agree = [server, client] {
      return server->recvConsumed == server->recvHighest && server->recvHighest == client->sentData;
    };
    bool agreed = co_await waitFor(agree);
    EXPECT_TRUE(agreed) << "consumed " << server->recvConsumed << ", received "
                        << server->recvHighest << ", sent " << client->sentData;
    co_await Shutdown(p);
  });
}

// An early listener hands the connection out before its handshake is done; streams past the
// peer's limit fail at once by identity, or wait for credit.
TEST(QuicPair, EarlyListenerAndStreamCredit) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.maxIncomingStreams = 2;
    auto executor = co_await asio::this_coro::executor;
    auto listener = Listener::Listen(executor, testing::LoopbackUdp(io), testing::QuicServerTls(),
                                     config, true);
    if (!listener) co_return;
    std::shared_ptr<Listener> shared = std::move(*listener);
    auto early = std::make_shared<std::shared_ptr<Connection>>();
    auto handshakeSeenIncomplete = std::make_shared<bool>(false);
    Spawn(executor, [shared, early, handshakeSeenIncomplete]() -> Task<void> {
      auto conn = co_await shared->Accept();
      if (!conn) co_return;
      *handshakeSeenIncomplete = !(*conn)->State().HandshakeComplete;
      *early = *conn;
      (void)co_await (*conn)->HandshakeComplete();
    });
    auto dialed =
        co_await Dial(testing::LoopbackUdp(io), shared->Addr(), testing::QuicClientTls(), config);
    EXPECT_TRUE(dialed.has_value());
    if (!dialed) co_return;
    EXPECT_TRUE(*handshakeSeenIncomplete);
    auto a = (*dialed)->OpenStream();
    auto b = (*dialed)->OpenStream();
    EXPECT_TRUE(a.has_value() && b.has_value());
    auto c = (*dialed)->OpenStream();
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_TRUE(Is(c.error(), ErrTooManyStreams()));
    }
    (void)(*dialed)->CloseWithError(0, "");
    CloseInfo info = co_await (*dialed)->Done();
    (void)info;
    if (*early) {
      CloseInfo seen = co_await (*early)->Done();
      EXPECT_TRUE(seen.remote);
    }
    early->reset();
    (void)shared->Close();
  });
}

// A listener's owner may close and drop it from another thread than the listener's worker,
// while that worker accepts and serves: the close runs on the worker, every connection ends
// with code 0 and the worker is left with no work.
TEST(QuicListener, ClosedFromAnotherThreadWhileServing) {
  for (int connections : {0, 4}) {
    boost::asio::io_context serverIo;
    auto listener = Listener::Listen(serverIo.get_executor(), testing::LoopbackUdp(serverIo),
                                     testing::QuicServerTls(), Config{});
    ASSERT_TRUE(listener.has_value());
    std::shared_ptr<Listener> shared = std::move(*listener);
    auto accepted = std::make_shared<std::atomic<int>>(0);
    auto acceptEnded = std::make_shared<std::atomic<bool>>(false);
    auto serverExecutor = serverIo.get_executor();
    Spawn(serverExecutor, [shared, accepted, acceptEnded, serverExecutor]() -> Task<void> {
      while (true) {
        auto conn = co_await shared->Accept();
        if (!conn) break;
        ServeEcho(*conn, serverExecutor);
        ++*accepted;
      }
      *acceptEnded = true;
    });
    net::Addr addr = shared->Addr();
    std::thread server([&serverIo] { serverIo.run_for(std::chrono::seconds(30)); });

    RunQuic([&](boost::asio::io_context& io) -> Task<void> {
      auto executor = co_await asio::this_coro::executor;
      std::vector<std::shared_ptr<Connection>> clients;
      for (int i = 0; i < connections; ++i) {
        auto dialed =
            co_await Dial(testing::LoopbackUdp(io), addr, testing::QuicClientTls(), Config{});
        EXPECT_TRUE(dialed.has_value());
        if (!dialed) break;
        clients.push_back(*dialed);
        auto s = (*dialed)->OpenStream();
        if (!s) continue;
        std::shared_ptr<Stream> stream = std::move(*s);
        // Echo traffic keeps the server's worker busy while the close comes.
        Spawn(executor, [stream]() -> Task<void> {
          auto data = testing::Pattern(16 * 1024, 3);
          std::vector<uint8_t> buf(data.size());
          while (co_await stream->Write(data)) {
            for (size_t got = 0; got < data.size();) {
              auto n = co_await stream->Read(std::span(buf).subspan(got));
              if (!n) co_return;
              got += *n;
            }
          }
        });
      }
      for (int i = 0; i < 500 && *accepted < static_cast<int>(clients.size()); ++i) {
        (void)co_await SleepFor(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(*accepted, static_cast<int>(clients.size()));
      // This thread is not the listener's worker.
      (void)shared->Close();
      shared.reset();
      for (auto& c : clients) {
        CloseInfo info = co_await c->Done();
        EXPECT_TRUE(info.remote);
        EXPECT_EQ(info.code, 0u);
      }
    });
    server.join();
    EXPECT_TRUE(*acceptEnded) << connections;
    EXPECT_TRUE(serverIo.stopped()) << "the server's worker was left with work";
  }
}

// One stream of `size` bytes to an echoing server and back; whether it came back whole.
Task<bool> EchoOnce(std::shared_ptr<Connection> conn, size_t size) {
  auto s = conn->OpenStream();
  if (!s) co_return false;
  std::shared_ptr<Stream> stream = std::move(*s);
  auto data = testing::Pattern(size, static_cast<uint32_t>(size));
  auto executor = co_await asio::this_coro::executor;
  Spawn(executor, [stream, data]() -> Task<void> {
    (void)co_await stream->Write(data);
    (void)stream->CloseWrite();
  });
  auto got = co_await testing::ReadToEnd(*stream);
  co_return got&&* got == data;
}

// A listener spread over workers: its connections land on each of them and are served there
// byte-exact, and a client that moves to a new path (through a relay, so the server sees
// a new address and the client's next connection ID) keeps its connection on its worker.
TEST(QuicListener, ConnectionsSpreadOverWorkersAndFollowANewPath) {
  constexpr int kConnections = 12;
  Workers pool(3);
  auto home = pool.At(0).get_executor();
  std::vector<asio::any_io_executor> workers;
  for (size_t i = 0; i < pool.Size(); ++i) workers.push_back(pool.At(i).get_executor());
  auto listener = Listener::Listen(home, testing::LoopbackUdp(pool.At(0)), testing::QuicServerTls(),
                                   Config{}, false, workers);
  ASSERT_TRUE(listener.has_value());
  std::shared_ptr<Listener> shared = std::move(*listener);
  struct Seen {
    std::mutex mu;
    std::set<const void*> workers;
    int accepted = 0;
    std::weak_ptr<detail::Endpoint> endpoint;
  };
  auto seen = std::make_shared<Seen>();
  Spawn(home, [shared, seen]() -> Task<void> {
    while (true) {
      auto conn = co_await shared->Accept();
      if (!conn) co_return;
      {
        std::lock_guard lock(seen->mu);
        seen->workers.insert(&asio::query((*conn)->Executor(), asio::execution::context));
        ++seen->accepted;
        seen->endpoint = (*conn)->Impl()->endpoint;
      }
      ServeEcho(*conn, (*conn)->Executor());
    }
  });
  const net::Addr server = shared->Addr();

  RunQuic([&](boost::asio::io_context& io) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Connection>> clients;
    for (int i = 0; i < kConnections; ++i) {
      auto dialed =
          co_await Dial(testing::LoopbackUdp(io), server, testing::QuicClientTls(), Config{});
      EXPECT_TRUE(dialed.has_value());
      if (!dialed) co_return;
      clients.push_back(*dialed);
      EXPECT_TRUE(co_await EchoOnce(*dialed, 200'000 + static_cast<size_t>(i))) << i;
    }
    // The last client moves behind a relay of its own.
    std::shared_ptr<net::PacketConn> relay = testing::LoopbackUdp(io);
    std::shared_ptr<net::PacketConn> toServer = testing::LoopbackUdp(io);
    testing::RelayQuic(executor, relay, toServer, server);
    auto& moved = *clients.back()->Impl();
    const auto cidBefore = moved.remoteCid;
    clients.back()->SetRemoteAddr(relay->LocalAddr());
    for (int i = 0; i < 1000 && moved.pathChallenge; ++i) {
      (void)co_await SleepFor(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(moved.remote == relay->LocalAddr());
    EXPECT_NE(moved.remoteCid, cidBefore);
    EXPECT_TRUE(co_await EchoOnce(clients.back(), 300'000));
    for (auto& c : clients) {
      (void)c->CloseWithError(0, "");
      CloseInfo info = co_await c->Done();
      (void)info;
    }
    (void)relay->Close();
    (void)toServer->Close();
  });
  (void)shared->Close();
  shared.reset();
  std::lock_guard lock(seen->mu);
  // The endpoint holds a socket of one worker and tasks on the others: it must be gone before
  // the workers are.
  for (int i = 0; i < 1000 && !seen->endpoint.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen->endpoint.expired());
  EXPECT_EQ(seen->accepted, kConnections) << "the moved client must keep its connection";
  // New clients go to the worker given the fewest: every worker got some.
  EXPECT_EQ(seen->workers.size(), pool.Size());
}

// Context switches of a thread of this process so far.
long SwitchesOf(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// The workers of a listener that hold none of its connections are not woken by the
// datagrams arriving for the others (each shard's own descriptor of the socket stays out of
// its reactor until a send waits for room): on loopback every such wake-up was paid by the
// sending peer too.
TEST(QuicListener, IdleShardsSleepThroughAnotherShardsTraffic) {
  Workers pool(3);
  auto home = pool.At(0).get_executor();
  std::vector<asio::any_io_executor> workers;
  std::vector<pid_t> tids;
  for (size_t i = 0; i < pool.Size(); ++i) {
    workers.push_back(pool.At(i).get_executor());
    std::promise<pid_t> tid;
    asio::post(pool.At(i), [&tid] { tid.set_value(::gettid()); });
    tids.push_back(tid.get_future().get());
  }
  auto listener = Listener::Listen(home, testing::LoopbackUdp(pool.At(0)), testing::QuicServerTls(),
                                   Config{}, false, workers);
  ASSERT_TRUE(listener.has_value());
  std::shared_ptr<Listener> shared = std::move(*listener);
  auto endpoint = std::make_shared<std::weak_ptr<detail::Endpoint>>();
  Spawn(home, [shared, endpoint]() -> Task<void> {
    while (true) {
      auto conn = co_await shared->Accept();
      if (!conn) co_return;
      *endpoint = (*conn)->Impl()->endpoint;
      ServeEcho(*conn, (*conn)->Executor());
    }
  });
  const net::Addr server = shared->Addr();
  long before = 0;
  long after = 0;
  RunQuic([&](boost::asio::io_context& io) -> Task<void> {
    auto dialed =
        co_await Dial(testing::LoopbackUdp(io), server, testing::QuicClientTls(), Config{});
    EXPECT_TRUE(dialed.has_value());
    if (!dialed) co_return;
    // The first client lands on the listener's own worker; the other two stay idle.
    EXPECT_TRUE(co_await EchoOnce(*dialed, 100'000));
    before = SwitchesOf(tids[1]) + SwitchesOf(tids[2]);
    // 200 exchanges, each arriving at a server that went idle after the last.
    for (int i = 0; i < 200; ++i) {
      if (!co_await EchoOnce(*dialed, 2000)) {
        ADD_FAILURE() << "exchange " << i;
        break;
      }
    }
    after = SwitchesOf(tids[1]) + SwitchesOf(tids[2]);
    (void)(*dialed)->CloseWithError(0, "");
    (void)co_await (*dialed)->Done();
  });
  (void)shared->Close();
  shared.reset();
  // Its tasks on the workers end before the workers do.
  for (int i = 0; i < 1000 && !endpoint->expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(endpoint->expired());
  EXPECT_LT(after - before, 100) << "idle workers woken by the datagrams of 200 exchanges";
}

TEST(QuicPair, AddressValidationByRetry) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.requireAddressValidation = true;
    auto p = co_await Connect(io, config);
    if (!p.server) co_return;
    EXPECT_TRUE(p.client->Impl()->retried);
    // The Retry proved the address before any Handshake packet: the client's Handshake
    // packets still end the server's Initial space, or its probe timer would outrun the
    // one of the 1-RTT data for good.
    EXPECT_TRUE(p.server->Impl()->spaces[detail::kInitial].discarded);
    auto executor = co_await asio::this_coro::executor;
    ServeEcho(p.server, executor);
    auto s = p.client->OpenStream();
    if (s) {
      (void)co_await (*s)->Write(testing::Bytes("validated"));
      (void)(*s)->CloseWrite();
      auto got = co_await testing::ReadToEnd(**s);
      EXPECT_TRUE(got.has_value() && testing::Text(*got) == "validated");
    }
    co_await Shutdown(p);
  });
}

// Loses a share of the datagrams it is given to send, from a seeded generator.
class LossyPacketConn final : public net::PacketConn {
 public:
  // `pathMtu`: datagrams larger than this are lost too (0: none).
  LossyPacketConn(std::unique_ptr<net::PacketConn> inner, double loss, uint32_t seed,
                  size_t pathMtu = 0)
      : inner_(std::move(inner)), loss_(loss), pathMtu_(pathMtu), rng_(seed) {}
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    return inner_->ReadFrom(buffer);
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    if ((pathMtu_ != 0 && bytes.size() > pathMtu_) ||
        std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
      ++lost_;
      co_return bytes.size();
    }
    co_return co_await inner_->WriteTo(bytes, to);
  }
  Status Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  int lost_ = 0;

 private:
  std::unique_ptr<net::PacketConn> inner_;
  double loss_;
  size_t pathMtu_;
  std::minstd_rand rng_;
};

// 3 % of the datagrams lost each way (also during the handshake): every byte still arrives,
// through a packet connection that moves one datagram per call.

// The server's NEW_TOKEN lets the next connection skip the Retry.
TEST(QuicPair, ATokenOfNewTokenSkipsTheRetry) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.requireAddressValidation = true;
    auto store = std::make_shared<TokenStore>(1, 10);
    config.tokenStore = store;
    auto executor = co_await asio::this_coro::executor;
    auto listener =
        Listener::Listen(executor, testing::LoopbackUdp(io), testing::QuicServerTls(), config);
    EXPECT_TRUE(listener.has_value());
    if (!listener) co_return;
    std::vector<bool> retried;
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await Dial(testing::LoopbackUdp(io), (*listener)->Addr(),
                                testing::QuicClientTls(), config);
      EXPECT_TRUE(conn.has_value());
      if (!conn) break;
      auto accepted = co_await (*listener)->Accept();
      EXPECT_TRUE(accepted.has_value());
      retried.push_back((*conn)->Impl()->retried);
      if (accepted) {
        EXPECT_TRUE((*accepted)->Impl()->spaces[detail::kInitial].discarded);
      }
      // The token arrives right after the handshake; the wait takes it and puts it back.
      std::optional<std::vector<uint8_t>> token;
      for (int w = 0; w < 200 && !(token = store->Pop("quic.test")); ++w) {
        (void)co_await SleepFor(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(token.has_value());
      if (token) store->Put("quic.test", *token);
      (void)(*conn)->CloseWithError(0, "");
      CloseInfo info = co_await (*conn)->Done();
      (void)info;
    }
    EXPECT_EQ(retried, (std::vector<bool>{true, false}));
    (void)(*listener)->Close();
  });
}

TEST(QuicTokenStore, KeepsTheNewestTokensOfTheRecentOrigins) {
  TokenStore store(2, 3);
  auto t = [](uint8_t v) { return std::vector<uint8_t>{v}; };
  for (uint8_t v = 1; v <= 4; ++v) store.Put("a", t(v));
  store.Put("b", t(10));
  EXPECT_EQ(store.Pop("a"), t(4));  // the newest first; "a" is now the most recent
  store.Put("c", t(20));            // pushes out "b", the least recently used
  EXPECT_FALSE(store.Pop("b").has_value());
  EXPECT_EQ(store.Pop("a"), t(3));
  EXPECT_EQ(store.Pop("a"), t(2));
  EXPECT_FALSE(store.Pop("a").has_value());  // 1 fell out: three per origin
  EXPECT_EQ(store.Pop("c"), t(20));
}
TEST(QuicPair, LossIsRecovered) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto serverConn = std::make_unique<LossyPacketConn>(testing::LoopbackUdp(io), 0.03, 1);
    auto* serverLoss = serverConn.get();
    auto listener = Listener::Listen(executor, std::move(serverConn), testing::QuicServerTls());
    if (!listener) co_return;
    std::shared_ptr<Listener> shared = std::move(*listener);
    Spawn(executor, [shared, executor]() -> Task<void> {
      auto conn = co_await shared->Accept();
      if (conn) ServeEcho(*conn, executor);
    });
    auto clientConn = std::make_unique<LossyPacketConn>(testing::LoopbackUdp(io), 0.03, 2);
    auto* clientLoss = clientConn.get();
    auto dialed = co_await Dial(std::move(clientConn), shared->Addr(), testing::QuicClientTls());
    EXPECT_TRUE(dialed.has_value());
    if (!dialed) co_return;
    auto s = (*dialed)->OpenStream();
    if (s) {
      std::shared_ptr<Stream> stream = std::move(*s);
      auto data = testing::Pattern(2 << 20, 21);
      Spawn(executor, [stream, data]() -> Task<void> {
        (void)co_await stream->Write(data);
        (void)stream->CloseWrite();
      });
      auto got = co_await testing::ReadToEnd(*stream);
      EXPECT_TRUE(got.has_value() && *got == data);
    }
    EXPECT_GT(serverLoss->lost_ + clientLoss->lost_, 20);
    (void)(*dialed)->CloseWithError(0, "");
    CloseInfo info = co_await (*dialed)->Done();
    (void)info;
    (void)shared->Close();
  });
}

// Blocks handed over whole (kept, copied, or larger than one) under loss and a small window
// that stalls the writer again and again: every byte arrives in order, and a buffer the stream
// cannot take fails the write and is released all the same.
TEST(QuicPair, HandedOverBlocksArriveWholeUnderLossAndFlowControl) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    Config config;
    config.initialStreamWindow = 48 * 1024;
    config.maxStreamWindow = 96 * 1024;
    auto serverConn = std::make_unique<LossyPacketConn>(testing::LoopbackUdp(io), 0.03, 3);
    auto listener =
        Listener::Listen(executor, std::move(serverConn), testing::QuicServerTls(), config);
    if (!listener) co_return;
    std::shared_ptr<Listener> shared = std::move(*listener);
    Spawn(executor, [shared, executor]() -> Task<void> {
      auto conn = co_await shared->Accept();
      if (conn) ServeEcho(*conn, executor);
    });
    auto clientConn = std::make_unique<LossyPacketConn>(testing::LoopbackUdp(io), 0.03, 4);
    auto dialed =
        co_await Dial(std::move(clientConn), shared->Addr(), testing::QuicClientTls(), config);
    EXPECT_TRUE(dialed.has_value());
    if (!dialed) co_return;
    auto s = (*dialed)->OpenStream();
    if (s) {
      std::shared_ptr<Stream> stream = std::move(*s);
      auto data = std::make_shared<std::vector<uint8_t>>(testing::Pattern(1 << 20, 23));
      Spawn(executor, [stream, data]() -> Task<void> {
        static constexpr size_t kSizes[] = {32768, 100, 65535, 5000, 20000, 100'000, 32000, 1};
        for (size_t at = 0, i = 0; at < data->size(); ++i) {
          const size_t n = std::min(kSizes[i % std::size(kSizes)], data->size() - at);
          buf::IOBuffer block = buf::IOBuffer::New(n + 16);
          block.Reset(16);
          block.Write(std::span(*data).subspan(at, n));
          if (!co_await stream->WriteBuffer(std::move(block))) co_return;
          at += n;
        }
        (void)stream->CloseWrite();
      });
      auto got = co_await testing::ReadToEnd(*stream);
      EXPECT_TRUE(got.has_value() && *got == *data);
      EXPECT_FALSE(co_await stream->WriteBuffer(buf::IOBuffer::New(1000)));
    }
    (void)(*dialed)->CloseWithError(0, "");
    CloseInfo info = co_await (*dialed)->Done();
    (void)info;
    (void)shared->Close();
  });
}

TEST(QuicPair, AThousandStreamsAtOnce) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io, Config{});
    if (!p.server) co_return;
    auto executor = co_await asio::this_coro::executor;
    ServeEcho(p.server, executor);
    // The server allows 100 at a time: the rest wait for its MAX_STREAMS.
    auto left = std::make_shared<int>(1000);
    auto failures = std::make_shared<int>(0);
    auto client = p.client;
    for (int i = 0; i < 1000; ++i) {
      Spawn(executor, [client, i, left, failures]() -> Task<void> {
        auto s = co_await client->OpenStreamSync();
        if (!s) {
          ++*failures;
          --*left;
          co_return;
        }
        auto data = testing::Pattern(1000 + i, static_cast<uint32_t>(i));
        bool ok = co_await (*s)->Write(data) && (*s)->CloseWrite();
        auto got = co_await testing::ReadToEnd(**s);
        if (!ok || !got || *got != data) ++*failures;
        --*left;
      });
    }
    for (int i = 0; i < 2000 && *left > 0; ++i) {
      (void)co_await SleepFor(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(*left, 0);
    EXPECT_EQ(*failures, 0);
    co_await Shutdown(p);
  });
}

TEST(QuicPair, CancelCodesAndCloseReasonReachThePeer) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io, Config{});
    if (!p.server) co_return;
    // The client abandons its sending side: the server's read reports the code.
    auto s = p.client->OpenStream();
    if (!s) co_return;
    (void)co_await (*s)->Write(testing::Bytes("partial"));
    auto accepted = co_await p.server->AcceptStream();
    if (!accepted) co_return;
    (*s)->CancelWrite(0x42);
    auto read = co_await testing::ReadToEnd(**accepted);
    EXPECT_FALSE(read.has_value());
    if (!read) {
      EXPECT_EQ(StreamErrorCodeOf(read.error()), std::optional<uint64_t>(0x42));
    }
    // The server stops reading: the client's writes end with that code.
    auto s2 = p.client->OpenStream();
    if (!s2) co_return;
    (void)co_await (*s2)->Write(testing::Bytes("x"));
    auto accepted2 = co_await p.server->AcceptStream();
    if (!accepted2) co_return;
    (*accepted2)->CancelRead(0x43);
    std::vector<uint8_t> chunk(64 * 1024);
    Status wrote;
    for (int i = 0; i < 200 && wrote; ++i) {
      auto w = co_await (*s2)->Write(chunk);
      if (!w) wrote = Fail(w.error());
    }
    EXPECT_FALSE(wrote.has_value());
    if (!wrote) {
      EXPECT_EQ(StreamErrorCodeOf(wrote.error()), std::optional<uint64_t>(0x43));
    }
    // An application close's 64-bit code and reason arrive as sent.
    (void)p.client->CloseWithError(0xFFFFFFF1, "AuthenticationFailed");
    CloseInfo seen = co_await p.server->Done();
    EXPECT_TRUE(seen.remote);
    EXPECT_TRUE(seen.application);
    EXPECT_EQ(seen.code, 0xFFFFFFF1u);
    EXPECT_EQ(seen.reason, "AuthenticationFailed");
    auto after = co_await p.server->AcceptStream();
    EXPECT_FALSE(after.has_value());
    if (!after) {
      auto info = CloseInfoOf(after.error());
      EXPECT_TRUE(info.has_value());
      if (info) {
        EXPECT_EQ(info->code, 0xFFFFFFF1u);
      }
    }
    co_await Shutdown(p);
  });
}

TEST(QuicPair, DatagramsAndTheSizeThatFits) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.enableDatagrams = true;
    auto p = co_await Connect(io, config);
    if (!p.server) co_return;
    size_t max = p.client->MaxDatagramPayload();
    EXPECT_GT(max, 1100u);
    std::vector<uint8_t> tooLarge(max + 1, 0x5a);
    auto refused = p.client->SendDatagram(tooLarge);
    EXPECT_FALSE(refused.has_value());
    if (refused) co_return;
    auto fits = DatagramFitsOf(refused.error());
    EXPECT_EQ(fits, std::optional<size_t>(max));
    tooLarge.resize(*fits);
    EXPECT_TRUE(p.client->SendDatagram(tooLarge).has_value());
    // A datagram may be lost even on loopback (a busy receiver's socket buffer): it is sent
    // again every 100 ms until one arrives, a bounded number of times.
    auto arrived = std::make_shared<bool>(false);
    auto resent = std::make_shared<bool>(false);
    auto resend = [client = p.client, arrived, resent, copy = tooLarge]() -> Task<void> {
      for (int i = 0; i < 50 && !*arrived; ++i) {
        co_await SleepFor(std::chrono::milliseconds(100));
        if (!*arrived) (void)client->SendDatagram(copy);
      }
      *resent = true;
    };
    Spawn(co_await asio::this_coro::executor, resend);
    auto got = co_await p.server->ReceiveDatagram();
    *arrived = true;
    while (!*resent) co_await SleepFor(std::chrono::milliseconds(10));
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_TRUE(*got == tooLarge);
    }
    // Without the extension negotiated, datagrams are refused by identity.
    co_await Shutdown(p);
    auto q = co_await Connect(io, Config{});
    if (!q.client) co_return;
    auto off = q.client->SendDatagram(testing::Bytes("x"));
    EXPECT_FALSE(off.has_value());
    if (!off) {
      EXPECT_TRUE(Is(off.error(), ErrDatagramsDisabled()));
    }
    co_await Shutdown(q);
  });
}

// A packet that follows another in its UDP datagram (a client's Handshake ACK until the
// handshake is confirmed) has less room than a lone one: a datagram of the largest size that
// fits waits for the next packet instead of being dropped as if it could never fit.
TEST(QuicPair, ALargestDatagramWaitsForRoomBehindACoalescedPacket) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.enableDatagrams = true;
    auto p = co_await Connect(io, config);
    if (!p.server) co_return;
    auto& impl = *p.client->Impl();
    std::vector<uint8_t> d(p.client->MaxDatagramPayload(), 0x42);
    EXPECT_TRUE(p.client->SendDatagram(d).has_value());
    // No suspension in between: the connection's task cannot take the datagram meanwhile.
    impl.spaces[detail::kApp].ackNeeded = false;
    constexpr size_t kBefore = 45;
    std::vector<uint8_t> out(impl.MaxPacket() - kBefore);
    EXPECT_EQ(impl.BuildPacket(detail::kApp, out, MonotonicNanos(), false, kBefore, false), 0u);
    EXPECT_EQ(impl.datagramsOut.size(), 1u);
    auto bound = context::WithTimeout(context::Background(), std::chrono::seconds(5));
    auto got = co_await context::RunWithContext(bound.ctx, p.server->ReceiveDatagram());
    bound.cancel();
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_TRUE(*got == d);
    }
    co_await Shutdown(p);
  });
}

// Queued datagrams are taken in place, in order, and none when nothing is queued.
TEST(QuicPair, QueuedDatagramsAreTakenInPlaceInOrder) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.enableDatagrams = true;
    auto p = co_await Connect(io, config);
    if (!p.server) co_return;
    std::vector<uint8_t> out;
    EXPECT_FALSE(p.server->TryReceiveDatagram(out));
    const std::vector<uint8_t> big(1100, 2);
    const std::vector<uint8_t> small(10, 3);
    EXPECT_TRUE(p.client->SendDatagram(big).has_value());
    EXPECT_TRUE(p.client->SendDatagram(small).has_value());
    auto bound = context::WithTimeout(context::Background(), std::chrono::seconds(5));
    auto got = co_await context::RunWithContext(bound.ctx, p.server->ReceiveDatagram());
    bound.cancel();
    EXPECT_TRUE(got && *got == big);
    // Both came in one packet: the second is queued already.
    EXPECT_TRUE(p.server->TryReceiveDatagram(out));
    EXPECT_TRUE(out == small);
    EXPECT_FALSE(p.server->TryReceiveDatagram(out));
    EXPECT_TRUE(out == small);
    co_await Shutdown(p);
  });
}

// A datagram queue gives back what it was given, whole and in order, whatever the rhythm of
// datagrams coming and going (the gap taken ones leave is closed along the way, and sizes
// include empty ones); an emptied queue keeps a burst's storage for the next, up to a bound.
TEST(QuicDatagramQueue, DatagramsComeOutWholeAndInOrder) {
  using Queue = detail::ConnImpl::DatagramQueue;
  Queue queue;
  std::deque<std::vector<uint8_t>> expected;
  std::vector<uint8_t> out;
  size_t made = 0;
  auto push = [&] {
    std::vector<uint8_t> d((made * 997) % 1400, static_cast<uint8_t>(made));
    ++made;
    queue.Push(d);
    expected.push_back(std::move(d));
  };
  auto pop = [&](bool into) {
    ASSERT_FALSE(queue.empty());
    EXPECT_EQ(std::vector<uint8_t>(queue.front().begin(), queue.front().end()), expected.front());
    if (into) {
      queue.PopInto(out);
    } else {
      out = queue.Pop();
    }
    EXPECT_EQ(out, expected.front());
    expected.pop_front();
  };
  // {pushes, pops} per round: growing, steady, draining.
  const std::pair<int, int> rounds[] = {{7, 3}, {5, 5}, {1, 1}, {3, 6}, {64, 64}, {2, 9}};
  for (int repeat = 0; repeat < 200; ++repeat) {
    for (const auto& [pushes, pops] : rounds) {
      for (int i = 0; i < pushes; ++i) push();
      for (int i = 0; i < pops && !expected.empty(); ++i) pop(i % 2 == 0);
    }
    size_t held = 0;
    for (const auto& d : expected) held += d.size();
    EXPECT_EQ(queue.bytes, held);
    EXPECT_EQ(queue.size(), expected.size());
  }
  while (!expected.empty()) pop(true);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes, 0u);
  EXPECT_GT(queue.store.capacity(), 0u);  // kept for the next burst
  // A flood's storage goes back once the queue is empty.
  std::vector<uint8_t> big(1200, 9);
  while (queue.Room(big.size())) queue.Push(big);
  EXPECT_EQ(queue.size(), Queue::kMaxBytes / big.size());
  while (!queue.empty()) queue.PopFront();
  EXPECT_LE(queue.store.capacity(), Queue::kKeptCapacity);
}

// A read or a write that waits ends when the context bounding it ends (the wait sees the
// cancellation instead of waiting again), and the stream goes on.
TEST(QuicPair, AStreamWaitEndsWithItsContext) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io, Config{});
    if (!p.server) co_return;
    auto s = p.client->OpenStream();
    if (!s) co_return;
    std::vector<uint8_t> buf(16);
    auto bound = context::WithTimeout(context::Background(), std::chrono::milliseconds(50));
    auto read = co_await context::RunWithContext(bound.ctx, (*s)->Read(buf));
    bound.cancel();
    EXPECT_FALSE(read.has_value());
    if (!read) {
      EXPECT_TRUE(Is(read.error(), context::ErrDeadlineExceeded())) << read.error().Text();
    }
    // A write past what may be queued waits for credit the server never returns.
    std::vector<uint8_t> big(32 << 20);
    auto writeBound = context::WithTimeout(context::Background(), std::chrono::milliseconds(200));
    auto wrote = co_await context::RunWithContext(writeBound.ctx, (*s)->Write(big));
    writeBound.cancel();
    EXPECT_FALSE(wrote.has_value());
    if (!wrote) {
      EXPECT_TRUE(Is(wrote.error(), context::ErrDeadlineExceeded())) << wrote.error().Text();
    }
    EXPECT_TRUE((*s)->TryWrite(testing::Bytes("x")).has_value());
    co_await Shutdown(p);
  });
}

// A burst of datagrams larger than the send queue: the queue takes what fits (by bytes), a
// datagram that finds it full is lost without an error and leaves the queued ones as they
// were, so that the pieces of one packet, checked with DatagramRoom first, go together.
TEST(QuicPair, ADatagramBurstFillsTheQueueAndTheRestIsLost) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.enableDatagrams = true;
    auto p = co_await Connect(io, config);
    if (!p.server) co_return;
    auto& queue = p.client->Impl()->datagramsOut;
    std::vector<uint8_t> d(1000);
    uint32_t sent = 0;
    // No suspension in between: the connection's task cannot drain the queue meanwhile.
    while (p.client->DatagramRoom(d.size())) {
      std::memcpy(d.data(), &sent, sizeof sent);
      EXPECT_TRUE(p.client->SendDatagram(d).has_value());
      ++sent;
    }
    EXPECT_EQ(sent, detail::ConnImpl::DatagramQueue::kMaxBytes / d.size());
    EXPECT_FALSE(p.client->DatagramRoom(2 * d.size()));
    uint32_t refused = 0xffffffff;
    std::memcpy(d.data(), &refused, sizeof refused);
    EXPECT_TRUE(p.client->SendDatagram(d).has_value());  // lost, as a full path would lose it
    EXPECT_EQ(queue.size(), sent);
    EXPECT_EQ(queue.bytes, sent * d.size());
    // What arrives is whole and was queued, never the one refused.
    uint32_t last = 0;
    int arrived = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (last + 1 < sent && std::chrono::steady_clock::now() < deadline) {
      auto bound = context::WithTimeout(context::Background(), std::chrono::seconds(1));
      auto got = co_await context::RunWithContext(bound.ctx, p.server->ReceiveDatagram());
      bound.cancel();
      if (!got) break;
      EXPECT_EQ(got->size(), d.size());
      std::memcpy(&last, got->data(), sizeof last);
      EXPECT_LT(last, sent);
      ++arrived;
    }
    EXPECT_GT(arrived, 0);
    co_await Shutdown(p);
  });
}

// A tunnel hands over a whole window of packets at once: a burst of 1,000 datagrams is sent
// and read, not cut to the newest few hundred.
TEST(QuicPair, ABurstOfDatagramsIsNotCut) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.enableDatagrams = true;
    auto p = co_await Connect(io, config);
    if (!p.server) co_return;
    constexpr int kBurst = 1000;
    auto seen = std::make_shared<std::vector<bool>>(kBurst, false);
    auto count = std::make_shared<int>(0);
    auto read = [server = p.server, seen, count]() -> Task<void> {
      for (;;) {
        auto got = co_await server->ReceiveDatagram();
        if (!got || got->size() < 2) co_return;
        const size_t i = size_t{(*got)[0]} << 8 | (*got)[1];
        if (i < seen->size() && !(*seen)[i]) {
          (*seen)[i] = true;
          ++*count;
        }
      }
    };
    Spawn(co_await asio::this_coro::executor, read);
    for (int i = 0; i < kBurst; ++i) {
      std::vector<uint8_t> d(1100, 0x33);
      d[0] = static_cast<uint8_t>(i >> 8);
      d[1] = static_cast<uint8_t>(i);
      EXPECT_TRUE(p.client->SendDatagram(d).has_value());
    }
    for (int waited = 0; *count < kBurst && waited < 500; ++waited) {
      co_await SleepFor(std::chrono::milliseconds(10));
    }
    // Loopback may lose a few to a busy socket buffer; a queue cut keeps a quarter.
    EXPECT_GE(*count, kBurst * 9 / 10);
    co_await Shutdown(p);
  });
}

// Path MTU discovery: both ends find the largest packet the path carries (up to 1452) while a
// stream runs, and the datagram payload that fits grows with it; switched off, the packets
// keep their configured size.
TEST(QuicPair, PathMtuDiscoveryFindsWhatThePathCarries) {
  struct Case {
    const char* name;
    size_t pathMtu;  // 0: no limit below 1452
    bool disabled;
    size_t low, high;  // where the packet size must end up
  };
  const Case cases[] = {
      {"open path", 0, false, 1452, 1452},
      {"path of 1350 bytes", 1350, false, 1330, 1350},
      {"switched off", 0, true, 1252, 1252},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunQuic([&](boost::asio::io_context& io) -> Task<void> {
      auto executor = co_await asio::this_coro::executor;
      Config config;
      config.enableDatagrams = true;
      config.disablePathMtuDiscovery = c.disabled;
      auto listener = Listener::Listen(
          executor, std::make_unique<LossyPacketConn>(testing::LoopbackUdp(io), 0, 1, c.pathMtu),
          testing::QuicServerTls(), config);
      if (!listener) co_return;
      std::shared_ptr<Listener> shared = std::move(*listener);
      auto server = std::make_shared<std::shared_ptr<Connection>>();
      Spawn(executor, [shared, server, executor]() -> Task<void> {
        auto conn = co_await shared->Accept();
        if (!conn) co_return;
        *server = *conn;
        ServeEcho(*conn, executor);
      });
      auto dialed = co_await Dial(
          std::make_unique<LossyPacketConn>(testing::LoopbackUdp(io), 0, 2, c.pathMtu),
          shared->Addr(), testing::QuicClientTls(), config);
      EXPECT_TRUE(dialed.has_value());
      if (!dialed) co_return;
      size_t before = (*dialed)->MaxDatagramPayload();
      auto s = (*dialed)->OpenStream();
      if (s) {
        std::shared_ptr<Stream> stream = std::move(*s);
        auto data = testing::Pattern(1 << 20, 3);
        Spawn(executor, [stream, data]() -> Task<void> {
          (void)co_await stream->Write(data);
          (void)stream->CloseWrite();
        });
        auto got = co_await testing::ReadToEnd(*stream);
        EXPECT_TRUE(got.has_value() && *got == data);
      }
      // Probes settle within a few round trips of the stream's end.
      for (int i = 0; i < 200 && (*dialed)->Impl()->NextMtuProbe() != 0; ++i) {
        (void)co_await SleepFor(std::chrono::milliseconds(5));
      }
      size_t size = (*dialed)->PacketSize();
      EXPECT_GE(size, c.low);
      EXPECT_LE(size, c.high);
      if (*server) {
        EXPECT_GE((*server)->PacketSize(), c.low);
        EXPECT_LE((*server)->PacketSize(), c.high);
      }
      // The payload that fits now goes through.
      size_t fits = (*dialed)->MaxDatagramPayload();
      EXPECT_EQ(fits > before, !c.disabled);
      if (*server) {
        EXPECT_TRUE((*dialed)->SendDatagram(std::vector<uint8_t>(fits, 7)).has_value());
        auto got = co_await (*server)->ReceiveDatagram();
        EXPECT_TRUE(got.has_value() && got->size() == fits);
      }
      (void)(*dialed)->CloseWithError(0, "");
      (void)co_await (*dialed)->Done();
      if (*server) (void)co_await (*server)->Done();
      (void)shared->Close();
    });
  }
}

// Each side hands the other spare connection IDs once the handshake is confirmed. A client that
// moves to its next ID retires the old one: the server routes the new one to the connection,
// forgets the old and hands out another, and the stream goes on across the change.
TEST(QuicPair, SpareConnectionIdsAreIssuedUsedAndReplaced) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io, Config{});
    if (!p.server) co_return;
    auto executor = co_await asio::this_coro::executor;
    ServeEcho(p.server, executor);
    auto& client = *p.client->Impl();
    auto& server = *p.server->Impl();
    for (int i = 0; i < 1000 && (client.peerCids.size() < detail::kMaxIssuedCids - 1 ||
                                 server.peerCids.size() < detail::kMaxIssuedCids - 1);
         ++i) {
      (void)co_await SleepFor(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(client.peerCids.size(), detail::kMaxIssuedCids - 1);
    EXPECT_EQ(server.peerCids.size(), detail::kMaxIssuedCids - 1);
    auto handshakeCid = client.remoteCid;
    auto s = p.client->OpenStream();
    if (!s) co_return;
    std::shared_ptr<Stream> stream = std::move(*s);
    auto data = testing::Pattern(4 << 20, 5);
    Spawn(executor, [stream, data, &client]() -> Task<void> {
      (void)co_await stream->Write(std::span(data).first(data.size() / 2));
      EXPECT_TRUE(client.SwitchRemoteCid());
      (void)co_await stream->Write(std::span(data).subspan(data.size() / 2));
      (void)stream->CloseWrite();
    });
    auto got = co_await testing::ReadToEnd(*stream);
    EXPECT_TRUE(got.has_value() && *got == data);
    EXPECT_NE(client.remoteCid, handshakeCid);
    for (int i = 0; i < 1000 && server.nextCidSeq < detail::kMaxIssuedCids + 1; ++i) {
      (void)co_await SleepFor(std::chrono::milliseconds(5));
    }
    // The retired handshake ID is gone and a new one took its place.
    EXPECT_EQ(server.nextCidSeq, detail::kMaxIssuedCids + 1);
    EXPECT_EQ(server.issuedCids.size(), detail::kMaxIssuedCids);
    for (const auto& c : server.issuedCids) EXPECT_NE(c.seq, 0u);
    co_await Shutdown(p);
  });
}

TEST(QuicPair, ExportersAgree) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io, Config{});
    if (!p.server) co_return;
    std::string label(16, '\0');
    for (size_t i = 0; i < label.size(); ++i) label[i] = static_cast<char>(0xf0 + i);
    std::string password = "correct horse";
    std::span<const uint8_t> context(reinterpret_cast<const uint8_t*>(password.data()),
                                     password.size());
    auto a = p.client->ExportKeyingMaterial(label, context, 32);
    auto b = p.server->ExportKeyingMaterial(label, context, 32);
    EXPECT_TRUE(a.has_value() && b.has_value());
    if (a && b) {
      EXPECT_TRUE(*a == *b);
    }
    auto other = p.client->ExportKeyingMaterial(label, std::nullopt, 32);
    if (a && other) {
      EXPECT_FALSE(*a == *other);
    }
    co_await Shutdown(p);
  });
}

TEST(QuicPair, EncryptedClientHelloWithOurKeys) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto ech = testing::MakeEchKeys("public.test");
    auto serverTls = testing::QuicServerTls();
    serverTls->EncryptedClientHelloKeys = ech.keys;
    auto clientTls = testing::QuicClientTls();
    clientTls->EncryptedClientHelloConfigList = ech.configList;
    auto executor = co_await asio::this_coro::executor;
    auto listener = Listener::Listen(executor, testing::LoopbackUdp(io), serverTls, Config{});
    if (!listener) co_return;
    auto dialed = co_await Dial(testing::LoopbackUdp(io), (*listener)->Addr(), clientTls, Config{});
    EXPECT_TRUE(dialed.has_value());
    if (dialed) {
      auto accepted = co_await (*listener)->Accept();
      EXPECT_TRUE(accepted.has_value());
      EXPECT_TRUE((*dialed)->State().ECHAccepted);
      if (accepted) {
        EXPECT_TRUE((*accepted)->State().ECHAccepted);
        EXPECT_EQ((*accepted)->NegotiatedProtocol(), "test");
        (void)(*accepted)->CloseWithError(0, "");
        CloseInfo info = co_await (*dialed)->Done();
        (void)info;
      }
    }
    (void)(*listener)->Close();
  });
}

// Counts what the connection tells it and otherwise defers to the built-in sender.
class CountingController final : public CongestionControl {
 public:
  explicit CountingController(std::shared_ptr<int> sent) : sent_(std::move(sent)) {}
  bool CanSend(int64_t inFlight) override { return inner_->CanSend(inFlight); }
  int64_t GetCongestionWindow() const override { return inner_->GetCongestionWindow(); }
  bool HasPacingBudget(int64_t now) override { return inner_->HasPacingBudget(now); }
  bool InRecovery() const override { return false; }
  bool InSlowStart() const override { return false; }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnCongestionEvent(int64_t pn, int64_t lost, int64_t prior) override {
    inner_->OnCongestionEvent(pn, lost, prior);
  }
  void OnPacketAcked(int64_t pn, int64_t acked, int64_t prior, int64_t t) override {
    inner_->OnPacketAcked(pn, acked, prior, t);
  }
  void OnPacketSent(int64_t t, int64_t inFlight, int64_t pn, int64_t bytes, bool r) override {
    ++*sent_;
    inner_->OnPacketSent(t, inFlight, pn, bytes, r);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(int64_t size) override { inner_->SetMaxDatagramSize(size); }
  void SetRTTStatsProvider(const RttStats* stats) override {
    rttSeen_ = stats != nullptr;
    inner_->SetRTTStatsProvider(stats);
  }
  int64_t TimeUntilSend(int64_t inFlight) override { return inner_->TimeUntilSend(inFlight); }
  void OnCongestionEventEx(int64_t, int64_t, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}
  bool rttSeen_ = false;

 private:
  std::shared_ptr<int> sent_;
  std::unique_ptr<CongestionControl> inner_ = NewDefaultController(true, 1252);
};

TEST(QuicPair, ASwappedControllerTakesOver) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io, Config{});
    if (!p.server) co_return;
    auto executor = co_await asio::this_coro::executor;
    ServeEcho(p.server, executor);
    auto s = p.client->OpenStream();
    if (!s) co_return;
    auto data = testing::Pattern(1 << 20, 3);
    (void)co_await (*s)->Write(std::span<const uint8_t>(data).first(1000));
    auto sent = std::make_shared<int>(0);
    auto controller = std::make_unique<CountingController>(sent);
    auto* raw = controller.get();
    p.client->SetCongestionControl(std::move(controller));
    EXPECT_TRUE(raw->rttSeen_);
    (void)co_await (*s)->Write(std::span<const uint8_t>(data).subspan(1000));
    (void)(*s)->CloseWrite();
    auto got = co_await testing::ReadToEnd(**s);
    EXPECT_TRUE(got.has_value() && *got == data);
    EXPECT_GT(*sent, 100);
    co_await Shutdown(p);
  });
}

// Each BBR sender, installed by its name on both ends from the first byte, carries a stream
// of some size.
TEST(QuicPair, TheBbrSendersCarryAStream) {
  for (const char* name : {"bbr_vude_v1", "bbr", "bbr_vude_v2"}) {
    SCOPED_TRACE(name);
    RunQuic([name](boost::asio::io_context& io) -> Task<void> {
      auto p = co_await Connect(io, Config{});
      if (!p.server) co_return;
      tuic::SetCongestionController(*p.client, name, 32, "standard");
      tuic::SetCongestionController(*p.server, name, 32, "standard");
      auto executor = co_await asio::this_coro::executor;
      ServeEcho(p.server, executor);
      auto s = p.client->OpenStream();
      if (!s) co_return;
      std::shared_ptr<Stream> stream = std::move(*s);
      auto data = testing::Pattern(8 << 20, 11);
      Spawn(executor, [stream, data]() -> Task<void> {
        (void)co_await stream->Write(data);
        (void)stream->CloseWrite();
      });
      auto got = co_await testing::ReadToEnd(*stream);
      EXPECT_TRUE(got.has_value() && *got == data);
      co_await Shutdown(p);
    });
  }
}

TEST(QuicPair, IdleAndHandshakeTimeOuts) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.maxIdleTimeout = std::chrono::milliseconds(300);
    auto p = co_await Connect(io, config);
    if (!p.client) co_return;
    CloseInfo info = co_await p.client->Done();
    EXPECT_TRUE(info.idleTimeout);
    auto late = p.client->OpenStream();
    EXPECT_FALSE(late.has_value());
    co_await Shutdown(p);
    // A server that never answers: the dial ends at the handshake time-out.
    auto silent = testing::LoopbackUdp(io);
    Config quick;
    quick.handshakeTimeout = std::chrono::milliseconds(300);
    auto dialed = co_await Dial(testing::LoopbackUdp(io), silent->LocalAddr(),
                                testing::QuicClientTls(), quick);
    EXPECT_FALSE(dialed.has_value());
    if (!dialed) {
      EXPECT_TRUE(Is(dialed.error(), ErrHandshakeTimeout()));
    }
    (void)silent->Close();
  });
}

// A server that lost its connections (here: another listener with the same reset key, which
// the client's packets now reach) resets them statelessly, and the client knows it by identity.
TEST(QuicPair, StatelessResetFromAServerWithTheSameKey) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.statelessResetKey.emplace();
    config.statelessResetKey->fill(0x42);
    auto p = co_await Connect(io, config);
    if (!p.client) co_return;
    auto executor = co_await asio::this_coro::executor;
    auto successor =
        Listener::Listen(executor, testing::LoopbackUdp(io), testing::QuicServerTls(), config);
    if (!successor) co_return;
    p.client->SetRemoteAddr((*successor)->Addr());
    auto s = p.client->OpenStream();
    if (s) (void)co_await (*s)->Write(testing::Bytes("anyone there?"));
    CloseInfo info = co_await p.client->Done();
    EXPECT_TRUE(info.statelessReset);
    auto late = p.client->OpenStream();
    EXPECT_FALSE(late.has_value());
    if (!late) {
      EXPECT_TRUE(Is(late.error(), ErrStatelessReset()));
    }
    (void)(*successor)->Close();
    // The first server never heard of the end: it closes by itself.
    (void)p.server->CloseWithError(0, "");
    co_await Shutdown(p);
  });
}

// Frames that a peer must not send, each given to an established server connection: the
// connection closes with the transport error code that RFC 9000 names, and nothing crashes.
TEST(QuicPair, BadFramesCloseWithTheirErrorCode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frames;
    uint64_t code;
    bool zeroRtt = false;  // as if it came in a 0-RTT packet
  };
  const std::vector<Case> cases = {
      {"unknown frame type", {0x21}, transport_error::FrameEncoding},
      {"truncated varint", {0x08, 0x40}, transport_error::FrameEncoding},
      {"stream frame past the packet", {0x0a, 0x00, 0x10, 'a'}, transport_error::FrameEncoding},
      {"data past stream flow control",
       {0x0c, 0x00, 0x80, 0x10, 0x00, 0x00, 'a'},  // offset 1 MiB on stream 0
       transport_error::FlowControl},
      {"too many streams", {0x08, 0x41, 0x90, 'a'}, transport_error::StreamLimit},  // 101st
      {"stream we never opened", {0x08, 0x01, 'a'}, transport_error::StreamState},
      {"handshake done from a client", {0x1e}, transport_error::ProtocolViolation},
      {"ack of a packet never sent",
       {0x02, 0x40, 0xff, 0x00, 0x00, 0x00},
       transport_error::ProtocolViolation},
      {"malformed ack range",
       {0x02, 0x05, 0x00, 0x01, 0x00, 0x09, 0x00},
       transport_error::FrameEncoding},
      {"final size changed",
       {0x0b, 0x00, 0x01, 'a', 0x0d, 0x00, 0x05, 'b'},
       transport_error::FinalSize},
      {"empty packet", {}, transport_error::ProtocolViolation},
      {"ack in 0-RTT", {0x02, 0x00, 0x00, 0x00, 0x00}, transport_error::ProtocolViolation, true},
      {"crypto in 0-RTT", {0x06, 0x00, 0x01, 'a'}, transport_error::ProtocolViolation, true},
      {"new token in 0-RTT", {0x07, 0x01, 'a'}, transport_error::ProtocolViolation, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunQuic([&](boost::asio::io_context& io) -> Task<void> {
      auto p = co_await Connect(io, Config{});
      if (!p.server) co_return;
      auto impl = p.server->Impl();
      auto from = impl->remote;
      // The next packet number the client would use, so that the server's acknowledgement of
      // it is no fault of its own.
      uint64_t pn = impl->spaces[detail::kApp].largestReceived.value_or(0) + 1;
      impl->ProcessPayload(detail::kApp, pn, c.frames, from, c.zeroRtt);
      impl->Wake();
      CloseInfo seen = co_await p.client->Done();
      EXPECT_TRUE(seen.remote);
      EXPECT_FALSE(seen.application);
      EXPECT_EQ(seen.code, c.code);
      co_await Shutdown(p);
    });
  }
}

// Datagrams that are no valid packet are dropped without a word.
TEST(QuicPair, GarbageDatagramsAreIgnored) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io, Config{});
    if (!p.server) co_return;
    auto impl = p.server->Impl();
    std::minstd_rand rng(5);
    for (int i = 0; i < 500; ++i) {
      std::vector<uint8_t> junk(static_cast<size_t>(rng() % 1300));
      for (auto& b : junk) b = static_cast<uint8_t>(rng());
      if (!junk.empty() && i % 2 == 0) junk[0] &= 0x7f;  // short headers too
      impl->OnDatagram(junk, impl->remote);
    }
    for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, size_t{20}}) {
      std::vector<uint8_t> truncated = {0xc0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8};
      truncated.resize(std::min(cut, truncated.size()));
      impl->OnDatagram(truncated, impl->remote);
    }
    EXPECT_FALSE(p.server->Closed().has_value());
    // The connection still carries streams.
    auto executor = co_await asio::this_coro::executor;
    ServeEcho(p.server, executor);
    auto s = p.client->OpenStream();
    if (s) {
      (void)co_await (*s)->Write(testing::Bytes("still here"));
      (void)(*s)->CloseWrite();
      auto got = co_await testing::ReadToEnd(**s);
      EXPECT_TRUE(got.has_value() && testing::Text(*got) == "still here");
    }
    co_await Shutdown(p);
  });
}

// A packet from a new client address moves the server there at once, but the new address
// gets at most three times what came from it until it answers the PATH_CHALLENGE; one that
// never answers is left for the old address, where the connection goes on.
TEST(QuicPair, AnUnansweredNewAddressIsLeftForTheOldOne) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io, Config{});
    if (!p.server) co_return;
    auto executor = co_await asio::this_coro::executor;
    ServeEcho(p.server, executor);
    auto impl = p.server->Impl();
    const net::Addr old = impl->remote;
    // Nothing listens on the discard port: the challenge goes unanswered.
    const net::Addr elsewhere = net::Addr::Udp(net::IpAddr::V4Loopback(), 9);
    uint64_t pn = impl->spaces[detail::kApp].largestReceived.value_or(0) + 1;
    const std::vector<uint8_t> ping = {0x01};
    impl->ProcessPayload(detail::kApp, pn, ping, elsewhere);
    impl->Wake();
    EXPECT_TRUE(impl->remote == elsewhere);
    EXPECT_TRUE(impl->pathChallenge.has_value());
    for (int i = 0; i < 400 && impl->pathChallenge; ++i) {
      (void)co_await SleepFor(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(impl->pathChallenge.has_value());
    EXPECT_TRUE(impl->remote == old);
    EXPECT_LE(impl->pathBytesSent, 3 * impl->pathBytesReceived);
    auto s = p.client->OpenStream();
    if (s) {
      (void)co_await (*s)->Write(testing::Bytes("after the detour"));
      (void)(*s)->CloseWrite();
      auto got = co_await testing::ReadToEnd(**s);
      EXPECT_TRUE(got.has_value() && testing::Text(*got) == "after the detour");
    }
    co_await Shutdown(p);
  });
}

// A client moved to another address of its server by SetRemoteAddr stays there once it answers
// the PATH_CHALLENGE, and goes back to the old address when nothing answers; the stream goes on
// in both cases. `relayed`: the new address is a relay of our own to the server.
TEST(QuicPair, AClientValidatesTheServersNewAddress) {
  for (bool relayed : {true, false}) {
    RunQuic([relayed](boost::asio::io_context& io) -> Task<void> {
      auto p = co_await Connect(io, Config{});
      if (!p.server) co_return;
      auto executor = co_await asio::this_coro::executor;
      ServeEcho(p.server, executor);
      auto& impl = *p.client->Impl();
      const net::Addr old = impl.remote;
      // The relay passes datagrams between the client and the server both ways.
      std::shared_ptr<net::PacketConn> relay = testing::LoopbackUdp(io);
      std::shared_ptr<net::PacketConn> toServer = testing::LoopbackUdp(io);
      net::Addr server = p.listener->Addr();
      testing::RelayQuic(executor, relay, toServer, server);
      const net::Addr elsewhere =
          relayed ? relay->LocalAddr() : net::Addr::Udp(net::IpAddr::V4Loopback(), 9);
      p.client->SetRemoteAddr(elsewhere);
      EXPECT_TRUE(impl.pathChallenge.has_value());
      for (int i = 0; i < 1000 && impl.pathChallenge; ++i) {
        (void)co_await SleepFor(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(impl.pathChallenge.has_value());
      EXPECT_TRUE(impl.remote == (relayed ? elsewhere : old)) << relayed;
      auto s = p.client->OpenStream();
      if (s) {
        (void)co_await (*s)->Write(testing::Bytes("after the move"));
        (void)(*s)->CloseWrite();
        auto got = co_await testing::ReadToEnd(**s);
        EXPECT_TRUE(got.has_value() && testing::Text(*got) == "after the move") << relayed;
      }
      co_await Shutdown(p);
      (void)relay->Close();
      (void)toServer->Close();
    });
  }
}

}  // namespace
}  // namespace tessik::quic::quic_test
