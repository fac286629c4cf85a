#include "core/landing_proxy.h"

#include <chrono>
#include <map>
#include <stdexcept>

#include "core/text_util.h"
#include "model/app_log.h"
#include "model/credential_store.h"
#include "model/preferences.h"

namespace tessik::app {

namespace {

std::string nowMillisText() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

[[noreturn]] void wrongType(const std::string& key) {
  throw std::runtime_error("landing_proxy: \"" + key + "\" has the wrong type");
}

std::string optionalText(const Json& obj, const char* key, std::string fallback = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) wrongType(key);
  return it->get<std::string>();
}

std::string stringOrDump(const Json& v) {
  return v.is_string() ? v.get<std::string>() : dumpJson(v);
}

async::Future<CredentialStore::ReadResult> readCredential(CredentialStore& store,
                                                          const std::string& key) {
  async::Promise<CredentialStore::ReadResult> p;
  store.read(key, [p](CredentialStore::ReadResult r) { p.set(std::move(r)); });
  return p.future();
}

async::Future<CredentialStore::WriteResult> writeCredential(CredentialStore& store,
                                                            const std::string& key,
                                                            const std::string& secret) {
  async::Promise<CredentialStore::WriteResult> p;
  store.write(key, secret, [p](CredentialStore::WriteResult r) { p.set(std::move(r)); });
  return p.future();
}

async::Future<CredentialStore::WriteResult> removeCredential(CredentialStore& store,
                                                             const std::string& key) {
  async::Promise<CredentialStore::WriteResult> p;
  store.remove(key, [p](CredentialStore::WriteResult r) { p.set(std::move(r)); });
  return p.future();
}

std::optional<LandingProxyCredentials> decodeCredentials(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  LandingProxyCredentials c;
  c.username = j->value("username", "");
  c.password = j->value("password", "");
  return c;
}

std::string encodeCredentials(const LandingProxyCredentials& c) {
  Json j = Json::object();
  j["username"] = c.username;
  j["password"] = c.password;
  return dumpJson(j);
}

// Moves user names and passwords still inside the stored document to the credential store,
// then rewrites the document without them. What cannot be stored stays where it was.
async::Future<void> migrateStoredCredentials(Preferences& prefs, CredentialStore& credentials) {
  auto text = prefs.getString(kLandingProxyKey);
  if (!text) co_return;
  auto doc = parseJson(*text);
  if (!doc || !doc->is_object()) co_return;
  auto items = doc->find("items");
  if (items == doc->end() || !items->is_array()) co_return;
  bool changed = false;
  for (auto& item : *items) {
    if (!item.is_object()) continue;
    if (!item.contains("username") && !item.contains("password")) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) continue;
    LandingProxyCredentials c;
    if (auto u = item.find("username"); u != item.end() && u->is_string()) c.username = *u;
    if (auto pw = item.find("password"); pw != item.end() && pw->is_string()) c.password = *pw;
    const std::string key = landingCredentialKey(id->get<std::string>());
    auto existing = co_await readCredential(credentials, key);
    if (!existing) {
      logApp("chain proxy credentials stay in place: " + existing.error(), AppLogLevel::warning);
      continue;
    }
    if (!*existing && (!c.username.empty() || !c.password.empty())) {
      auto written = co_await writeCredential(credentials, key, encodeCredentials(c));
      if (!written) {
        logApp("chain proxy credentials stay in place: " + written.error(), AppLogLevel::warning);
        continue;
      }
    }
    item.erase("username");
    item.erase("password");
    changed = true;
  }
  if (changed) prefs.setString(kLandingProxyKey, dumpJson(*doc));
}

}  // namespace

std::string landingCredentialKey(const std::string& id) {
  return "landingProxy:" + id;
}

Json landingProxySettingsToJson(const LandingProxySettings& s) {
  Json out = Json::object();
  out["activeId"] = s.activeId ? Json(*s.activeId) : Json(nullptr);
  Json items = Json::array();
  for (const auto& p : s.items) {
    Json item = Json::object();
    item["id"] = p.id;
    item["label"] = p.label;
    item["ip"] = p.ip;
    item["port"] = p.port;
    item["protocol"] = p.protocol;
    items.push_back(std::move(item));
  }
  out["items"] = std::move(items);
  return out;
}

