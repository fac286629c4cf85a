#include "shell/stored_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/app_paths.h"
#include "model/app_database.h"
#include "model/id_generator.h"
#include "model/json.h"
#include "model/preferences.h"
#include "model/qt_post.h"
#include "model/settings_store.h"
#include "testing/test_util.h"

namespace tessik::app::shell {
namespace {

using testing::readFileText;
using testing::sqliteShell;
using testing::TempDir;

// Ids from a clock that stands still: the sequence within one millisecond numbers them.
IdGenerator fixedIds() {
  return IdGenerator([] { return IdGenerator::kEpochMillis + 1000; });
}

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
    AppDatabase db(home.file("database.sqlite"), eventLoopPost());
    IdGenerator ids = fixedIds();
    const auto out = migrateStoredConfig(prefs, db, ids, home.path(), "T");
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

// The old document of the fixture, with its profile files, in a fresh home directory.
struct Version0Home {
  TempDir home;
  std::string document = readFileText(std::string(TESSIK_APP_DIR) +
                                      "/shell/testdata/settings_v0/preferences_config.json");
  Version0Home() {
    std::filesystem::copy(std::string(TESSIK_APP_DIR) + "/shell/testdata/settings_v0/profiles",
                          home.file("profiles"));
  }
};

TEST(StoredConfig, Version0MovesScriptsRulesAndProfilesIntoTheDatabase) {
  Version0Home v0;
  const TempDir& home = v0.home;
  Preferences prefs(home.file("preferences.json"));
  prefs.setString(kConfigKey, v0.document);
  prefs.setString(kOldEngineConfigKey, R"({"mixed-port":7003})");
  AppDatabase db(home.file("database.sqlite"), eventLoopPost());
  IdGenerator ids = fixedIds();
  const auto out = migrateStoredConfig(prefs, db, ids, home.path(), "T");
  db.close();

  // Numbered in document order: script s1 (its id shared with rule s1), rule r2, profiles p1
  // and p2; s2 has no content and the profile without an id is skipped.
  const std::int64_t base = (std::int64_t{1000} << 22) | 4096;
  const std::string s1 = std::to_string(base), p1 = std::to_string(base + 1),
                    r2 = std::to_string(base + 2), p2 = std::to_string(base + 3);
  EXPECT_EQ(sqliteShell(home.file("database.sqlite"), "SELECT id, label FROM scripts"),
            s1 + "|Tidy\n");
  EXPECT_EQ(sqliteShell(home.file("database.sqlite"), "SELECT id, value FROM rules ORDER BY id"),
            s1 + "|DOMAIN,shared.example,DIRECT\n" + r2 + "|DOMAIN-SUFFIX,added.example,REJECT\n");
  // The shared old id is a global rule and a rule disabled for p1; "ghost" links nothing.
  EXPECT_EQ(sqliteShell(home.file("database.sqlite"),
                        "SELECT id, ifnull(profile_id, '-'), rule_id, ifnull(scene, '-') FROM "
                        "profile_rule_mapping ORDER BY id"),
            s1 + "|-|" + s1 + "|-\n" + p1 + "_" + s1 + "_disabled|" + p1 + "|" + s1 +
                "|disabled\n" + p1 + "_" + r2 + "_added|" + p1 + "|" + r2 + "|added\n");
  // A script reference resolves only to a converted script.
  EXPECT_EQ(sqliteShell(home.file("database.sqlite"),
                        "SELECT id, label, overwrite_type, ifnull(script_id, '-') FROM profiles "
                        "ORDER BY id"),
            p1 + "|Home|script|" + s1 + "\n" + p2 + "|File gone|standard|-\n");

  EXPECT_EQ(readFileText(home.file("scripts/" + s1 + ".js")),
            "function main(config) { return config; }");
  EXPECT_EQ(readFileText(home.file("profiles/" + p1 + ".yaml")),
            readFileText(home.file("profiles/p1.yaml")))
      << "copied, the old file stays";
  EXPECT_FALSE(std::filesystem::exists(home.file("profiles/" + p2 + ".yaml")))
      << "a missing old file gives no new one";

  EXPECT_EQ(out.config.currentProfileId, std::stoll(p1));
  EXPECT_EQ(out.config.patchKorvexConfig.mixedPort, 7003);
  EXPECT_TRUE(out.config.appSettingProps.autoRun);
  EXPECT_EQ(prefs.getInt(kVersionKey), 1);
  EXPECT_FALSE(prefs.getString(kOldEngineConfigKey).has_value());
  const auto saved = parseJson(prefs.getString(kConfigKey).value_or("null"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(Config::load(&*saved).currentProfileId, std::stoll(p1));
}

TEST(StoredConfig, Version0ThatCannotBeConvertedChangesNothing) {
  // A rule without a text id stops the conversion: the next start finds everything as it was.
  Version0Home v0;
  const TempDir& home = v0.home;
  Json document = *parseJson(v0.document);
  document["profiles"][0]["overwrite"]["standardOverwrite"]["addedRules"][0]["id"] = 7;
  Preferences prefs(home.file("preferences.json"));
  prefs.setString(kConfigKey, document.dump());
  prefs.setString(kOldEngineConfigKey, R"({"mixed-port":7003})");
  AppDatabase db(home.file("database.sqlite"), eventLoopPost());
  IdGenerator ids = fixedIds();
  EXPECT_THROW(migrateStoredConfig(prefs, db, ids, home.path(), "T"), MigrationError);
  db.close();
  EXPECT_EQ(prefs.getString(kConfigKey), document.dump());
  EXPECT_FALSE(prefs.getInt(kVersionKey).has_value());
  EXPECT_EQ(prefs.getString(kOldEngineConfigKey), R"({"mixed-port":7003})");
  EXPECT_FALSE(std::filesystem::exists(home.file("database.sqlite"))) << "no row was written";
}

}  // namespace
}  // namespace tessik::app::shell
