// Reassembly of version 5 fragments and the pool's choice of clients.

#include <gtest/gtest.h>

#include "testing/run_task.h"
#include "transport/tuic/pool.h"
#include "transport/tuic/v5/client.h"

namespace tessik::tuic::defrag_pool_test {
namespace {

using testing::RunTask;

v5::Packet Frag(uint16_t pktId, uint8_t total, uint8_t id, std::vector<uint8_t> data) {
  v5::Packet p;
  p.pktId = pktId;
  p.fragTotal = total;
  p.fragId = id;
  p.addr = id == 0 ? Address::FromIp(*net::IpAddr::Parse("10.0.0.1"), 53) : Address::None();
  p.data = std::move(data);
  return p;
}

TEST(TuicDeFraggerTest, FeedTable) {
  struct Step {
    v5::Packet packet;
    bool whole;
    std::vector<uint8_t> payload;  // when whole
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"order 2, 0, 1",
       {{Frag(1, 3, 2, {5}), false, {}},
        {Frag(1, 3, 0, {1, 2}), false, {}},
        {Frag(1, 3, 1, {3, 4}), true, {1, 2, 3, 4, 5}}}},
      {"a duplicate is dropped",
       {{Frag(1, 3, 0, {1}), false, {}},
        {Frag(1, 3, 1, {2}), false, {}},
        {Frag(1, 3, 0, {1}), false, {}},
        {Frag(1, 3, 2, {3}), true, {1, 2, 3}}}},
      {"other bytes in a taken slot start the packet again",
       {{Frag(1, 2, 0, {1}), false, {}},
        {Frag(1, 2, 0, {9}), false, {}},
        {Frag(1, 2, 1, {2}), true, {9, 2}}}},
      {"an index past the total is dropped", {{Frag(1, 3, 3, {1}), false, {}}}},
      {"totals 0 and 1 pass through",
       {{Frag(1, 0, 0, {7}), true, {7}}, {Frag(1, 1, 0, {8}), true, {8}}}},
      {"another total starts the packet again",
       {{Frag(1, 3, 0, {1}), false, {}},
        {Frag(1, 2, 1, {2}), false, {}},
        {Frag(1, 2, 0, {3}), true, {3, 2}}}},
  };
  for (const auto& c : cases) {
    v5::DeFragger defragger;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      auto out = defragger.Feed(step.packet);
      ASSERT_EQ(out.has_value(), step.whole) << c.name << " step " << i;
      if (out) {
        EXPECT_EQ(out->data, step.payload) << c.name;
        if (step.packet.fragTotal >= 2) {
          EXPECT_EQ(out->fragTotal, 1) << c.name;
          EXPECT_EQ(out->addr.String(), "10.0.0.1:53") << c.name;
        }
      }
    }
    EXPECT_EQ(defragger.HeldPackets(), 0u) << c.name;
  }
}

TEST(TuicDeFraggerTest, ForgetsStalePacketsAndBoundsWhatItHolds) {
  auto now = std::chrono::steady_clock::now();
  v5::DeFragger defragger([&now] { return now; });
  EXPECT_FALSE(defragger.Feed(Frag(1, 2, 0, {1})));
  now += std::chrono::seconds(11);
  // The first fragment expired: its packet starts afresh and needs both fragments again.
  EXPECT_FALSE(defragger.Feed(Frag(1, 2, 1, {2})));
  EXPECT_EQ(defragger.HeldPackets(), 1u);
  EXPECT_TRUE(defragger.Feed(Frag(1, 2, 0, {1})));

  // More packets than the bound: the oldest go first.
  for (uint16_t id = 0; id < 100; ++id) {
    now += std::chrono::milliseconds(1);
    (void)defragger.Feed(Frag(id, 2, 0, {1}));
  }
  EXPECT_EQ(defragger.HeldPackets(), v5::DeFragger::kMaxPackets);
  EXPECT_FALSE(defragger.Feed(Frag(0, 2, 1, {2})));  // packet 0 was dropped
  EXPECT_TRUE(defragger.Feed(Frag(99, 2, 1, {2})));

  // More bytes than the bound.
  v5::DeFragger bytes;
  for (uint16_t id = 0; id < 10; ++id) {
    (void)bytes.Feed(Frag(id, 2, 0, std::vector<uint8_t>(60000)));
  }
  EXPECT_LE(bytes.HeldBytes(), v5::DeFragger::kMaxBytes);
  EXPECT_GT(bytes.HeldPackets(), 0u);
}

