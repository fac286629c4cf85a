#pragma once

// Which pages the home shell offers and in which layout. The list is always the same six items;
// flags only take an item's layouts away, so a view can tell a change of the set of pages by
// the length of the filtered list.

#include <optional>
#include <string>
#include <vector>

#include "model/providers.h"
#include "model/view_states.h"

namespace tessik::app::shell {

struct NavigationFlags {
  bool showLogs = false;
  bool showMore = false;
  bool showPlans = true;
};

// The parts of the service's remote configuration the navigation reads.
struct RemoteNavigationConfig {
  std::string more;
  std::vector<std::string> carouselImages;
  int store = 1;
};

// Reads "More", "Carousel" (entries' "Carouselimages") and "Store" (1 when absent) of the
// service's configuration; values of the wrong kind count as absent.
RemoteNavigationConfig remoteNavigationConfig(const Json& config);

std::vector<NavigationItem> buildNavigationItems(const NavigationFlags& flags = {});
NavigationFlags navigationFlags(const AppSettingProps& app,
                                const std::optional<RemoteNavigationConfig>& remote);
// Above 600 logical pixels the wide layout's items, else the narrow layout's.
NavigationItemMode layoutModeOfWidth(double width);
std::vector<NavigationItem> itemsForMode(const std::vector<NavigationItem>& items,
                                         NavigationItemMode mode);
// The "More" entries of the tools page: items with `more` and without `desktop` always, items
// with both only in the narrow layout.
std::vector<NavigationItem> moreToolItems(const std::vector<NavigationItem>& items,
                                          ViewMode viewMode);
// Position of `label` in `items`, -1 when absent.
int itemIndex(const std::vector<NavigationItem>& items, PageLabel label);
// The catalogue key of the title a navigation view shows.
std::string itemTitleKey(const NavigationItem& item);
// The Material Icons code point of the item's icon.
char32_t itemIcon(const NavigationItem& item);

// Every item with its layouts: follows the logs switch of the app settings and the service's
// remote configuration.
extern const state::Provider<NavigationItemsState> navigationItemsStateProvider;

// The shell's override of the current layout's items: those of `navigationItemsStateProvider`
// that the width's layout shows.
state::Override currentNavigationItemsOverride();

}  // namespace tessik::app::shell
