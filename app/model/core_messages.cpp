#include "model/core_messages.h"

#include <charconv>
#include <unordered_map>

namespace tessik::app {

UpdateParams UpdateParams::fromKorvexConfig(const KorvexConfig& c, RouteMode routeMode) {
  UpdateParams p;
  p.tun = c.tun.getRealTun(routeMode);
  p.mixedPort = c.mixedPort;
  p.allowLan = c.allowLan;
  p.findProcessMode = c.findProcessMode;
  p.mode = c.mode;
  p.logLevel = c.logLevel;
  p.ipv6 = c.ipv6;
  p.tcpConcurrent = c.tcpConcurrent;
  p.externalController = c.externalController;
  p.unifiedDelay = c.unifiedDelay;
  return p;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Int> parseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  Int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

SubscriptionInfo parseSubscriptionUserinfo(const std::optional<std::string>& header) {
  SubscriptionInfo info;
  if (!header) return info;
  OrderedMap<std::string, std::optional<Int>> values;
  std::string_view rest = *header;
  while (true) {
    const std::size_t semi = rest.find(';');
    std::string_view piece = trim(rest.substr(0, semi));
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      // A second "=" ends the value, as a split at "=" keeps only the first two pieces.
      std::string_view value = piece.substr(eq + 1);
      value = value.substr(0, value.find('='));
      values.insertOrAssign(std::string(piece.substr(0, eq)), parseInteger(value));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  auto get = [&](const char* key) {
    const auto* v = values.find(key);
    return v && *v ? **v : 0;
  };
  info.upload = get("upload");
  info.download = get("download");
  info.total = get("total");
  info.expire = get("expire");
  return info;
}

std::optional<SubscriptionInfo> SubscriptionInfoAnyForm::read(const Json& j) const {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) throwKindError("a map", j);
  SubscriptionInfo info;
  auto get = [&](const char* core, const char* app, Int& out) {
    for (const char* key : {core, app}) {
      auto it = j.find(key);
      if (it != j.end() && !it->is_null()) {
        try {
          out = readValue<Int>(*it);
        } catch (ReadError& e) {
          e.prependKey(key);
          throw;
        }
        return;
      }
    }
  };
  get("Upload", "upload", info.upload);
  get("Download", "download", info.download);
  get("Total", "total", info.total);
  get("Expire", "expire", info.expire);
  return info;
}

std::vector<Group> groupsOf(const ProxiesData& data) {
  std::vector<Group> groups;
  if (data.proxies.empty()) return groups;
  std::unordered_map<std::string, const Json*> byName;
  byName.reserve(data.proxies.size());
  for (const auto& [name, value] : data.proxies) byName.emplace(name, &value);
  for (const auto& name : data.all) {
    auto found = byName.find(name);
    if (found == byName.end() || !found->second->is_object()) continue;
    const Json& entry = *found->second;
    auto type = entry.find("type");
    if (type == entry.end() || !type->is_string() ||
        !groupTypeFromName(type->get_ref<const std::string&>())) {
      continue;
    }
    // The core names a group's members; the app's group carries their records. A member
    // given whole is taken as it is, a name the reply does not hold is left out. Only what a
    // group and a member record keep is read: copying the members' whole entries (with their
    // delay histories) would take many times the reply's own memory for thousands of proxies.
    Json head = Json::object();
    const Json* all = nullptr;
    for (auto field = entry.begin(); field != entry.end(); ++field) {
      if (field.key() == "all") {
        all = &field.value();
      } else {
        head[field.key()] = field.value();
      }
    }
    Group group = fromJson<Group>(head);
    if (all && all->is_array()) {
      group.all.reserve(all->size());
      std::size_t index = 0;
      for (const auto& member : *all) {
        const Json* record = nullptr;
        if (member.is_object()) {
          record = &member;
        } else if (member.is_string()) {
          auto m = byName.find(member.get_ref<const std::string&>());
          if (m != byName.end()) record = m->second;
        }
        if (record) {
          try {
            group.all.push_back(fromJson<Proxy>(*record));
          } catch (ReadError& err) {
            err.prependIndex(index);
            err.prependKey("all");
            throw;
          }
          ++index;
        }
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

void Log::afterRead(Log& log, const Json&) {
  log.dateTime = localTimestampText(DateTime::now());
}

}  // namespace tessik::app
