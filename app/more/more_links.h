#pragma once

// The More page's link document: groups of link tiles that the service operator publishes at
// the address (or under the DNS name) of the remote configuration's "More" value, read strictly
// so that a half-valid document never shows half its links; and the tile grid's columns.
//
// Threads: the event loop's thread.

#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "model/record.h"
#include "panel/remote_config.h"

namespace tessik::app::more {

struct MoreLinkItem {
  std::string text;
  // "" for the built-in link symbol.
  std::string icon;
  std::string link;
  // Only such items are shown.
  bool needConnected = false;

  static constexpr std::string_view kRecordName = "MoreLinkItem";
  static constexpr auto fields() {
    return std::tuple{field("text", &MoreLinkItem::text).require(),
                      field("icon", &MoreLinkItem::icon).require(),
                      field("link", &MoreLinkItem::link).require(),
                      field("needConnected", &MoreLinkItem::needConnected)};
  }
};

struct MoreLinkGroup {
  std::string name;
  std::vector<MoreLinkItem> list;

  static constexpr std::string_view kRecordName = "MoreLinkGroup";
  static constexpr auto fields() {
    return std::tuple{field("name", &MoreLinkGroup::name).require(),
                      field("list", &MoreLinkGroup::list).require()};
  }
};

struct MoreLinks {
  std::vector<MoreLinkGroup> groups;

  static constexpr std::string_view kRecordName = "MoreLinks";
  static constexpr auto fields() {
    return std::tuple{field("groups", &MoreLinks::groups).require()};
  }
};

// Throws with the reason when a required key is missing or a key has the wrong type.
MoreLinks parseMoreLinks(const Json& document);
// The items a group shows: those with "needConnected" true, in order.
std::vector<MoreLinkItem> shownItems(const MoreLinkGroup& group);

// Tiles per row for the available width: 8 above 1200, 7 above 900, 5 above 600, 4 above 380,
// else 3; and a tile's width with 8 between tiles.
int moreLinkColumns(double width);
double moreTileWidth(double width, int columns);

// The document for a "More" value: fetched from an http(s) address with a client of its own,
// else read from the TXT records of a DNS name through both public resolvers. Never fails:
// every failure is logged and gives none.
async::Future<std::optional<MoreLinks>> getMoreLinks(panel::RemoteConfigService& config,
                                                     std::string value);

}  // namespace tessik::app::more
