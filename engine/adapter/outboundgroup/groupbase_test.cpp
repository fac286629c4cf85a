#include "adapter/outboundgroup/groupbase.h"

#include <gtest/gtest.h>

#include "adapter/outboundgroup/selector.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/stub_provider.h"
#include "testing/stub_proxy.h"
#include "testing/wait.h"

namespace tessik::outboundgroup {
namespace {

using constant::AdapterType;
using constant::provider::VehicleType;
using testing::StubProvider;
using testing::StubProxy;

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

std::vector<constant::ProxyPtr> Stubs(std::initializer_list<std::string> names,
                                      AdapterType type = AdapterType::Http) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& n : names) out.push_back(std::make_shared<StubProxy>(n, type));
  return out;
}

std::vector<std::string> Names(const ProxyListPtr& list) {
  std::vector<std::string> out;
  for (const auto& p : *list) out.push_back(p->Name());
  return out;
}

std::shared_ptr<Selector> Group(ProviderList providers, std::string filter = {},
                                std::string excludeFilter = {}, std::string excludeType = {}) {
  GroupCommonOption option;
  option.Name = "G";
  option.Filter = std::move(filter);
  option.ExcludeFilter = std::move(excludeFilter);
  option.ExcludeType = std::move(excludeType);
  auto group = NewSelector(option, std::move(providers));
  EXPECT_TRUE(group) << group.error().Text();
  return *group;
}

TEST(GroupBaseMembers, FiltersOrderAndDropMembers) {
  auto mixed = Stubs({"v1"}, AdapterType::Vmess);
  auto trojan = Stubs({"t1"}, AdapterType::Trojan);
  auto ss = Stubs({"s1"}, AdapterType::Shadowsocks);
  std::vector<constant::ProxyPtr> typed{mixed[0], trojan[0], ss[0]};

  struct Case {
    const char* what;
    ProviderList providers;
    std::string filter, excludeFilter, excludeType;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one provider, two expressions: grouped by the first expression that matches",
       {std::make_shared<StubProvider>("p", Stubs({"B1", "A1", "B2"}))},
       "^A`^B",
       "",
       "",
       {"A1", "B1", "B2"}},
      {"a trailing grave accent adds an empty piece that matches every name",
       {std::make_shared<StubProvider>("p", Stubs({"B1", "A1", "C1"}))},
       "^A`",
       "",
       "",
       {"A1", "B1", "C1"}},
      {"own members unfiltered, then reordered by expression across providers",
       {std::make_shared<StubProvider>("G", Stubs({"C0", "A0"}), VehicleType::Compatible),
        std::make_shared<StubProvider>("h1", Stubs({"B1", "A1", "Z1"})),
        std::make_shared<StubProvider>("h2", Stubs({"A2", "B2"}))},
       "^A`^B",
       "",
       "",
       {"A0", "A1", "A2", "B1", "B2", "C0"}},
      {"a name in two providers stays twice without two expressions",
       {std::make_shared<StubProvider>("h1", Stubs({"X", "Y"})),
        std::make_shared<StubProvider>("h2", Stubs({"X"}))},
       "",
       "",
       "",
       {"X", "Y", "X"}},
      {"a name in two providers is kept once when reordered",
       {std::make_shared<StubProvider>("h1", Stubs({"X1", "Y1"})),
        std::make_shared<StubProvider>("h2", Stubs({"X1"}))},
       "^X`^Y",
       "",
       "",
       {"X1", "Y1"}},
      {"exclude-filter drops every match",
       {std::make_shared<StubProvider>("p", Stubs({"hk1", "us1", "hk2"}))},
       "",
       "^hk`nothing",
       "",
       {"us1"}},
      {"exclude-type compares case-insensitively",
       {std::make_shared<StubProvider>("p", typed)},
       "",
       "",
       "vmess|TROJAN",
       {"s1"}},
      {"exclude-type pieces are not trimmed",
       {std::make_shared<StubProvider>("p", typed)},
       "",
       "",
       "vmess | trojan",
       {"v1", "t1", "s1"}},
      {"nothing left: COMPATIBLE stands in",
       {std::make_shared<StubProvider>("p", Stubs({"a", "b"}))},
       "^z",
       "",
       "",
       {"COMPATIBLE"}},
  };
  for (const auto& c : cases) {
    auto group = Group(c.providers, c.filter, c.excludeFilter, c.excludeType);
    EXPECT_EQ(Names(group->GetProxies(false)), c.want) << c.what;
  }
}

TEST(GroupBaseMembers, CachedUntilAProviderVersionMoves) {
  auto provider = std::make_shared<StubProvider>("p", Stubs({"a", "b"}));
  auto group = Group({provider});
  auto first = group->GetProxies(true);
  EXPECT_EQ(group->GetProxies(false).get(), first.get());
  EXPECT_EQ(provider->touches.load(), 1);
  provider->SetProxies(Stubs({"c"}));
  auto second = group->GetProxies(false);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(Names(second), std::vector<std::string>{"c"});
  // The old list a caller holds is never changed in place.
  EXPECT_EQ(Names(first), (std::vector<std::string>{"a", "b"}));

  // An emptied list is not cached: every call builds it again.
  auto empty = Group({provider}, "^nothing");
  EXPECT_NE(empty->GetProxies(false).get(), empty->GetProxies(false).get());
}

