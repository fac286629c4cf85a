#include "model/panel_records.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace tessik::app {

std::function<std::string()> unknownPlanName = [] { return std::string("Unknown plan"); };

namespace {

std::optional<Int> parseDecimal(std::string_view s) {
  Int v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Int> truncated(double d) {
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<Int>(std::trunc(d));
}

}  // namespace

Int normalizeEpochMillis(Int t) {
  const Int magnitude = t < 0 ? -t : t;
  return magnitude > 99'999'999'999 ? t : t * 1000;
}

bool toBoolLoose(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    const auto first = s.find_first_not_of(" \t\r\n");
    const auto last = s.find_last_not_of(" \t\r\n");
    s = first == std::string::npos ? "" : s.substr(first, last - first + 1);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s == "1" || s == "true" || s == "yes";
  }
  return false;
}

Int toFlagInt(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<Int>();
  if (v.is_string()) return parseDecimal(v.get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::optional<Int> toIntOrNull(const Json& v) {
  if (v.is_number_integer()) return v.get<Int>();
  if (v.is_number()) return truncated(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return parseDecimal(v.get_ref<const std::string&>());
  return std::nullopt;
}

Int toIntLoose(const Json& v) {
  return toIntOrNull(v).value_or(0);
}

Int toPlanFlag(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return truncated(v.get<double>()).value_or(0);
  return 0;
}

std::vector<Json> dedupeNamedMaps(const std::vector<Json>& maps) {
  auto text = [](const Json& m, const char* key) -> std::string {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : valueText(*it);
  };
  std::vector<Json> kept;
  std::vector<std::string> names;
  for (const auto& m : maps) {
    if (!m.is_object()) continue;
    const std::string name = text(m, "name");
    if (name.empty() || text(m, "type").empty()) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    kept.push_back(m);
  }
  return kept;
}

SubscriptionPlan emptySubscriptionPlan() {
  return {0, unknownPlanName(), std::nullopt};
}

SubscribeInfo emptySubscribeInfo() {
  return SubscribeInfo{};
}

bool SubscribeInfo::isExpired(Int nowMillis) const {
  return expiredAt && normalizeEpochMillis(*expiredAt) < nowMillis;
}

SharedPlan emptyPlan() {
  // One shared value, so orders without a plan compare equal.
  static SharedPlan empty;
  const std::string name = unknownPlanName();
  if (!empty || empty->name != name) {
    Plan p;
    p.transferEnable = 0;
    p.name = name;
    empty = std::make_shared<const Plan>(std::move(p));
  }
  return empty;
}

SharedPlan PlanOrEmpty::read(const Json& j) const {
  if (!j.is_object()) throwKindError("a map", j);
  return std::make_shared<const Plan>(fromJson<Plan>(j));
}

void RemoteAppConfig::afterRead(RemoteAppConfig& c, const Json&) {
  for (std::size_t i = 0; i < c.proxies.size(); ++i) {
    if (!c.proxies[i].is_object()) {
      ReadError e("expected a map, found " + jsonKind(c.proxies[i]));
      e.prependIndex(i);
      e.prependKey("proxies");
      throw e;
    }
  }
}

}  // namespace tessik::app
