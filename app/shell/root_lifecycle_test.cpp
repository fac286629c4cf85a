#include "shell/root_lifecycle.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tessik::app::shell {
namespace {

struct Root {
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  RemoteConfigService service;
  int invalidated = 0;
  std::vector<std::function<void()>> frameCallbacks;
  async::Promise<void> mount;
  std::vector<async::Promise<void>> passes;  // one per auto-update pass started
  int exits = 0;
  RootLifecycle root{{timers, &service, [this] { ++invalidated; },
                      [this](std::function<void()> f) { frameCallbacks.push_back(std::move(f)); },
                      [this] { return mount.future(); },
                      [this] {
                        passes.emplace_back();
                        return passes.back().future();
                      },
                      [this] { ++exits; }}};
};

TEST(RootLifecycle, RemoteConfigurationChangesReachReadersWhileMounted) {
  Root r;
  r.service.set(Json{{"a", 1}});
  EXPECT_EQ(r.invalidated, 0) << "not started yet";
  r.root.start();
  r.service.set(Json{{"a", 2}});
  r.service.set(std::nullopt);  // a reset of the service clears it: readers see none
  EXPECT_EQ(r.invalidated, 2);
  r.root.dispose();
  r.service.set(Json{{"a", 3}});
  EXPECT_EQ(r.invalidated, 2);
}

TEST(RootLifecycle, AutoUpdatePeriodRunsFromTheEndOfAPass) {
  Root r;
  r.root.start();
  EXPECT_EQ(r.frameCallbacks.size(), 1u);
  EXPECT_FALSE(r.root.autoUpdateArmed()) << "nothing before the first frame";
  r.frameCallbacks[0]();
  EXPECT_FALSE(r.root.autoUpdateArmed()) << "armed only after the start-up work";
  r.mount.set();
  EXPECT_TRUE(r.root.autoUpdateArmed());

  r.timers->advance(RootLifecycle::kAutoUpdateMs - 1);
  EXPECT_TRUE(r.passes.empty());
  r.timers->advance(1);
  ASSERT_EQ(r.passes.size(), 1u);
  // A pass of five minutes: no second pass meanwhile, and the next one 1200 s after its end.
  r.timers->advance(5 * 60 * 1000);
  r.timers->advance(RootLifecycle::kAutoUpdateMs);
  EXPECT_EQ(r.passes.size(), 1u);
  r.passes[0].set();
  r.timers->advance(RootLifecycle::kAutoUpdateMs - 1);
  EXPECT_EQ(r.passes.size(), 1u);
  r.timers->advance(1);
  ASSERT_EQ(r.passes.size(), 2u);
  // An error that escapes a pass stops the timer.
  r.passes[1].fail(std::make_exception_ptr(std::runtime_error("broken")));
  EXPECT_FALSE(r.root.autoUpdateArmed());
  r.timers->advance(10 * RootLifecycle::kAutoUpdateMs);
  EXPECT_EQ(r.passes.size(), 2u);
  EXPECT_EQ(r.exits, 0);
}

TEST(RootLifecycle, TornDownBeforeItsFirstFrame) {
  Root r;
  r.root.start();
  r.root.dispose();
  r.root.dispose();
  EXPECT_EQ(r.exits, 1) << "the exit starts once";
  r.frameCallbacks[0]();  // the frame comes late: nothing runs
  r.mount.set();
  EXPECT_FALSE(r.root.autoUpdateArmed());
  EXPECT_EQ(r.timers->pending(), 0u);
  r.service.set(Json::object());
  EXPECT_EQ(r.invalidated, 0);
}

TEST(RootLifecycle, TornDownDuringAPassArmsNothing) {
  Root r;
  r.root.start();
  r.frameCallbacks[0]();
  r.mount.set();
  r.timers->advance(RootLifecycle::kAutoUpdateMs);
  ASSERT_EQ(r.passes.size(), 1u);
  r.root.dispose();
  r.passes[0].set();
  EXPECT_EQ(r.timers->pending(), 0u);
}

Profile profile(Int id, std::string url, bool autoUpdate, std::optional<std::int64_t> lastMicros,
                std::int64_t periodMicros = 1000) {
  Profile p;
  p.id = id;
  p.label = "p" + std::to_string(id);
  p.url = std::move(url);
  p.autoUpdate = autoUpdate;
  if (lastMicros) p.lastUpdateDate = DateTime::fromMicros(*lastMicros);
  p.autoUpdateDuration = Duration(periodMicros);
  return p;
}

TEST(ProfileAutoUpdate, WhichProfilesAreDue) {
  const DateTime now = DateTime::fromMicros(10'000);
  const std::vector<Profile> profiles = {
      profile(1, "https://a.example/s", true, std::nullopt),  // never updated: due
      profile(2, "https://a.example/s", false, std::nullopt), // auto-update off
      profile(3, "", true, std::nullopt),                     // no URL
      profile(4, "https://a.example/s", true, 9'000),         // period ends exactly now
      profile(5, "https://a.example/s", true, 8'999),         // ended a moment ago
      profile(6, "https://a.example/s", true, 9'500),         // not yet
  };
  std::vector<Int> ids;
  for (const Profile& p : dueProfiles(profiles, now)) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<Int>{1, 5}));
}

TEST(ProfileAutoUpdate, OneAtATimeAndAFailureDoesNotStopTheRest) {
  std::vector<Int> started;
  std::vector<async::Promise<void>> updates;
  const std::vector<Profile> profiles = {profile(1, "u", true, std::nullopt),
                                         profile(2, "u", true, std::nullopt),
                                         profile(3, "u", true, std::nullopt)};
  auto pass = autoUpdateProfiles(profiles, DateTime::fromMicros(0), [&](Profile p) {
    started.push_back(p.id);
    if (p.id == 2) throw std::runtime_error("no network");
    updates.emplace_back();
    return updates.back().future();
  });
  EXPECT_EQ(started, (std::vector<Int>{1}));
  updates[0].fail(std::make_exception_ptr(std::runtime_error("bad reply")));
  EXPECT_EQ(started, (std::vector<Int>{1, 2, 3}));
  EXPECT_FALSE(pass.ready());
  updates[1].set();
  EXPECT_TRUE(pass.ready());
  EXPECT_FALSE(pass.failed());
}

}  // namespace
}  // namespace tessik::app::shell
