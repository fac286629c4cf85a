#pragma once

// The rows of the app database as records (one field per column, in column order) and the
// partial rows ("companions") that inserts and updates take: each column either absent (left
// as it is) or given, possibly as NULL.

#include "model/profile.h"
#include "model/record.h"

namespace tessik::app {

// Date-times of the rows' JSON form are epoch milliseconds.
struct MillisDateTime {
  DateTime read(const Json& j) const { return DateTime::fromMillis(readValue<Int>(j)); }
  Json write(const DateTime& v) const { return v.millis(); }
};
struct OptionalMillisDateTime {
  std::optional<DateTime> read(const Json& j) const { return MillisDateTime{}.read(j); }
  Json write(const std::optional<DateTime>& v) const {
    return v ? Json(v->millis()) : Json(nullptr);
  }
};

// The row records compare their map and set columns as the same object, as the query layer
// hands them out; both therefore sit behind a shared pointer that copies share.
using SharedTextMap = std::shared_ptr<const OrderedMap<std::string, std::string>>;
using SharedTextSet = std::shared_ptr<const OrderedSet<std::string>>;

struct RawProfile {
  Int id = 0;
  std::string label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<DateTime> lastUpdateDate;
  OverwriteType overwriteType = OverwriteType::standard;
  std::optional<Int> scriptId;
  Int autoUpdateDurationMillis = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  SharedTextMap selectedMap;
  SharedTextSet unfoldSet;
  std::optional<Int> order;

  static constexpr bool kHashWithoutType = true;
  static constexpr std::string_view kRecordName = "RawProfile";
  static constexpr auto fields() {
    using R = RawProfile;
    return std::tuple{field("id", &R::id).require(),
                      field("label", &R::label).require(),
                      field("currentGroupName", &R::currentGroupName),
                      field("url", &R::url).require(),
                      field("lastUpdateDate", &R::lastUpdateDate).with(OptionalMillisDateTime{}),
                      field("overwriteType", &R::overwriteType).require(),
                      field("scriptId", &R::scriptId),
                      field("autoUpdateDurationMillis", &R::autoUpdateDurationMillis).require(),
                      field("subscriptionInfo", &R::subscriptionInfo),
                      field("autoUpdate", &R::autoUpdate).require(),
                      field("selectedMap", &R::selectedMap).require(),
                      field("unfoldSet", &R::unfoldSet).require(),
                      field("order", &R::order)};
  }
};

struct RawScript {
  Int id = 0;
  std::string label;
  DateTime lastUpdateTime;

  static constexpr bool kHashWithoutType = true;
  static constexpr std::string_view kRecordName = "RawScript";
  static constexpr auto fields() {
    return std::tuple{
        field("id", &RawScript::id).require(), field("label", &RawScript::label).require(),
        field("lastUpdateTime", &RawScript::lastUpdateTime).require().with(MillisDateTime{})};
  }
};

struct RawRule {
  Int id = 0;
  std::string value;

  static constexpr bool kHashWithoutType = true;
  static constexpr std::string_view kRecordName = "RawRule";
  static constexpr auto fields() {
    return std::tuple{field("id", &RawRule::id).require(),
                      field("value", &RawRule::value).require()};
  }
};

struct RawProfileRuleLink {
  std::string id;
  std::optional<Int> profileId;
  Int ruleId = 0;
  std::optional<RuleScene> scene;
  std::optional<std::string> order;

  static constexpr bool kHashWithoutType = true;
  static constexpr std::string_view kRecordName = "RawProfileRuleLink";
  static constexpr auto fields() {
    using R = RawProfileRuleLink;
    return std::tuple{field("id", &R::id).require(), field("profileId", &R::profileId),
                      field("ruleId", &R::ruleId).require(), field("scene", &R::scene),
                      field("order", &R::order)};
  }
};

// One column of a partial row: absent, or given (a nullable column may be given as NULL).
template <class T>
struct ColumnValue {
  std::optional<T> value;

