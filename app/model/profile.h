#pragma once

// Subscription profiles, override scripts, the user's rule lines and their links to profiles:
// the records the app works with (the database rows are in db_rows.h).

#include "model/core_messages.h"
#include "model/record.h"

namespace tessik::app {

class IdGenerator;

struct Profile {
  Int id = 0;
  std::string label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<DateTime> lastUpdateDate;
  Duration autoUpdateDuration{0};
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  OrderedMap<std::string, std::string> selectedMap;
  OrderedSet<std::string> unfoldSet;
  OverwriteType overwriteType = OverwriteType::standard;
  std::optional<Int> scriptId;
  std::optional<Int> order;

  static constexpr std::string_view kRecordName = "Profile";
  static constexpr auto fields() {
    using R = Profile;
    return std::tuple{field("id", &R::id).require(),
                      field("label", &R::label),
                      field("currentGroupName", &R::currentGroupName),
                      field("url", &R::url),
                      field("lastUpdateDate", &R::lastUpdateDate),
                      field("autoUpdateDuration", &R::autoUpdateDuration).require(),
                      field("subscriptionInfo", &R::subscriptionInfo),
                      field("autoUpdate", &R::autoUpdate),
                      field("selectedMap", &R::selectedMap),
                      field("unfoldSet", &R::unfoldSet),
                      field("overwriteType", &R::overwriteType),
                      field("scriptId", &R::scriptId),
                      field("order", &R::order)};
  }
};

// The id of the service's own subscription profile.
inline constexpr Int kServiceProfileId = 999999;

struct Script {
  Int id = 0;
  std::string label;
  DateTime lastUpdateTime;

  // A new script with the next id of the generator, last updated now.
  static Script create(std::string label, IdGenerator& ids);

  static constexpr std::string_view kRecordName = "Script";
  static constexpr auto fields() {
    return std::tuple{field("id", &Script::id).require(), field("label", &Script::label),
                      field("lastUpdateTime", &Script::lastUpdateTime).require()};
  }
};

struct Rule {
  Int id = 0;
  std::string value;
  std::optional<std::string> order;  // the order of the link the rule was read through

  static constexpr std::string_view kRecordName = "Rule";
  static constexpr auto fields() {
    return std::tuple{field("id", &Rule::id).require(), field("value", &Rule::value).require(),
                      field("order", &Rule::order)};
  }
};

struct ProfileRuleLink {
  std::optional<Int> profileId;  // none: a global rule, used by every profile
  Int ruleId = 0;
  std::optional<RuleScene> scene;
  std::optional<std::string> order;

  static constexpr std::string_view kRecordName = "ProfileRuleLink";
  static constexpr auto fields() {
    using R = ProfileRuleLink;
    return std::tuple{field("profileId", &R::profileId), field("ruleId", &R::ruleId).require(),
                      field("scene", &R::scene), field("order", &R::order)};
  }
};

// The key of a link row: the parts that are present among (profile id, rule id, scene name)
// joined by "_": 5_9_added, or 9 for a global link without scene.
std::string profileRuleLinkKey(const ProfileRuleLink& link);

// A copy of the list with the rule of the same id replaced, or the rule put at the front.
std::vector<Rule> upsertRuleInList(const std::vector<Rule>& rules, const Rule& rule);

// The element with the given id, or none.
template <class T>
const T* findByIdOrNull(const std::vector<T>& items, std::optional<Int> id) {
  if (!id) return nullptr;
  for (const auto& item : items) {
    if (item.id == *id) return &item;
  }
  return nullptr;
}

}  // namespace tessik::app