// Bags of completed and dropped packets are kept for the next ones: what they held before
// must never show up in a later packet, whatever its fragment count.
TEST(TuicDeFraggerTest, ReusedBagsStartEmpty) {
  v5::DeFragger defragger;
  for (uint16_t id = 0; id < 3 * v5::DeFragger::kMaxPackets; ++id) {
    (void)defragger.Feed(Frag(id, 5, 0, {9, 9, 9}));  // most are dropped by the bound
  }
  for (uint16_t id = 1000; id < 1200; ++id) {
    const uint8_t total = static_cast<uint8_t>(2 + id % 3);
    const auto b = static_cast<uint8_t>(id);
    std::vector<uint8_t> want;
    std::optional<v5::Packet> out;
    for (uint8_t i = total; i-- > 0;) {
      out = defragger.Feed(Frag(id, total, i, {b, i}));
      ASSERT_EQ(out.has_value(), i == 0) << id;
    }
    for (uint8_t i = 0; i < total; ++i) want.insert(want.end(), {b, i});
    EXPECT_EQ(out->data, want) << id;
  }
  // The partials of the first loop went stale as the later fragments came.
  EXPECT_EQ(defragger.HeldPackets(), 0u);
  EXPECT_EQ(defragger.HeldBytes(), 0u);
}

// Ids are 16 bits and drawn at random: a later packet may reuse the id of one whose other
// fragments were lost. What comes out is the later packet or nothing, never a mix of both.
TEST(TuicDeFraggerTest, AReusedIdNeverCompletesAnOldPartial) {
  const auto others = [](uint64_t fragments) {
    std::vector<v5::Packet> out;
    for (uint16_t id = 100; out.size() < fragments; ++id) {
      out.push_back(Frag(id, 2, 0, {5}));
      out.push_back(Frag(id, 2, 1, {6}));
    }
    return out;
  };
  struct Case {
    const char* name;
    v5::Packet old;                  // the partial left behind, id 7
    std::vector<v5::Packet> between;  // fed after it
  };
  const std::vector<Case> cases = {
      {"its first fragment lost, long ago", Frag(7, 2, 1, {0xAA}),
       others(v5::DeFragger::kStaleAfter + 2)},
      {"its second fragment lost, just before", Frag(7, 2, 0, {0xAA}), {}},
      {"its second fragment lost, long ago", Frag(7, 2, 0, {0xAA}),
       others(v5::DeFragger::kStaleAfter + 2)},
  };
  for (const auto& c : cases) {
    v5::DeFragger defragger;
    EXPECT_FALSE(defragger.Feed(c.old)) << c.name;
    for (const auto& p : c.between) (void)defragger.Feed(p);
    EXPECT_FALSE(defragger.Feed(Frag(7, 2, 0, {1}))) << c.name << ": a mix of two packets";
    auto whole = defragger.Feed(Frag(7, 2, 1, {2}));
    EXPECT_EQ(whole ? whole->data : std::vector<uint8_t>{}, (std::vector<uint8_t>{1, 2}))
        << c.name;
    EXPECT_EQ(defragger.HeldPackets(), 0u) << c.name;
  }

  // Fragments of other packets in between, fewer than the bound: the packet still completes.
  v5::DeFragger defragger;
  EXPECT_FALSE(defragger.Feed(Frag(7, 2, 1, {2})));
  for (const auto& p : others(v5::DeFragger::kStaleAfter - 2)) (void)defragger.Feed(p);
  auto whole = defragger.Feed(Frag(7, 2, 0, {1}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, (std::vector<uint8_t>{1, 2}));
}

TEST(TuicDeFraggerTest, FragmentCountsThatDoNotFitAreRefusedBeforeSending) {
  v5::Packet p;
  p.data.resize(3000);
  // No connection: a refusal must come before anything is sent.
  auto zero = RunTask(v5::FragWriteNative(nullptr, p, 0));
  EXPECT_FALSE(zero);
  p.data.resize(256);
  auto tooMany = RunTask(v5::FragWriteNative(nullptr, p, 1));
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(Is(tooMany.error(), quic::ErrDatagramTooLarge()));
  EXPECT_NE(tooMany.error().Text().find("255 fragments"), std::string::npos);
}

// A client of the pool's tests: counts only.
class FakeClient final : public Client {
 public:
  explicit FakeClient(int64_t streams = 0) : streams_(streams) {}
  void Close() override { closed = true; }
  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr,
                                                       constant::MetadataPtr) override {
    co_return Fail(ErrTooManyOpenStreams());
  }
  TimePoint LastVisited() const override { return visited_; }
  Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(context::ContextPtr,
                                                              constant::MetadataPtr) override {
    co_return Fail(ErrTooManyOpenStreams());
  }
  int64_t OpenStreams() const override { return streams_; }
  void SetLastVisited(TimePoint t) override { visited_ = t; }
  void SetStreams(int64_t n) { streams_ = n; }
  bool closed = false;

 private:
  int64_t streams_;
  TimePoint visited_{};
};

