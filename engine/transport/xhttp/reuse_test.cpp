// XHTTP connection reuse: which pooled transport each hand-out gets, when transports retire,
// and the limits' parse errors.

#include "transport/xhttp/reuse.h"

#include <gtest/gtest.h>

#include "common/httputils/httputils.h"

namespace tessik::xhttp {
namespace {

class FakeTransport final : public httpclient::RoundTripper, public httpclient::TransportCloser {
 public:
  explicit FakeTransport(int id) : id(id) {}
  Task<Result<std::unique_ptr<httpclient::Response>>> RoundTrip(
      std::shared_ptr<httpclient::Request>) override {
    co_return Fail("fake");
  }
  Status CloseTransport() override {
    ++closes;
    return {};
  }
  const int id;
  int closes = 0;
};

// A manager over fake transports numbered from 0 in order of making.
struct Pool {
  explicit Pool(ReuseConfig config) {
    auto m = ReuseManager::New(config, [this] {
      auto t = std::make_shared<FakeTransport>(static_cast<int>(made.size()));
      made.push_back(t);
      return t;
    });
    EXPECT_TRUE(m) << m.error().Text();
    manager = *m;
    manager->SetClockForTest([this] { return now; });
  }
  std::shared_ptr<httpclient::RoundTripper> Get() { return manager->GetTransport(); }

