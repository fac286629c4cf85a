#include "shell/stored_config.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/app_paths.h"
#include "core/atomic_file.h"
#include "core/config_file.h"
#include "model/app_database.h"
#include "model/app_log.h"
#include "model/date_time.h"
#include "model/id_generator.h"
#include "model/json.h"
#include "model/preferences.h"
#include "model/settings_store.h"

namespace tessik::app::shell {

namespace {

std::optional<std::string> keep(const std::string& home, const std::string& name,
                                const std::string& text) {
  const std::string path = home + "/" + name;
  try {
    writeStringCreating(path, text);
  } catch (const std::exception& e) {
    logApp("cannot keep the stored settings as " + path + ": " + e.what(), AppLogLevel::error);
    return std::nullopt;
  }
  return path;
}

// Old text ids to new ones: one map for scripts, rules and profiles, so an id that two of them
// shared stays shared.
class IdMap {
 public:
  explicit IdMap(IdGenerator& ids) : ids_(ids) {}
  Int take(const std::string& old) {
    auto [it, added] = map_.try_emplace(old, 0);
    if (added) it->second = ids_.nextId();
    return it->second;
  }
  std::optional<Int> find(const Json& old) const {
    if (!old.is_string()) return std::nullopt;
    auto it = map_.find(old.get<std::string>());
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  IdGenerator& ids_;
  std::map<std::string, Int> map_;
};

const Json& listAt(const Json& object, const char* key) {
  static const Json empty = Json::array();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : empty;
}

bool isText(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string();
}

// A rule of the old document (or an added rule of a profile) under its new id.
Rule convertRule(Json entry, IdMap& idMap) {
  if (!isText(entry, "id")) throw MigrationError("an old rule has no text id");
  const Int id = idMap.take(entry["id"].get<std::string>());
  entry["id"] = id;
  try {
    return fromJson<Rule>(entry);
  } catch (const std::exception& e) {
    throw MigrationError(std::string("an old rule cannot be read: ") + e.what());
  }
}

}  // namespace

void copyProfileFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw MigrationError("cannot read " + from);
  writeStringCreating(to, content.str());
}

MigrationData migrateStoredConfigJson(Json d, const std::string& oldHome,
                                      const std::string& newHome, IdGenerator& ids) {
  MigrationData out;
  IdMap idMap(ids);
  try {
    // Scripts first, then rules, then profiles: references resolve only to what was numbered
    // before them.
    Json scripts = listAt(d, "scripts");
    if (scripts.empty() && d.contains("scriptProps")) scripts = listAt(d["scriptProps"], "scripts");
    for (const Json& entry : scripts) {
      if (!isText(entry, "id") || !isText(entry, "content") || !isText(entry, "label")) continue;
      const Int id = idMap.take(entry["id"].get<std::string>());
      writeStringCreating(joinPath(joinPath(newHome, kScriptsDirName), std::to_string(id) + ".js"),
                          entry["content"].get<std::string>());
      out.scripts.push_back({id, entry["label"].get<std::string>(), DateTime::now()});
    }
    for (const Json& entry : listAt(d, "rules")) {
      out.rules.push_back(convertRule(entry, idMap));
      out.links.push_back({std::nullopt, out.rules.back().id, std::nullopt, std::nullopt});
    }
    if (d.contains("profiles") && d["profiles"].is_array()) {
      for (Json& entry : d["profiles"]) {
        if (!isText(entry, "id")) continue;
        const std::string oldId = entry["id"].get<std::string>();
        const Int id = idMap.take(oldId);
        entry["id"] = id;
        if (entry.contains("overwrite") && entry["overwrite"].is_object()) {
          // A copy: the entry grows below, which moves its members.
          const Json overwrite = entry["overwrite"];
          const Json standard = overwrite.value("standardOverwrite", Json());
          if (standard.is_object()) {
            for (const Json& added : listAt(standard, "addedRules")) {
              out.rules.push_back(convertRule(added, idMap));
              out.links.push_back({id, out.rules.back().id, RuleScene::added, std::nullopt});
            }
            for (const Json& disabled : listAt(standard, "disabledRuleIds")) {
              if (auto ruleId = idMap.find(disabled)) {
                out.links.push_back({id, *ruleId, RuleScene::disabled, std::nullopt});
              }
            }
          }
          const Json script = overwrite.value("scriptOverwrite", Json());
          if (script.is_object()) {
            auto scriptId = idMap.find(script.value("scriptId", Json()));
            entry["scriptId"] = scriptId ? Json(*scriptId) : Json(nullptr);
          }
          entry["overwriteType"] = overwrite.value("type", Json(nullptr));
        }
        copyProfileFile(
            joinPath(joinPath(oldHome, kProfilesDirName), oldId + ".yaml"),
            joinPath(joinPath(newHome, kProfilesDirName), std::to_string(id) + ".yaml"));
        out.profiles.push_back(fromJson<Profile>(entry));
      }
    }
  } catch (const MigrationError&) {
    throw;
  } catch (const std::exception& e) {
    throw MigrationError(std::string("the old settings cannot be converted: ") + e.what());
  }
  auto current = idMap.find(d.value("currentProfileId", Json()));
  d["currentProfileId"] = current ? Json(*current) : Json(nullptr);
  out.configMap = std::move(d);
  return out;
}

void renameVersion0Keys(Json& d) {
  if (d.contains("accessControl") && d["accessControl"].is_object()) {
    d["accessControl"]["enable"] = d.value("isAccessControl", Json(nullptr));
    if (d.contains("vpnProps") && d["vpnProps"].is_object()) {
      d["vpnProps"]["accessControl"] = d["accessControl"];
    }
  }
  if (d.contains("vpnProps") && d["vpnProps"].is_object()) {
    d["vpnProps"]["accessControlProps"] = d["vpnProps"].value("accessControl", Json(nullptr));
  }
  d["davProps"] = d.value("dav", Json(nullptr));
  Json appSetting =
      d.contains("appSetting") && d["appSetting"].is_object() ? d["appSetting"] : Json::object();
  appSetting["restoreStrategy"] = appSetting.value("recoveryStrategy", Json(nullptr));
  d["appSettingProps"] = appSetting;
  d["proxiesStyleProps"] = d.value("proxiesStyle", Json(nullptr));
}

StoredConfig migrateStoredConfig(Preferences& prefs, AppDatabase& db, IdGenerator& ids,
                                 const std::string& home, const std::string& nowText) {
  StoredConfig out;
  if (!prefs.available()) return out;
  const std::optional<std::string> text = prefs.getString(kConfigKey);
  std::optional<Json> document;
  if (text) document = parseJson(*text);
  int version = static_cast<int>(prefs.getInt(kVersionKey).value_or(0));

  if (version != 0) {
    try {
      if (text && !document) throw std::runtime_error("the stored text is not JSON");
      out.config = Config::load(document ? &*document : nullptr);
      if (version != kStoredFormatVersion) {
        saveConfig(prefs, out.config);
        prefs.setInt(kVersionKey, kStoredFormatVersion);
      }
      return out;
    } catch (const std::exception& e) {
      const bool looksOld = document && document->is_object() &&
                            document->contains("proxiesStyle") &&
                            !(*document)["proxiesStyle"].is_null();
      if (!looksOld) {
        // Unreadable settings are set aside, not thrown away; the rest of the store stays.
        logApp(std::string("stored settings cannot be read: ") + e.what(), AppLogLevel::error);
        out.keptAside = keep(home, "config.broken-" + nowText + ".json", text.value_or(""));
        if (out.keptAside) {
          prefs.remove(kConfigKey);
          prefs.remove(kVersionKey);
        }
        out.config = Config{};
        return out;
      }
      version = 0;
    }
  }

  bool oldEngineTaken = false;
  if (document && document->is_object()) {
    out.keptAside = keep(home, "config.v0-" + nowText + ".json", *text);
    if (!out.keptAside) {
      // Without a copy the old document must not be overwritten: this run uses defaults.
      return out;
    }
    if (auto old = prefs.getString(kOldEngineConfigKey)) {
      if (auto overrides = parseJson(*old); overrides && overrides->is_object()) {
        (*document)["patchKorvexConfig"] = *overrides;
        oldEngineTaken = true;
      }
    }
    renameVersion0Keys(*document);
    MigrationData data = migrateStoredConfigJson(std::move(*document), home, home, ids);
    try {
      out.config = Config::load(&data.configMap);
    } catch (const std::exception& e) {
      logApp(std::string("old stored settings cannot be read: ") + e.what(), AppLogLevel::error);
      out.config = Config{};
      auto current = data.configMap.value("currentProfileId", Json());
      if (current.is_number_integer()) out.config.currentProfileId = current.get<Int>();
    }
    if (!data.profiles.empty() || !data.scripts.empty() || !data.rules.empty() ||
        !data.links.empty()) {
      auto written = db.runBatchSync([&](Batch& batch) {
        writeMigrationBatch(batch, data.profiles, data.scripts, data.rules, data.links);
      });
      if (!written) {
        throw MigrationError("the old profiles, scripts and rules cannot be stored: " +
                             written.error().message);
      }
    }
  }
  saveConfig(prefs, out.config);
  prefs.setInt(kVersionKey, kStoredFormatVersion);
  // The old overrides go only once they live in the saved document: a conversion that failed
  // before this point reads them again at the next start.
  if (oldEngineTaken) prefs.remove(kOldEngineConfigKey);
  return out;
}

}  // namespace tessik::app::shell