struct PoolFixture {
  TimePoint now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<FakeClient>> made;
  std::shared_ptr<PoolClient> pool = std::make_shared<PoolClient>(
      [this](bool, asio::any_io_executor) {
        made.push_back(std::make_shared<FakeClient>());
        return made.back();
      },
      [this] { return now; });
};

TEST(TuicPoolTest, ChoosesTheLeastBusyAndSweepsIdleOnes) {
  boost::asio::io_context io;
  auto home = io.get_executor();
  PoolFixture f;
  // Made oldest first; the list holds them newest first: 3, 1, 1.
  for (int i = 0; i < 3; ++i) (void)f.pool->NewClient(false, home);
  f.made[2]->SetStreams(3);
  f.made[1]->SetStreams(1);
  f.made[0]->SetStreams(1);
  EXPECT_EQ(f.pool->GetClient(false, home), f.made[1]);

  // The list is newest first: made[2], made[1], made[0]. With made[1] the first of the
  // least busy, the others are looked at for the idle sweep.
  f.made[2]->SetStreams(0);
  f.made[2]->SetLastVisited(f.now - std::chrono::minutes(30));  // exactly: stays
  f.made[1]->SetStreams(0);
  f.made[0]->SetStreams(0);
  f.made[0]->SetLastVisited(f.now - std::chrono::minutes(30) - std::chrono::seconds(1));
  EXPECT_EQ(f.pool->GetClient(false, home), f.made[2]);  // ties go to the newest
  EXPECT_FALSE(f.made[2]->closed);
  EXPECT_TRUE(f.made[0]->closed);
  EXPECT_FALSE(f.made[1]->closed);
  EXPECT_EQ(f.pool->Size(false), 2u);

  // Open streams keep a client however long ago it was chosen; the chosen one is never swept.
  f.now += std::chrono::hours(2);
  f.made[2]->SetStreams(4);
  f.made[1]->SetStreams(1);
  EXPECT_EQ(f.pool->GetClient(false, home), f.made[1]);
  EXPECT_FALSE(f.made[2]->closed);
  f.made[1]->SetStreams(0);
  f.made[2]->SetStreams(0);
  f.now += std::chrono::hours(2);
  EXPECT_EQ(f.pool->GetClient(false, home), f.made[2]);
  EXPECT_TRUE(f.made[1]->closed);
  EXPECT_FALSE(f.made[2]->closed);

  // TCP and UDP never share clients.
  EXPECT_EQ(f.pool->Size(true), 0u);
  auto udp = f.pool->GetClient(true, home);
  EXPECT_EQ(f.pool->Size(true), 1u);
  EXPECT_EQ(udp, f.made.back());
}

TEST(TuicPoolTest, AFullClientMakesOneMoreAndTheRequestFailsOnce) {
  boost::asio::io_context io;
  PoolFixture f;
  auto result = RunTask([](std::shared_ptr<PoolClient> pool) -> Task<Result<size_t>> {
    auto conn = co_await pool->DialContext(nullptr, nullptr);
    if (conn) co_return size_t{0};
    co_return Fail(conn.error());
  }(f.pool));
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrTooManyOpenStreams()));
  EXPECT_EQ(f.made.size(), 2u);  // the first and one retry
  EXPECT_EQ(f.pool->Size(false), 2u);
}

}  // namespace
}  // namespace tessik::tuic::defrag_pool_test
