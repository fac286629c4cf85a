#include <gtest/gtest.h>

#include <QLabel>

#include "model/providers.h"
#include "root/managers.h"
#include "root/page_registry.h"
#include "root/start_gate.h"

namespace tessik::app::root {
namespace {

using namespace providers;

TEST(PageRegistry, TheLastRegistrationServesAndMissingLabelsArePlain) {
  PageRegistry pages;
  pages.add(PageLabel::logs, [](QWidget* parent) { return new QLabel("first", parent); });
  pages.add(PageLabel::logs, [](QWidget* parent) { return new QLabel("second", parent); });
  QWidget parent;
  auto* logs = qobject_cast<QLabel*>(pages.make(PageLabel::logs, &parent));
  ASSERT_NE(logs, nullptr);
  EXPECT_EQ(logs->text(), "second");
  EXPECT_EQ(logs->parent(), &parent);
  EXPECT_FALSE(pages.has(PageLabel::plans));
  QWidget* plans = pages.make(PageLabel::plans, &parent);
  ASSERT_NE(plans, nullptr);
  EXPECT_EQ(plans->parent(), &parent);
}

TEST(StartGate, RoutesHomeWithoutADeciderAndTakesADecidersFirstAnswer) {
  StartGate gate;
  std::vector<std::string> opened;
  gate.decideRoute([&](std::string r) { opened.push_back(r); });
  EXPECT_EQ(opened, std::vector<std::string>{kHomeRoute});

  std::function<void(std::string)> later;
  gate.setRouteDecider([&](std::function<void(std::string)> go) { later = std::move(go); });
  opened.clear();
  gate.decideRoute([&](std::string r) { opened.push_back(r); });
  EXPECT_TRUE(opened.empty());  // a decider that waits on the network
  later("/login");
  later(kHomeRoute);
  EXPECT_EQ(opened, std::vector<std::string>{"/login"});
}

struct FakeChannel {
  std::vector<std::string> calls;
  bool backend = true;
  SystemProxyManager::Channel channel() {
    return {[this](int port, std::vector<std::string>) {
              calls.push_back("start " + std::to_string(port));
              return async::Future<bool>::ready(true);
            },
            [this](int port) {
              calls.push_back("stop " + std::to_string(port));
              return async::Future<bool>::ready(true);
            },
            [this] { return backend; }};
  }
};

// The desktop's proxy follows what really runs: a running proxy without a core or a profile
// counts as stopped, an unchanged state sends nothing, and after the exit began nothing more.
TEST(SystemProxyManager, FollowsTheEffectiveStateOncePerChange) {
  state::Container c;
  Profile profile;
  profile.id = 1;
  c.set(profilesProvider, std::vector<Profile>{profile});
  c.set(currentProfileIdProvider, std::optional<Int>{});
  c.update(networkSettingProvider, [](NetworkProps n) {
    n.systemProxy = true;
    return n;
  });
  c.update(patchKorvexConfigProvider, [](KorvexConfig k) {
    k.mixedPort = 7890;
    return k;
  });
  FakeChannel fake;
  int applied = 0;
  SystemProxyManager manager(c, fake.channel(), [&] { ++applied; });
  manager.apply();
  EXPECT_EQ(fake.calls, std::vector<std::string>{"stop 7890"});

  c.set(runTimeProvider, std::optional<Int>{1});  // running, but no core yet and no profile
  c.set(coreStatusProvider, CoreStatus::connected);
  EXPECT_EQ(fake.calls.size(), 1u);
  c.set(currentProfileIdProvider, std::optional<Int>{1});
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"stop 7890", "start 7890"}));
  manager.apply();
  EXPECT_EQ(fake.calls.size(), 2u);

  c.set(coreStatusProvider, CoreStatus::disconnected);  // the core is lost
  EXPECT_EQ(fake.calls.back(), "stop 7890");
  EXPECT_GT(applied, 0);

  manager.close();
  c.set(coreStatusProvider, CoreStatus::connected);
  EXPECT_EQ(fake.calls.size(), 3u);
}

TEST(TrayMenuManager, UpdatesOnEveryTrayStateChangeUntilClosed) {
  state::Container c;
  std::vector<TrayState> seen;
  TrayMenuManager manager(c, [&](const TrayState& s) { seen.push_back(s); });
  manager.refresh();
  ASSERT_EQ(seen.size(), 1u);
  c.set(runTimeProvider, std::optional<Int>{5});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.back().isStart);
  manager.close();
  c.set(runTimeProvider, std::optional<Int>{});
  manager.refresh();
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace tessik::app::root