TEST(GroupBaseMembers, BadFilterIsAParseError) {
  GroupCommonOption option;
  option.Name = "G";
  option.Filter = "ok`(unclosed";
  auto group = NewSelector(option, {std::make_shared<StubProvider>("p", Stubs({"a"}))});
  ASSERT_FALSE(group);
  EXPECT_TRUE(group.error().Text().starts_with("invalid filter regex: ")) << group.error().Text();
}

TEST(GroupBaseDelay, TestsEveryMemberAndLeavesFailuresOut) {
  auto members = Stubs({"a", "b", "c"});
  static_cast<StubProxy&>(*members[0]).SetDelay("http://t/", 30);
  static_cast<StubProxy&>(*members[1]).SetDead("http://t/");
  static_cast<StubProxy&>(*members[2]).SetDelay("http://t/", 70);
  auto group = Group({std::make_shared<StubProvider>("p", members)});
  auto delays = Await(group->URLTest(context::Background(), "http://t/", {}));
  ASSERT_TRUE(delays) << delays.error().Text();
  EXPECT_EQ(*delays, (DelayMap{{"a", 30}, {"c", 70}}));

  auto dead = Stubs({"x"});
  static_cast<StubProxy&>(*dead[0]).SetDead("http://t/");
  auto none = Group({std::make_shared<StubProvider>("p", dead)});
  auto failed = Await(none->URLTest(context::Background(), "http://t/", {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "get delay: all proxies timeout");
}

class FailureCounting : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::LogLevel::DEBUG);
    provider = std::make_shared<StubProvider>("p", Stubs({"a"}));
    group = Group({provider});
    group->SetClock([this] { return now; });
  }
  void TearDown() override { log::SetLevel(log::LogLevel::INFO); }
  GroupBase::Action Count() {
    return [this]() -> Task<void> {
      ++actions;
      co_await group->healthCheck();
    };
  }

  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::shared_ptr<StubProvider> provider;
  std::shared_ptr<Selector> group;
  int actions = 0;
};

TEST_F(FailureCounting, FifthFailureWithinTheWindowChecksTheProviders) {
  testing::LogCapture log;
  for (int i = 0; i < 4; ++i)
    Await(group->CountFailure(Error::New("dial tcp: i/o timeout"), Count()));
  EXPECT_EQ(group->FailedTimes(), 4);
  EXPECT_EQ(actions, 0);
  now += std::chrono::milliseconds(4999);
  Await(group->CountFailure(Error::New("dial tcp: i/o timeout"), Count()));
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(provider->checks.load(), 1);
  EXPECT_EQ(group->FailedTimes(), 0);  // the check resets the count
  EXPECT_TRUE(log.Contains("ProxyGroup: G first failed"));
  EXPECT_TRUE(log.Contains("ProxyGroup: G failed count: 4"));
  EXPECT_TRUE(log.Contains("because G failed multiple times, activate health check"));
}

TEST_F(FailureCounting, AFailureAfterTheWindowClosesItUncounted) {
  testing::LogCapture log;
  for (int i = 0; i < 4; ++i) Await(group->CountFailure(Error::New("timeout"), Count()));
  now += std::chrono::milliseconds(5001);
  Await(group->CountFailure(Error::New("timeout"), Count()));
  EXPECT_EQ(group->FailedTimes(), 0);
  EXPECT_EQ(actions, 0);
  Await(group->CountFailure(Error::New("timeout"), Count()));
  EXPECT_EQ(log.Count("ProxyGroup: G first failed"), 2);
}

TEST_F(FailureCounting, ARefusedConnectionChecksAtOnceHoweverItIsSpelled) {
  const Error refusals[] = {
      Error::New("dial tcp 127.0.0.1:1: connect: connection refused"),
      Error::New("127.0.0.1:1 connect error: dial tcp 127.0.0.1:1: connect: Connection refused"),
      Error::Wrap(Error::FromCode(std::make_error_code(std::errc::connection_refused)), "dial"),
  };
  for (const auto& err : refusals) Await(group->CountFailure(err, Count()));
  EXPECT_EQ(actions, 3);
  EXPECT_EQ(provider->checks.load(), 3);
  EXPECT_EQ(group->FailedTimes(), 0);
}

TEST_F(FailureCounting, BuiltinMembersAndUnsupportedOperationsAreNotCounted) {
  // The counting runs in background tasks that may outlive this fixture: no clock of ours.
  group->SetClock(&std::chrono::steady_clock::now);
  testing::LogCapture log;
  for (auto type : {AdapterType::Direct, AdapterType::Reject, AdapterType::RejectDrop,
                    AdapterType::Compatible, AdapterType::Pass}) {
    group->onDialFailed(type, Error::New("boom"), Count());
  }
  group->onDialFailed(AdapterType::Http, constant::ErrNotSupport(), Count());
  group->onDialFailed(AdapterType::Http, Error::New("boom"), Count());
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Contains("ProxyGroup: G first failed"); }));
  EXPECT_EQ(group->FailedTimes(), 1);
}

}  // namespace
}  // namespace tessik::outboundgroup