LandingProxySettings landingProxySettingsFromJson(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("landing_proxy is not a map");
  LandingProxySettings s;
  if (auto a = j.find("activeId"); a != j.end() && !a->is_null()) {
    if (!a->is_string()) wrongType("activeId");
    s.activeId = a->get<std::string>();
  }
  if (auto items = j.find("items"); items != j.end() && !items->is_null()) {
    if (!items->is_array()) wrongType("items");
    for (const auto& item : *items) {
      if (!item.is_object()) wrongType("items");
      LandingProxy p;
      p.id = optionalText(item, "id", nowMillisText());
      p.label = optionalText(item, "label");
      p.ip = optionalText(item, "ip");
      p.username = optionalText(item, "username");
      p.password = optionalText(item, "password");
      p.protocol = optionalText(item, "protocol", "socks5");
      if (auto port = item.find("port"); port != item.end() && !port->is_null()) {
        if (!port->is_number_integer() && !port->is_number_unsigned()) wrongType("port");
        p.port = port->get<std::int64_t>();
      }
      s.items.push_back(std::move(p));
    }
  }
  return s;
}

async::Future<LandingProxySettings> loadLandingProxySettings(Preferences& prefs,
                                                             CredentialStore& credentials) {
  co_await migrateStoredCredentials(prefs, credentials);
  auto text = prefs.getString(kLandingProxyKey);
  if (!text) co_return LandingProxySettings{};
  LandingProxySettings settings;
  try {
    auto doc = parseJson(*text);
    if (!doc) co_return LandingProxySettings{};
    settings = landingProxySettingsFromJson(*doc);
  } catch (const std::exception&) {
    co_return LandingProxySettings{};
  }
  for (auto& p : settings.items) {
    auto stored = co_await readCredential(credentials, landingCredentialKey(p.id));
    if (stored) {
      if (auto c = decodeCredentials(*stored)) {
        p.username = c->username;
        p.password = c->password;
      }
    }
  }
  co_return settings;
}

async::Future<void> saveLandingProxySettings(Preferences& prefs, CredentialStore& credentials,
                                             LandingProxySettings settings) {
  for (const auto& p : settings.items) {
    const std::string key = landingCredentialKey(p.id);
    // Plain statements with named values: GCC 12 frees a temporary of a conditional that holds
    // a co_await twice.
    std::string failure;
    if (p.username.empty() && p.password.empty()) {
      auto removed = co_await removeCredential(credentials, key);
      if (!removed) failure = removed.error();
    } else {
      const LandingProxyCredentials pair{p.username, p.password};
      std::string encoded = encodeCredentials(pair);
      auto written = co_await writeCredential(credentials, key, std::move(encoded));
      if (!written) failure = written.error();
    }
    if (!failure.empty())
      throw std::runtime_error("chain proxy credentials not stored: " + failure);
  }
  // Entries that are gone take their credentials with them.
  if (auto old = prefs.getString(kLandingProxyKey)) {
    if (auto doc = parseJson(*old); doc && doc->is_object()) {
      if (auto items = doc->find("items"); items != doc->end() && items->is_array()) {
        for (const auto& item : *items) {
          if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) continue;
          const std::string id = item["id"];
          bool kept = false;
          for (const auto& p : settings.items) kept = kept || p.id == id;
          if (!kept) co_await removeCredential(credentials, landingCredentialKey(id));
        }
      }
    }
  }
  async::Promise<bool> written;
  prefs.setString(kLandingProxyKey, dumpJson(landingProxySettingsToJson(settings)),
                  [written](bool ok) { written.set(ok); });
  if (!co_await written.future()) throw std::runtime_error("the chain proxies were not saved");
}

