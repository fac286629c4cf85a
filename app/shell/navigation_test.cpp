#include "shell/navigation.h"

#include <gtest/gtest.h>

namespace tessik::app::shell {
namespace {

using providers::appSettingProvider;
using providers::currentNavigationItemsStateProvider;
using providers::currentPageLabelProvider;
using providers::navigationStateProvider;
using providers::viewSizeProvider;
using L = PageLabel;

std::vector<PageLabel> labels(const std::vector<NavigationItem>& items) {
  std::vector<PageLabel> out;
  for (const auto& item : items) out.push_back(item.label);
  return out;
}

TEST(Navigation, ItemsOfEachLayoutFollowTheFlagsAndTheRemoteConfiguration) {
  struct Case {
    const char* what;
    bool openLogs;
    std::optional<RemoteNavigationConfig> remote;
    std::vector<PageLabel> narrow;
    std::vector<PageLabel> wide;
    std::vector<PageLabel> moreNarrow;
    std::vector<PageLabel> moreWide;
  };
  const Case cases[] = {
      {"no remote configuration: plans count as on, More as off",
       false,
       std::nullopt,
       {L::dashboard, L::plans, L::profile},
       {L::dashboard, L::plans, L::profile},
       {L::resources},
       {L::resources}},
      {"Store 0, no More text, no carousel image",
       false,
       RemoteNavigationConfig{"", {"", ""}, 0},
       {L::dashboard, L::profile},
       {L::dashboard, L::profile},
       {L::resources},
       {L::resources}},
      {"an image in the carousel alone shows More in both layouts",
       false,
       RemoteNavigationConfig{"", {"", "banner.png"}, 0},
       {L::dashboard, L::more, L::profile},
       {L::dashboard, L::more, L::profile},
       {L::resources},
       {L::resources}},
      {"logs go to the rail and to the narrow tools page, never to the bottom bar",
       true,
       RemoteNavigationConfig{"links", {}, 1},
       {L::dashboard, L::plans, L::more, L::profile},
       {L::dashboard, L::logs, L::plans, L::more, L::profile},
       {L::resources, L::logs},
       {L::resources}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppSettingProps app;
    app.openLogs = c.openLogs;
    const auto items = buildNavigationItems(navigationFlags(app, c.remote));
    EXPECT_EQ(items.size(), 6u);
    EXPECT_EQ(labels(itemsForMode(items, NavigationItemMode::mobile)), c.narrow);
    EXPECT_EQ(labels(itemsForMode(items, NavigationItemMode::desktop)), c.wide);
    EXPECT_EQ(labels(moreToolItems(items, ViewMode::mobile)), c.moreNarrow);
    EXPECT_EQ(labels(moreToolItems(items, ViewMode::desktop)), c.moreWide);
  }
}

TEST(Navigation, TitlesIconsAndTheLayoutBoundary) {
  const auto items = buildNavigationItems();
  const std::pair<const char*, char32_t> expected[] = {
      {"dashboard", 0xF079C}, {"resources", 0xE609}, {"logs", 0xE115},
      {"plans", 0xE60A},      {"more", 0xE248},      {"profileDesc", 0xE491},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(itemTitleKey(items[i]), expected[i].first);
    EXPECT_EQ(itemIcon(items[i]), expected[i].second);
  }
  // Rebuilt lists compare equal, so a recomputation with the same flags notifies nobody.
  EXPECT_TRUE(valueEquals(buildNavigationItems(), items));
  EXPECT_EQ(layoutModeOfWidth(600), NavigationItemMode::mobile);
  EXPECT_EQ(layoutModeOfWidth(600.5), NavigationItemMode::desktop);
  EXPECT_EQ(itemIndex(items, L::profile), 5);
  EXPECT_EQ(itemIndex({}, L::profile), -1);
}

TEST(Navigation, TheServicesConfigurationAsRead) {
  const struct {
    const char* json;
    std::string more;
    std::vector<std::string> images;
    int store;
  } cases[] = {
      {R"({})", "", {}, 1},
      {R"({"More":"links","Store":0})", "links", {}, 0},
      {R"({"Carousel":[{"Carouselimages":"a.png","Carouseladdress":"x"},{},"junk"]})",
       "",
       {"a.png", ""},
       1},
      {R"({"More":7,"Carousel":"no list","Store":"0"})", "", {}, 1},  // wrong kinds: absent
      {R"([1,2])", "", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = remoteNavigationConfig(Json::parse(c.json));
    EXPECT_EQ(read.more, c.more);
    EXPECT_EQ(read.carouselImages, c.images);
    EXPECT_EQ(read.store, c.store);
  }
}

TEST(Navigation, ItemsFollowTheServicesConfigurationWhenItIsLoadedOrReset) {
  state::Container c({currentNavigationItemsOverride()});
  c.set(viewSizeProvider, Size{500, 600});
  const auto shown = [&] { return labels(c.read(currentNavigationItemsStateProvider).value); };
  EXPECT_EQ(shown(), (std::vector<PageLabel>{L::dashboard, L::plans, L::profile}));
  c.set(providers::remoteConfigProvider, std::optional<Json>(Json{{"More", "x"}, {"Store", 0}}));
  EXPECT_EQ(shown(), (std::vector<PageLabel>{L::dashboard, L::more, L::profile}));
  c.set(providers::remoteConfigProvider, std::optional<Json>());
  EXPECT_EQ(shown(), (std::vector<PageLabel>{L::dashboard, L::plans, L::profile}));
}

TEST(Navigation, TheStateFollowsWidthAndSettingsAndKeepsAMissingLabel) {
  state::Container c({currentNavigationItemsOverride()});
  c.set(viewSizeProvider, Size{800, 600});
  c.update(appSettingProvider, [](AppSettingProps a) {
    a.openLogs = true;
    return a;
  });
  int changes = 0;
  auto sub = c.listen<NavigationItemsState>(
      currentNavigationItemsStateProvider,
      [&](const std::optional<NavigationItemsState>&, const NavigationItemsState&) { ++changes; });
  c.set(currentPageLabelProvider, L::logs);
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 1);

  // Narrowing hides logs: the label stays, the views show the first item as selected.
  c.set(viewSizeProvider, Size{500, 600});
  EXPECT_EQ(labels(c.read(currentNavigationItemsStateProvider).value),
            (std::vector<PageLabel>{L::dashboard, L::plans, L::profile}));
  EXPECT_EQ(c.read(currentPageLabelProvider), L::logs);
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 0);
  EXPECT_EQ(changes, 1);

  // A width change inside the same layout is no change of the items.
  c.set(viewSizeProvider, Size{480, 600});
  c.set(viewSizeProvider, Size{599, 600});
  EXPECT_EQ(changes, 1);
}

TEST(Navigation, EveryItemKeepsItsLayoutsWhateverTheWidth) {
  state::Container c({currentNavigationItemsOverride()});
  int changes = 0;
  auto sub = c.listen<NavigationItemsState>(
      navigationItemsStateProvider,
      [&](const std::optional<NavigationItemsState>&, const NavigationItemsState&) { ++changes; });
  const auto modesOf = [&](PageLabel label) {
    for (const auto& item : c.read(navigationItemsStateProvider).value)
      if (item.label == label) return item.modes;
    return std::vector<NavigationItemMode>{NavigationItemMode::more, NavigationItemMode::more};
  };
  using M = NavigationItemMode;
  for (const double width : {500.0, 800.0}) {
    c.set(viewSizeProvider, Size{width, 600});
    EXPECT_EQ(labels(c.read(navigationItemsStateProvider).value),
              (std::vector<PageLabel>{L::dashboard, L::resources, L::logs, L::plans, L::more,
                                      L::profile}));
    EXPECT_EQ(modesOf(L::logs), std::vector<M>{});
  }
  EXPECT_EQ(changes, 0) << "the width is no input of the items";
  // Another app setting changes no item; the logs switch gives logs its layouts.
  c.update(appSettingProvider, [](AppSettingProps a) {
    a.autoRun = !a.autoRun;
    return a;
  });
  EXPECT_EQ(changes, 0);
  c.update(appSettingProvider, [](AppSettingProps a) {
    a.openLogs = true;
    return a;
  });
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(modesOf(L::logs), (std::vector<M>{M::desktop, M::more}));
}

}  // namespace
}  // namespace tessik::app::shell