  std::shared_ptr<ReuseManager> manager;
  std::vector<std::shared_ptr<FakeTransport>> made;
  ReuseManager::Clock::time_point now{};
};

int MadeCount(const Pool& p) {
  return static_cast<int>(p.made.size());
}

void GiveBack(const std::shared_ptr<httpclient::RoundTripper>& share) {
  httputils::CloseTransport(*share);
}

TEST(XhttpReuse, AnEmptyRecordSharesOneTransportForGood) {
  Pool p(ReuseConfig{});
  std::vector<std::shared_ptr<httpclient::RoundTripper>> held;
  for (int i = 0; i < 5; ++i) held.push_back(p.Get());
  for (auto& s : held) GiveBack(s);
  for (int i = 0; i < 5; ++i) GiveBack(p.Get());
  EXPECT_EQ(MadeCount(p), 1);
  EXPECT_EQ(p.made[0]->closes, 0);
  ASSERT_TRUE(p.manager->Close());
  EXPECT_EQ(p.made[0]->closes, 1);
}

TEST(XhttpReuse, MaxConnectionsAndMaxConcurrency) {
  {
    // The first four make four transports, also when the earlier ones are idle again.
    Pool p(ReuseConfig{.MaxConnections = "4"});
    for (int i = 0; i < 4; ++i) GiveBack(p.Get());
    EXPECT_EQ(MadeCount(p), 4);
    // From then on the least used one is shared: four held at once spread over all four.
    std::vector<std::shared_ptr<httpclient::RoundTripper>> held;
    for (int i = 0; i < 8; ++i) held.push_back(p.Get());
    EXPECT_EQ(MadeCount(p), 4);
    for (auto& s : held) GiveBack(s);
  }
  {
    // A third connection open at the same time gets another transport.
    Pool p(ReuseConfig{.MaxConcurrency = "2"});
    auto a = p.Get();
    auto b = p.Get();
    EXPECT_EQ(MadeCount(p), 1);
    auto c = p.Get();
    EXPECT_EQ(MadeCount(p), 2);
    GiveBack(a);
    auto d = p.Get();  // room on the first again
    EXPECT_EQ(MadeCount(p), 2);
  }
  {
    // With four made and none eligible, a fifth is made.
    Pool p(ReuseConfig{.MaxConcurrency = "1", .MaxConnections = "4"});
    std::vector<std::shared_ptr<httpclient::RoundTripper>> held;
    for (int i = 0; i < 5; ++i) held.push_back(p.Get());
    EXPECT_EQ(MadeCount(p), 5);
  }
}

TEST(XhttpReuse, ReuseAndRequestLimitsRetireATransportWithItsLastShare) {
  struct Case {
    ReuseConfig config;
    bool heldAtOnce;  // the shares are held together, or each given back before the next
    int served;       // hand-outs the first transport serves
  } cases[] = {
      {{.CMaxReuseTimes = "3"}, true, 4},
      {{.HMaxRequestTimes = "5"}, false, 5},
      {{.HMaxRequestTimes = "5"}, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.CMaxReuseTimes + "/" + c.config.HMaxRequestTimes);
    Pool p(c.config);
    std::vector<std::shared_ptr<httpclient::RoundTripper>> held;
    for (int i = 0; i < c.served; ++i) {
      held.push_back(p.Get());
      EXPECT_EQ(MadeCount(p), 1);
      if (!c.heldAtOnce && i + 1 < c.served) GiveBack(held.back());
    }
    auto next = p.Get();
    EXPECT_EQ(MadeCount(p), 2) << "the first transport is used up";
    for (size_t i = 0; i + 1 < held.size(); ++i) GiveBack(held[i]);
    EXPECT_EQ(p.made[0]->closes, 0);
    GiveBack(held.back());
    EXPECT_EQ(p.made[0]->closes, 1) << "closed once its last share came back";
    EXPECT_EQ(p.made[1]->closes, 0);
  }
  // "0" is no limit.
  Pool p(ReuseConfig{.HMaxRequestTimes = "0"});
  for (int i = 0; i < 50; ++i) GiveBack(p.Get());
  EXPECT_EQ(MadeCount(p), 1);
  EXPECT_EQ(p.made[0]->closes, 0);
}

TEST(XhttpReuse, AnOldTransportIsSharedWhileBusyAndRetiredWhenIdle) {
  Pool p(ReuseConfig{.HMaxReusableSecs = "60"});
  auto a = p.Get();
  p.now += std::chrono::seconds(61);
  auto b = p.Get();  // never idle at a hand-out: still shared
  EXPECT_EQ(MadeCount(p), 1);
  GiveBack(a);
  EXPECT_EQ(p.made[0]->closes, 0);
  GiveBack(b);
  EXPECT_EQ(p.made[0]->closes, 1) << "idle past its age";
  GiveBack(p.Get());
  EXPECT_EQ(MadeCount(p), 2);
  EXPECT_EQ(p.manager->PoolSizeForTest(), 1u) << "the closed one was dropped at the hand-out";
  // Idle but young: kept.
  p.now += std::chrono::seconds(30);
  GiveBack(p.Get());
  EXPECT_EQ(MadeCount(p), 2);
}

TEST(XhttpReuse, AShareClosedTwiceIsGivenBackOnce) {
  Pool p(ReuseConfig{.HMaxRequestTimes = "2"});
  auto a = p.Get();
  auto b = p.Get();
  GiveBack(a);
  GiveBack(a);
  EXPECT_EQ(p.made[0]->closes, 0) << "b still holds a share";
  GiveBack(b);
  EXPECT_EQ(p.made[0]->closes, 1);
}

TEST(XhttpReuse, BadLimitsNameTheirKey) {
  struct Case {
    ReuseConfig config;
    std::string prefix;
  } cases[] = {
      {{.MaxConcurrency = "x"}, "invalid max-concurrency: "},
      {{.MaxConnections = "3-1-2"}, "invalid max-connections: "},
      {{.CMaxReuseTimes = "a-b"}, "invalid c-max-reuse-times: "},
      {{.HMaxRequestTimes = "-"}, "invalid h-max-request-times: "},
      {{.HMaxReusableSecs = "1-x"}, "invalid h-max-reusable-secs: "},
  };
  for (const auto& c : cases) {
    auto m = ReuseManager::New(c.config, [] { return std::make_shared<FakeTransport>(0); });
    ASSERT_FALSE(m) << c.prefix;
    EXPECT_TRUE(m.error().Text().starts_with(c.prefix)) << m.error().Text();
  }
  auto none = ReuseManager::New(std::nullopt, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace tessik::xhttp
