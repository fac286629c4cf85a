#include "shell/navigation.h"

#include <algorithm>
#include <array>
#include <memory>

#include "model/enum_traits.h"

namespace tessik::app::shell {
namespace {

struct ItemSpec {
  PageLabel label;
  char32_t icon;
  const char* description;
};
constexpr std::array<ItemSpec, 6> kSpecs{{
    {PageLabel::dashboard, 0xF079C, nullptr},
    {PageLabel::resources, 0xE609, "resourcesDesc"},
    {PageLabel::logs, 0xE115, "logsDesc"},
    {PageLabel::plans, 0xE60A, "plansDesc"},
    {PageLabel::more, 0xE248, "moreDesc"},
    {PageLabel::profile, 0xE491, "profileDesc"},
}};

// Icons and page builders are made once for the run: a rebuilt list then compares equal to
// the last one, and listeners hear only of real changes.
const Opaque& iconOf(std::size_t i) {
  static const auto icons = [] {
    std::array<Opaque, kSpecs.size()> out;
    for (std::size_t k = 0; k < kSpecs.size(); ++k)
      out[k].ptr = std::make_shared<const char32_t>(kSpecs[k].icon);
    return out;
  }();
  return icons[i];
}
const Opaque& builderOf(std::size_t i) {
  static const auto builders = [] {
    std::array<Opaque, kSpecs.size()> out;
    for (std::size_t k = 0; k < kSpecs.size(); ++k)
      out[k].ptr = std::make_shared<const PageLabel>(kSpecs[k].label);
    return out;
  }();
  return builders[i];
}

bool hasMode(const NavigationItem& item, NavigationItemMode mode) {
  return std::find(item.modes.begin(), item.modes.end(), mode) != item.modes.end();
}

}  // namespace

std::vector<NavigationItem> buildNavigationItems(const NavigationFlags& flags) {
  using M = NavigationItemMode;
  const std::vector<M> modes[] = {
      {M::mobile, M::desktop},
      {M::more},
      flags.showLogs ? std::vector<M>{M::desktop, M::more} : std::vector<M>{},
      flags.showPlans ? std::vector<M>{M::desktop, M::mobile} : std::vector<M>{},
      flags.showMore ? std::vector<M>{M::desktop, M::mobile} : std::vector<M>{},
      {M::desktop, M::mobile},
  };
  std::vector<NavigationItem> items;
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    NavigationItem item;
    item.icon = iconOf(i);
    item.label = kSpecs[i].label;
    if (kSpecs[i].description) item.description = kSpecs[i].description;
    item.builder = builderOf(i);
    item.keep = true;
    item.modes = modes[i];
    items.push_back(std::move(item));
  }
  return items;
}

RemoteNavigationConfig remoteNavigationConfig(const Json& config) {
  RemoteNavigationConfig out;
  if (!config.is_object()) return out;
  if (auto it = config.find("More"); it != config.end() && it->is_string()) {
    out.more = it->get<std::string>();
  }
  if (auto it = config.find("Carousel"); it != config.end() && it->is_array()) {
    for (const Json& entry : *it) {
      if (!entry.is_object()) continue;
      auto image = entry.find("Carouselimages");
      out.carouselImages.push_back(
          image != entry.end() && image->is_string() ? image->get<std::string>() : std::string());
    }
  }
  if (auto it = config.find("Store"); it != config.end() && it->is_number_integer()) {
    out.store = it->get<int>();
  }
  return out;
}

NavigationFlags navigationFlags(const AppSettingProps& app,
                                const std::optional<RemoteNavigationConfig>& remote) {
  NavigationFlags flags;
  flags.showLogs = app.openLogs;
  if (remote) {
    flags.showMore = !remote->more.empty() ||
                     std::any_of(remote->carouselImages.begin(), remote->carouselImages.end(),
                                 [](const std::string& image) { return !image.empty(); });
    flags.showPlans = remote->store != 0;
  }
  return flags;
}

NavigationItemMode layoutModeOfWidth(double width) {
  return width > 600 ? NavigationItemMode::desktop : NavigationItemMode::mobile;
}

std::vector<NavigationItem> itemsForMode(const std::vector<NavigationItem>& items,
                                         NavigationItemMode mode) {
  std::vector<NavigationItem> out;
  for (const auto& item : items)
    if (hasMode(item, mode)) out.push_back(item);
  return out;
}

std::vector<NavigationItem> moreToolItems(const std::vector<NavigationItem>& items,
                                          ViewMode viewMode) {
  std::vector<NavigationItem> out;
  for (const auto& item : items) {
    if (!hasMode(item, NavigationItemMode::more)) continue;
    if (hasMode(item, NavigationItemMode::desktop) && viewMode != ViewMode::mobile) continue;
    out.push_back(item);
  }
  return out;
}

int itemIndex(const std::vector<NavigationItem>& items, PageLabel label) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].label == label) return static_cast<int>(i);
  return -1;
}

std::string itemTitleKey(const NavigationItem& item) {
  if (item.label == PageLabel::profile && item.description) return *item.description;
  return std::string(enumName(item.label));
}

char32_t itemIcon(const NavigationItem& item) {
  return item.icon.ptr ? *static_cast<const char32_t*>(item.icon.ptr.get()) : 0;
}

const state::Provider<NavigationItemsState> navigationItemsStateProvider(
    "navigationItemsStateProvider", state::Lifetime::watched, [](state::Ref& ref) {
      using namespace providers;
      // Only the logs switch of the app settings counts: other settings change no item.
      AppSettingProps app;
      app.openLogs =
          ref.select(appSettingProvider, [](const AppSettingProps& a) { return a.openLogs; });
      const auto remote = ref.watch(remoteConfigProvider);
      return NavigationItemsState{buildNavigationItems(navigationFlags(
          app, remote ? std::optional(remoteNavigationConfig(*remote)) : std::nullopt))};
    });

state::Override currentNavigationItemsOverride() {
  using namespace providers;
  return state::overrideWith<NavigationItemsState>(
      currentNavigationItemsStateProvider, [](state::Ref& ref) {
        const auto items = ref.watch(navigationItemsStateProvider).value;
        const auto mode = ref.select(viewWidthProvider, layoutModeOfWidth);
        return NavigationItemsState{itemsForMode(items, mode)};
      });
}

}  // namespace tessik::app::shell
