// The preferences file and the settings document in it, with the credential store.
#include "model/settings_store.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "model/app_log.h"
#include "model/credential_store.h"
#include "model/preferences.h"
#include "model/qt_post.h"
#include "testing/test_util.h"

namespace tessik::app {
namespace {

using testing::readFileText;
using testing::TempDir;

// Captures the app's log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    previous_ =
        setAppLogSink([this](AppLogLevel, std::string_view text) { lines.emplace_back(text); });
  }
  ~LogCapture() { setAppLogSink(std::move(previous_)); }
  std::vector<std::string> lines;

 private:
  AppLogSink previous_;
};

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Preferences, ValuesSurviveAReopen) {
  TempDir dir;
  const auto path = dir.file("preferences.json");
  {
    Preferences prefs(path);
    EXPECT_TRUE(prefs.available());
    EXPECT_FALSE(prefs.getString("config"));
    prefs.setString("config", "{}");
    prefs.setBool("flag", true);
    prefs.setInt("version", 1);
    prefs.setString("gone", "x");
    prefs.remove("gone");
    EXPECT_TRUE(prefs.flush());
  }
  Preferences again(path);
  EXPECT_EQ(again.getString("config"), "{}");
  EXPECT_EQ(again.getBool("flag"), true);
  EXPECT_EQ(again.getInt("version"), 1);
  EXPECT_FALSE(again.getString("gone"));
  EXPECT_FALSE(again.getString("flag"));  // a value of another kind is no text
  EXPECT_EQ(readFileText(path), R"({"config":"{}","flag":true,"version":1})");
  again.clear();
  EXPECT_TRUE(again.flush());
  EXPECT_EQ(readFileText(path), "{}");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Preferences, UnreadableFileIsMovedAsideNotDeleted) {
  TempDir dir;
  const auto path = dir.file("preferences.json");
  for (const std::string& broken : {std::string("{\"config\": \"{\""), std::string("[1,2]")}) {
    writeText(path, broken);
    LogCapture log;
    Preferences prefs(path);
    EXPECT_TRUE(prefs.available());
    ASSERT_TRUE(prefs.movedAside());
    EXPECT_EQ(readFileText(*prefs.movedAside()), broken);
    EXPECT_FALSE(prefs.getString("config"));
    EXPECT_EQ(log.lines.size(), 1u);
    std::filesystem::remove(*prefs.movedAside());
  }
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  std::expected<Config, std::string> load(Preferences& prefs) {
    std::optional<std::expected<Config, std::string>> result;
    loadSettings(prefs, credentials, [&](auto r) { result = std::move(r); });
    EXPECT_TRUE(testing::waitFor([&] { return result.has_value(); }));
    return *result;
  }

  TempDir dir;
  MemoryCredentialStore credentials;
};

TEST_F(SettingsStoreTest, OldPasswordMovesToTheCredentialStoreAtLoad) {
  Preferences prefs(dir.file("p.json"));
  prefs.setString(kConfigKey,
                  R"({"davProps":{"uri":"https://d.test/","user":"u","password":"pw-1"}})");
  auto config = load(prefs);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->davProps->password, "pw-1");
  EXPECT_EQ(credentials.entries().at(webdavPasswordEntry), "pw-1");
  // Rewritten at once, without the password.
  ASSERT_TRUE(prefs.flush());
  const std::string file = readFileText(prefs.path());
  EXPECT_EQ(file.find("pw-1"), std::string::npos);
  EXPECT_NE(file.find("https://d.test/"), std::string::npos);
  // The next start takes it from the credential store.
  auto again = load(prefs);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->davProps->password, "pw-1");
}

TEST_F(SettingsStoreTest, WithoutACredentialStoreThePasswordLivesForThisRunOnly) {
  credentials.setAvailable(false);
  Preferences prefs(dir.file("p.json"));
  prefs.setString(kConfigKey,
                  R"({"davProps":{"uri":"https://d.test/","user":"u","password":"pw-2"}})");
  LogCapture log;
  auto config = load(prefs);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->davProps->password, "pw-2");
  ASSERT_TRUE(prefs.flush());
  EXPECT_EQ(readFileText(prefs.path()).find("pw-2"), std::string::npos);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].find("pw-2"), std::string::npos);
  EXPECT_NE(log.lines[0].find("this run only"), std::string::npos);
}

TEST_F(SettingsStoreTest, DocumentsThatAreNotJsonGiveTheDefaultsAndBadOnesTheirError) {
  Preferences prefs(dir.file("p.json"));
  prefs.setString(kConfigKey, "not json");
  auto config = load(prefs);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, Config{});
  prefs.setString(kConfigKey, R"({"appSettingProps":{"restoreStrategy":"merge"}})");
  auto bad = load(prefs);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("appSettingProps.restoreStrategy"), std::string::npos);

  // Saved and read back.
  Config c;
  c.currentProfileId = 9007199254740993;
  c.davProps = DAVProps{"https://d.test/", "u", "secret", "b.zip"};
  bool saved = false;
  saveConfig(prefs, c, [&](bool ok) { saved = ok; });
  ASSERT_TRUE(prefs.flush());
  EXPECT_TRUE(saved);
  EXPECT_EQ(readFileText(prefs.path()).find("secret"), std::string::npos);
  credentials.write(webdavPasswordEntry, "secret", [](auto) {});
  auto back = load(prefs);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(SystemCredentialStore, WithoutASessionBusItFailsCleanly) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    GTEST_SKIP() << "a desktop session is present; the real keyring is left alone";
  }
  auto store = makeSystemCredentialStore("tessik-test");
  std::optional<CredentialStore::ReadResult> result;
  store->read("entry", [&](auto r) { result = std::move(r); });
  ASSERT_TRUE(testing::waitFor([&] { return result.has_value(); }, 60000));
  EXPECT_FALSE(result->has_value());
}

}  // namespace
}  // namespace tessik::app
