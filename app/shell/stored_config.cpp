#include "shell/stored_config.h"

#include <stdexcept>

#include "core/config_file.h"
#include "model/app_log.h"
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

}  // namespace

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

StoredConfig migrateStoredConfig(Preferences& prefs, const std::string& home,
                                 const std::string& nowText) {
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

  if (document && document->is_object()) {
    out.keptAside = keep(home, "config.v0-" + nowText + ".json", *text);
    if (!out.keptAside) {
      // Without a copy the old document must not be overwritten: this run uses defaults.
      return out;
    }
    if (auto old = prefs.getString(kOldEngineConfigKey)) {
      if (auto overrides = parseJson(*old); overrides && overrides->is_object()) {
        (*document)["patchKorvexConfig"] = *overrides;
        prefs.remove(kOldEngineConfigKey);
      }
    }
    renameVersion0Keys(*document);
    try {
      out.config = Config::load(&*document);
    } catch (const std::exception& e) {
      logApp(std::string("old stored settings cannot be read: ") + e.what(), AppLogLevel::error);
      out.config = Config{};
    }
  }
  saveConfig(prefs, out.config);
  prefs.setInt(kVersionKey, kStoredFormatVersion);
  return out;
}

}  // namespace tessik::app::shell