  ColumnValue() = default;
  ColumnValue(T v) : value(std::move(v)) {}  // NOLINT: given values convert implicitly
  static ColumnValue absent() { return {}; }
  bool present() const { return value.has_value(); }
};

template <class T>
struct ValueTraits<ColumnValue<T>> {
  static std::string name() { return "Value<" + ValueTraits<T>::name() + ">"; }
  static bool eq(const ColumnValue<T>& a, const ColumnValue<T>& b) {
    return ValueTraits<std::optional<T>>::eq(a.value, b.value);
  }
  static std::size_t hash(const ColumnValue<T>& v) {
    return ValueTraits<std::optional<T>>::hash(v.value);
  }
  static void text(std::string& out, const ColumnValue<T>& v) {
    if (!v.value) {
      out += "Value.absent()";
      return;
    }
    out += "Value(";
    ValueTraits<T>::text(out, *v.value);
    out += ')';
  }
  static Json write(const ColumnValue<T>& v) {
    return v.value ? ValueTraits<T>::write(*v.value) : Json(nullptr);
  }
  static ColumnValue<T> read(const Json& j) { return ColumnValue<T>(ValueTraits<T>::read(j)); }
};

template <class T>
using Col = ColumnValue<T>;
template <class T>
using NullableCol = ColumnValue<std::optional<T>>;

// The fields' keys are the column names.
struct ProfilesCompanion {
  Col<Int> id;
  Col<std::string> label;
  NullableCol<std::string> currentGroupName;
  Col<std::string> url;
  NullableCol<DateTime> lastUpdateDate;
  Col<OverwriteType> overwriteType;
  NullableCol<Int> scriptId;
  Col<Int> autoUpdateDurationMillis;
  NullableCol<SubscriptionInfo> subscriptionInfo;
  Col<bool> autoUpdate;
  Col<OrderedMap<std::string, std::string>> selectedMap;
  Col<OrderedSet<std::string>> unfoldSet;
  NullableCol<Int> order;

  static constexpr std::string_view kRecordName = "ProfilesCompanion";
  static constexpr auto fields() {
    using R = ProfilesCompanion;
    return std::tuple{field("id", &R::id),
                      field("label", &R::label),
                      field("currentGroupName", &R::currentGroupName).withKey("current_group_name"),
                      field("url", &R::url),
                      field("lastUpdateDate", &R::lastUpdateDate).withKey("last_update_date"),
                      field("overwriteType", &R::overwriteType).withKey("overwrite_type"),
                      field("scriptId", &R::scriptId).withKey("script_id"),
                      field("autoUpdateDurationMillis", &R::autoUpdateDurationMillis)
                          .withKey("auto_update_duration_millis"),
                      field("subscriptionInfo", &R::subscriptionInfo).withKey("subscription_info"),
                      field("autoUpdate", &R::autoUpdate).withKey("auto_update"),
                      field("selectedMap", &R::selectedMap).withKey("selected_map"),
                      field("unfoldSet", &R::unfoldSet).withKey("unfold_set"),
                      field("order", &R::order)};
  }
};

struct ScriptsCompanion {
  Col<Int> id;
  Col<std::string> label;
  Col<DateTime> lastUpdateTime;

  static constexpr std::string_view kRecordName = "ScriptsCompanion";
  static constexpr auto fields() {
    using R = ScriptsCompanion;
    return std::tuple{field("id", &R::id), field("label", &R::label),
                      field("lastUpdateTime", &R::lastUpdateTime).withKey("last_update_time")};
  }
};

struct RulesCompanion {
  Col<Int> id;
  Col<std::string> value;

  static constexpr std::string_view kRecordName = "RulesCompanion";
  static constexpr auto fields() {
    return std::tuple{field("id", &RulesCompanion::id), field("value", &RulesCompanion::value)};
  }
};

struct ProfileRuleLinksCompanion {
  Col<std::string> id;
  NullableCol<Int> profileId;
  Col<Int> ruleId;
  NullableCol<RuleScene> scene;
  NullableCol<std::string> order;
  Col<Int> rowid;  // always absent in this app

  static constexpr std::string_view kRecordName = "ProfileRuleLinksCompanion";
  static constexpr auto fields() {
    using R = ProfileRuleLinksCompanion;
    return std::tuple{field("id", &R::id),
                      field("profileId", &R::profileId).withKey("profile_id"),
                      field("ruleId", &R::ruleId).withKey("rule_id"),
                      field("scene", &R::scene),
                      field("order", &R::order),
                      field("rowid", &R::rowid)};
  }
};

// Conversions between the app's records and rows.
ProfilesCompanion profileToRow(const Profile& profile, std::optional<Int> order = std::nullopt);
Profile rowToProfile(const RawProfile& row);
ScriptsCompanion scriptToRow(const Script& script);
Script rowToScript(const RawScript& row);
RulesCompanion ruleToRow(const Rule& rule);
Rule rowToRule(const RawRule& rule, const RawProfileRuleLink& link);
ProfileRuleLinksCompanion profileRuleLinkToRow(const ProfileRuleLink& link);

}  // namespace tessik::app
