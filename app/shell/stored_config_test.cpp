#include "shell/stored_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "model/json.h"
#include "model/preferences.h"
#include "model/settings_store.h"
#include "testing/test_util.h"

namespace tessik::app::shell {
namespace {

using testing::readFileText;
using testing::TempDir;

struct Stored {
  std::optional<std::string> config;
  std::optional<std::int64_t> version;
  std::optional<std::string> oldEngine;
};

TEST(StoredConfig, VersionsAndWhatIsKept) {
  const std::string v1 =
      R"({"networkProps":{"systemProxy":false},"patchKorvexConfig":{"mixed-port":7001}})";
  const std::string v0 =
      R"({"appSetting":{"autoRun":true,"recoveryStrategy":"compatible"},"proxiesStyle":{},"dav":null})";
  const struct {
    const char* what;
    Stored stored;
    std::int64_t port;  // the mixed port of the loaded settings
    bool autoRun;
    bool systemProxy;
    const char* keptAs;  // prefix of the kept file, or ""
    bool versionAfter;   // "version" present (as 1) afterwards
  } cases[] = {
      {"nothing stored", {}, 7892, false, true, "", true},
      {"version 1", {v1, 1, std::nullopt}, 7001, false, false, "", true},
      {"an unknown later version is loaded and marked 1",
       {v1, 7, std::nullopt},
       7001,
       false,
       false,
       "",
       true},
      {"version 1 that cannot be read",
       {R"({"networkProps":"x"})", 1, std::nullopt},
       7892,
       false,
       true,
       "config.broken-",
       false},
      {"version 1 text that is no JSON",
       {"{", 1, std::nullopt},
       7892,
       false,
       true,
       "config.broken-",
       false},
      {"version 0 with old engine overrides",
       {v0, std::nullopt, R"({"mixed-port":7002})"},
       7002,
       true,
       true,
       "config.v0-",
       true},
      {"unreadable but old: converted as version 0",
       {R"({"appSetting":{"autoRun":true},"proxiesStyle":{},"networkProps":"x"})", 1, std::nullopt},
       7892,
       false,
       true,
       "config.v0-",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    Preferences prefs(home.file("preferences.json"));
    if (c.stored.config) prefs.setString(kConfigKey, *c.stored.config);
    if (c.stored.version) prefs.setInt(kVersionKey, *c.stored.version);
    if (c.stored.oldEngine) prefs.setString(kOldEngineConfigKey, *c.stored.oldEngine);
    prefs.setString("landing_proxy", "kept");
    const auto out = migrateStoredConfig(prefs, home.path(), "T");
    EXPECT_EQ(out.config.patchKorvexConfig.mixedPort, c.port);
    EXPECT_EQ(out.config.appSettingProps.autoRun, c.autoRun);
    EXPECT_EQ(out.config.networkProps.systemProxy, c.systemProxy);
    EXPECT_EQ(prefs.getString("landing_proxy"), "kept");
    EXPECT_FALSE(prefs.getString(kOldEngineConfigKey).has_value() && c.stored.oldEngine);
    if (*c.keptAs) {
      ASSERT_TRUE(out.keptAside.has_value());
      EXPECT_EQ(*out.keptAside, home.file(std::string(c.keptAs) + "T.json"));
      EXPECT_EQ(readFileText(*out.keptAside), *c.stored.config) << "kept byte for byte";
    } else {
      EXPECT_FALSE(out.keptAside.has_value());
    }
    EXPECT_EQ(prefs.getInt(kVersionKey).has_value(), c.versionAfter);
    if (c.versionAfter) {
      EXPECT_EQ(*prefs.getInt(kVersionKey), 1);
      // What was saved reads back as what was loaded.
      const auto saved = parseJson(prefs.getString(kConfigKey).value_or("null"));
      ASSERT_TRUE(saved.has_value());
      EXPECT_EQ(Config::load(&*saved).patchKorvexConfig.mixedPort, c.port);
    } else {
      EXPECT_FALSE(prefs.getString(kConfigKey).has_value());
    }
    ASSERT_TRUE(prefs.flush());
  }
}

}  // namespace
}  // namespace tessik::app::shell