Json injectLandingProxyWith(Json config, const std::optional<std::string>& storedText,
                            const std::optional<LandingProxyCredentials>& stored) {
  if (!storedText) return config;
  auto doc = parseJson(*storedText);
  if (!doc) throw std::runtime_error("landing_proxy is not JSON");
  if (!doc->is_object()) throw std::runtime_error("landing_proxy is not a map");
  std::string activeId;
  if (auto a = doc->find("activeId"); a != doc->end() && !a->is_null()) {
    if (!a->is_string()) wrongType("activeId");
    activeId = a->get<std::string>();
  }
  if (activeId.empty()) return config;
  const Json* entry = nullptr;
  if (auto items = doc->find("items"); items != doc->end() && !items->is_null()) {
    if (!items->is_array()) wrongType("items");
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      if (id != item.end() && id->is_string() && id->get<std::string>() == activeId) {
        entry = &item;
        break;
      }
    }
  }
  if (!entry) return config;
  const Json& e = *entry;
  std::string server;
  if (auto ip = e.find("ip"); ip != e.end() && !ip->is_null()) server = stringOrDump(*ip);
  if (server.empty()) return config;
  std::string label = optionalText(e, "label");
  if (label.empty()) label = kDefaultLandingLabel;
  std::string username, password;
  if (stored) {
    username = stored->username;
    password = stored->password;
  } else {
    username = optionalText(e, "username");
    password = optionalText(e, "password");
  }
  std::string type = "socks5";
  if (auto protocol = e.find("protocol"); protocol != e.end() && !protocol->is_null()) {
    type = stringOrDump(*protocol);
  }
  std::int64_t port = 1080;
  if (auto p = e.find("port"); p != e.end() && !p->is_null()) {
    if (p->is_number()) {
      port = static_cast<std::int64_t>(p->get<double>());
      if (p->is_number_integer()) port = p->get<std::int64_t>();
    } else {
      const std::string t = stringOrDump(*p);
      try {
        std::size_t used = 0;
        const long long v = std::stoll(t, &used, 10);
        port = used == t.size() ? v : 1080;
      } catch (...) {
        port = 1080;
      }
    }
  }

  Json proxies = Json::array();
  if (auto it = config.find("proxies"); it != config.end() && !it->is_null()) {
    if (!it->is_array()) wrongType("proxies");
    proxies = *it;
  }
  Json groups = Json::array();
  if (auto it = config.find("proxy-groups"); it != config.end() && !it->is_null()) {
    if (!it->is_array()) wrongType("proxy-groups");
    groups = *it;
  }

  std::vector<std::string> names;
  for (const auto& proxy : proxies) {
    if (!proxy.is_object()) continue;
    auto name = proxy.find("name");
    if (name == proxy.end() || name->is_null()) continue;
    if (!name->is_string()) throw std::runtime_error("a proxy's name is not a text");
    names.push_back(name->get<std::string>());
  }
  std::map<std::string, std::string> chainedOf;
  Json chainedNames = Json::array();
  for (const auto& name : names) {
    const std::string chained = name + " \xE2\x86\x92 " + label;
    Json proxy = Json::object();
    proxy["name"] = chained;
    proxy["type"] = type;
    proxy["server"] = server;
    proxy["port"] = port;
    proxy["dialer-proxy"] = name;
    if (!username.empty()) proxy["username"] = username;
    if (!password.empty()) proxy["password"] = password;
    proxies.push_back(std::move(proxy));
    chainedOf[name] = chained;
    chainedNames.push_back(chained);
  }
  chainedNames.push_back("DIRECT");

  bool hasGlobal = false;
  for (auto& group : groups) {
    if (!group.is_object()) continue;
    auto members = group.find("proxies");
    std::string groupName;
    if (auto n = group.find("name"); n != group.end() && !n->is_null()) {
      if (!n->is_string()) throw std::runtime_error("a group's name is not a text");
      groupName = n->get<std::string>();
    }
    const bool isGlobal = asciiUpper(groupName) == "GLOBAL";
    if (isGlobal) hasGlobal = true;
    if (members == group.end() || !members->is_array()) continue;
    if (isGlobal) {
      Json next = chainedNames;
      for (const auto& m : *members) {
        if (asciiUpper(stringOrDump(m)) == "REJECT") next.push_back(m);
      }
      *members = std::move(next);
    } else {
      for (auto& m : *members) {
        auto found = chainedOf.find(stringOrDump(m));
        if (found != chainedOf.end()) m = found->second;
      }
    }
  }
  if (!hasGlobal) {
    Json global = Json::object();
    global["name"] = "GLOBAL";
    global["type"] = "select";
    global["proxies"] = chainedNames;
    groups.push_back(std::move(global));
  }
  config["proxies"] = std::move(proxies);
  config["proxy-groups"] = std::move(groups);
  return config;
}

async::Future<Json> injectLandingProxy(Json config, Preferences& prefs,
                                       CredentialStore& credentials) {
  co_await migrateStoredCredentials(prefs, credentials);
  auto text = prefs.getString(kLandingProxyKey);
  std::optional<LandingProxyCredentials> stored;
  if (text) {
    // Only the active entry's credentials are needed.
    if (auto doc = parseJson(*text); doc && doc->is_object()) {
      auto a = doc->find("activeId");
      if (a != doc->end() && a->is_string() && !a->get<std::string>().empty()) {
        auto r = co_await readCredential(credentials, landingCredentialKey(a->get<std::string>()));
        if (r) stored = decodeCredentials(*r);
      }
    }
  }
  co_return injectLandingProxyWith(std::move(config), text, stored);
}

}  // namespace tessik::app
