// The app database, checked against Debian's sqlite3 shell reading the same file.
#include "model/app_database.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <filesystem>

#include "model/qt_post.h"
#include "testing/test_util.h"

namespace tessik::app {
namespace {

using testing::sqliteShell;
using testing::TempDir;

class AppDatabaseTest : public ::testing::Test {
 protected:
  std::string path() const { return dir.file("database.sqlite"); }
  AppDatabase& open() {
    db = std::make_unique<AppDatabase>(path(), eventLoopPost());
    return *db;
  }
  template <class F>
  void sync(F&& f) {
    auto r = db->runSync<void>(std::forward<F>(f));
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  void batch(std::function<void(Batch&)> body) {
    auto r = db->runBatchSync(std::move(body));
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  TempDir dir;
  std::unique_ptr<AppDatabase> db;
};

Profile makeProfile(Int id, std::string label) {
  Profile p;
  p.id = id;
  p.label = std::move(label);
  p.autoUpdateDuration = std::chrono::hours(1);
  return p;
}

TEST_F(AppDatabaseTest, FreshFileHasTheSchemaAndReopeningChangesNothing) {
  open();
  sync([](DbSession& db) { selectAllProfiles(db); });
  db->close();
  const std::string schema =
      sqliteShell(path(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  const std::string expected =
      "table|profiles|CREATE TABLE \"profiles\" (\"id\" INTEGER NOT NULL, \"label\" TEXT NOT "
      "NULL, \"current_group_name\" TEXT NULL, \"url\" TEXT NOT NULL, \"last_update_date\" "
      "INTEGER NULL, \"overwrite_type\" TEXT NOT NULL, \"script_id\" INTEGER NULL, "
      "\"auto_update_duration_millis\" INTEGER NOT NULL, \"subscription_info\" TEXT NULL, "
      "\"auto_update\" INTEGER NOT NULL CHECK (\"auto_update\" IN (0, 1)), \"selected_map\" TEXT "
      "NOT NULL, \"unfold_set\" TEXT NOT NULL, \"order\" INTEGER NULL, PRIMARY KEY (\"id\"))\n"
      "table|scripts|CREATE TABLE \"scripts\" (\"id\" INTEGER NOT NULL, \"label\" TEXT NOT NULL, "
      "\"last_update_time\" INTEGER NOT NULL, PRIMARY KEY (\"id\"))\n"
      "table|rules|CREATE TABLE \"rules\" (\"id\" INTEGER NOT NULL, \"value\" TEXT NOT NULL, "
      "PRIMARY KEY (\"id\"))\n"
      "table|profile_rule_mapping|CREATE TABLE \"profile_rule_mapping\" (\"id\" TEXT NOT NULL, "
      "\"profile_id\" INTEGER NULL REFERENCES profiles (id) ON DELETE CASCADE, \"rule_id\" "
      "INTEGER NOT NULL REFERENCES rules (id) ON DELETE CASCADE, \"scene\" TEXT NULL, \"order\" "
      "TEXT NULL, PRIMARY KEY (\"id\"))\n"
      "index|sqlite_autoindex_profile_rule_mapping_1|\n"
      "index|idx_profile_scene_order|CREATE INDEX idx_profile_scene_order ON "
      "profile_rule_mapping (profile_id, scene, \"order\")\n";
  EXPECT_EQ(schema, expected);
  EXPECT_EQ(sqliteShell(path(), "PRAGMA user_version"), "1\n");
  EXPECT_EQ(sqliteShell(path(), "PRAGMA journal_mode"), "wal\n");

  open();
  sync([](DbSession& db) { selectAllProfiles(db); });
  db->close();
  EXPECT_EQ(sqliteShell(path(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"),
            expected);
  EXPECT_EQ(sqliteShell(path(), "PRAGMA user_version"), "1\n");
}

TEST_F(AppDatabaseTest, AnotherSchemaVersionIsRefusedUntouched) {
  sqliteShell(path(),
              "CREATE TABLE kept (x); INSERT INTO kept VALUES (1); "
              "PRAGMA user_version = 7;");
  const std::string before = testing::sha256OfFile(path());
  open();
  auto r = db->runSync<std::vector<Profile>>(selectAllProfiles);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("no migration strategy"), std::string::npos)
      << r.error().message;
  db->close();
  EXPECT_EQ(testing::sha256OfFile(path()), before);
  EXPECT_EQ(sqliteShell(path(), "PRAGMA journal_mode"), "delete\n");
  EXPECT_EQ(sqliteShell(path(), "SELECT name FROM sqlite_master"), "kept\n");
}

TEST_F(AppDatabaseTest, NotADatabaseIsAnErrorNotACrash) {
  {
    std::FILE* f = std::fopen(path().c_str(), "wb");
    std::fputs("this is not a database file, just text that is long enough", f);
    std::fclose(f);
  }
  open();
  auto r = db->runSync<std::vector<Profile>>(selectAllProfiles);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(AppDatabaseTest, ProfileWithEveryFieldRoundTrips) {
  open();
  Profile p = makeProfile(9007199254740993, "Work");
  p.currentGroupName = "Auto";
  p.url = "https://sub.example.test/?t=1";
  DateTime::Parts noon{2024, 5, 1, 12, 0, 0, 750000};
  p.lastUpdateDate = DateTime::fromParts(noon, false);
  p.autoUpdateDuration = std::chrono::milliseconds(86'400'000) + std::chrono::microseconds(999);
  p.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
  p.autoUpdate = false;
  p.selectedMap = {{"Pick", "HK 01"}, {"GLOBAL", "Auto"}};
  p.unfoldSet = {"Pick"};
  p.overwriteType = OverwriteType::script;
  p.scriptId = 9007199254740995;
  p.order = 4;
  sync([&](DbSession& db) { upsertRow(db, profileToRow(p)); });
  auto read = db->runSync<std::vector<Profile>>(selectAllProfiles);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1u);
  Profile expected = p;
  noon.microsecond = 0;
  expected.lastUpdateDate = DateTime::fromParts(noon, false);  // 12:00:00.750 -> 12:00:00
  expected.autoUpdateDuration = std::chrono::milliseconds(86'400'000);
  EXPECT_EQ(read->front(), expected);
  db->close();
  EXPECT_EQ(sqliteShell(path(),
                        "SELECT id, selected_map, unfold_set, subscription_info, "
                        "overwrite_type, auto_update FROM profiles"),
            "9007199254740993|{\"Pick\":\"HK 01\",\"GLOBAL\":\"Auto\"}|[\"Pick\"]|"
            "{\"upload\":1,\"download\":2,\"total\":3,\"expire\":4}|script|0\n");

  // Empty collections are stored as {} and [], no usage as NULL.
  open();
  sync([&](DbSession& db) { upsertRow(db, profileToRow(makeProfile(1, "bare"))); });
  db->close();
  EXPECT_EQ(sqliteShell(path(),
                        "SELECT selected_map, unfold_set, subscription_info IS NULL "
                        "FROM profiles WHERE id = 1"),
            "{}|[]|1\n");
}

// Rules of two profiles P (1) and Q (2) covering every kind of link.
void writeRuleFixture(Batch& b) {
  b.upsert(profileToRow(makeProfile(1, "P")));
  b.upsert(profileToRow(makeProfile(2, "Q")));
  for (Int id = 10; id <= 19; ++id) b.upsert(ruleToRow(Rule{id, "RULE-" + std::to_string(id), {}}));
  auto link = [&](std::optional<Int> profile, Int rule, std::optional<RuleScene> scene,
                  std::optional<std::string> order) {
    b.upsert(profileRuleLinkToRow(ProfileRuleLink{profile, rule, scene, order}));
  };
  link({}, 10, {}, "b");  // global, disabled for P
  link(1, 10, RuleScene::disabled, {});
  link({}, 11, {}, "a");  // global and added to P
  link(1, 11, RuleScene::added, "z");
  link(2, 12, RuleScene::added, "m");    // added to Q only
  link(1, 13, RuleScene::custom, "x");   // custom: plays no part
  link(1, 14, RuleScene::disabled, {});  // only disabled
  link({}, 16, {}, {});                  // global without order
  link(1, 17, RuleScene::added, {});     // added without order
  link({}, 18, {}, "c");
  link({}, 19, {}, {});  // global without order, larger key
}

std::string rulesText(const std::vector<Rule>& rules) {
  std::string out;
  for (const auto& r : rules)
    out += std::to_string(r.id) + "|" + r.value + "|" + r.order.value_or("") + "\n";
  return out;
}

TEST_F(AppDatabaseTest, QueriesMatchTheShellRowForRow) {
  open();
  batch(writeRuleFixture);
  sync([](DbSession& db) {
    Profile late = makeProfile(3, "no order, id 3");
    Profile early = makeProfile(0, "no order, id 0");
    upsertRow(db, profileToRow(late));
    upsertRow(db, profileToRow(early));
    upsertRow(db, profileToRow(makeProfile(4, "order 0"), 0));
  });
  auto p = db->runSync<std::vector<Rule>>([](DbSession& db) { return rulesOfProfile(db, 1); });
  auto q = db->runSync<std::vector<Rule>>([](DbSession& db) { return rulesOfProfile(db, 2); });
  auto global = db->runSync<std::vector<Rule>>(selectGlobalRules);
  auto profiles = db->runSync<std::vector<Profile>>(selectAllProfiles);
  db->close();
  ASSERT_TRUE(p && q && global && profiles);

  const std::string sql =
      "SELECT rules.id, rules.value, profile_rule_mapping.\"order\" FROM rules INNER JOIN "
      "profile_rule_mapping ON profile_rule_mapping.rule_id = rules.id WHERE "
      "(profile_rule_mapping.profile_id IS NULL OR (profile_rule_mapping.profile_id = P AND "
      "profile_rule_mapping.scene IS NOT NULL AND profile_rule_mapping.scene = 'added')) AND "
      "profile_rule_mapping.rule_id NOT IN (SELECT rule_id FROM profile_rule_mapping WHERE "
      "profile_id = P AND scene IS NOT NULL AND scene = 'disabled') ORDER BY CASE "
      "(profile_rule_mapping.profile_id IS NULL) WHEN 1 THEN 1 ELSE 0 END DESC, "
      "profile_rule_mapping.\"order\" DESC";
  auto forProfile = [&](const char* id) {
    std::string s = sql;
    for (auto pos = s.find(" P "); pos != std::string::npos; pos = s.find(" P "))
      s.replace(pos, 3, std::string(" ") + id + " ");
    return sqliteShell(path(), s);
  };
  EXPECT_EQ(rulesText(*p), forProfile("1"));
  EXPECT_EQ(rulesText(*q), forProfile("2"));
  // The cases themselves: global first (disabled 10 left out), then the added ones; the two
  // global links without order tie, and keep the order the statement gives them.
  const std::string pText = rulesText(*p);
  EXPECT_EQ(pText.substr(0, 26), "18|RULE-18|c\n11|RULE-11|a\n");
  EXPECT_NE(pText.find("|\n11|RULE-11|z\n17|RULE-17|\n"), std::string::npos);
  EXPECT_NE(pText.find("16|RULE-16|\n"), std::string::npos);
  EXPECT_NE(pText.find("19|RULE-19|\n"), std::string::npos);
  EXPECT_EQ(pText.find("RULE-10"), std::string::npos);
  EXPECT_NE(rulesText(*q).find("10|RULE-10|b"), std::string::npos);

  EXPECT_EQ(rulesText(*global),
            sqliteShell(path(),
                        "SELECT rules.id, rules.value, profile_rule_mapping.\"order\" "
                        "FROM rules INNER JOIN profile_rule_mapping ON "
                        "profile_rule_mapping.rule_id = rules.id WHERE "
                        "profile_rule_mapping.profile_id IS NULL ORDER BY "
                        "profile_rule_mapping.\"order\" DESC, profile_rule_mapping.id "
                        "DESC"));
  EXPECT_EQ(rulesText(*global),
            "18|RULE-18|c\n10|RULE-10|b\n11|RULE-11|a\n19|RULE-19|\n16|RULE-16|\n");

  std::string ids;
  for (const auto& pr : *profiles) ids += std::to_string(pr.id) + "\n";
  EXPECT_EQ(ids, sqliteShell(path(),
                             "SELECT id FROM profiles ORDER BY \"order\" ASC NULLS LAST, "
                             "id ASC"));
  EXPECT_EQ(ids, "4\n0\n1\n2\n3\n");
}

TEST_F(AppDatabaseTest, WritesKeepTheTableAsGiven) {
  open();
  const Profile p1 = makeProfile(1, "P1"), p2 = makeProfile(2, "P2"), p3 = makeProfile(3, "P3");
  batch([&](Batch& b) { putProfilesBatch(b, {p1, p2, p3}); });
  EXPECT_EQ(sqliteShell(path(), "SELECT id, \"order\" FROM profiles ORDER BY id"),
            "1|0\n2|1\n3|2\n");
  // A link of P1 goes with P1; links written twice are one row.
  batch([](Batch& b) {
    b.upsert(ruleToRow(Rule{9, "MATCH,DIRECT", {}}));
    b.upsert(profileRuleLinkToRow(ProfileRuleLink{1, 9, RuleScene::added, {}}));
    b.upsert(profileRuleLinkToRow(ProfileRuleLink{1, 9, RuleScene::added, "k"}));
    b.upsert(profileRuleLinkToRow(ProfileRuleLink{3, 9, RuleScene::added, {}}));
    b.upsert(profileRuleLinkToRow(ProfileRuleLink{{}, 9, {}, {}}));
  });
  EXPECT_EQ(sqliteShell(path(), "SELECT id, \"order\" FROM profile_rule_mapping ORDER BY id"),
            "1_9_added|k\n3_9_added|\n9|\n");
  batch([&](Batch& b) { putProfilesBatch(b, {p3, p1}); });
  EXPECT_EQ(sqliteShell(path(), "SELECT id, \"order\" FROM profiles ORDER BY id"), "1|1\n3|0\n");
  // An upsert keeps the row, so the links that hang on it stay.
  EXPECT_EQ(sqliteShell(path(), "SELECT count(*) FROM profile_rule_mapping"), "3\n");
  sync([](DbSession& db) { deleteProfile(db, 1); });
  EXPECT_EQ(sqliteShell(path(), "SELECT id FROM profile_rule_mapping ORDER BY id"),
            "3_9_added\n9\n");
  batch([](Batch& b) { putProfilesBatch(b, {}); });
  EXPECT_EQ(sqliteShell(path(), "SELECT count(*) FROM profiles"), "0\n");
  EXPECT_EQ(sqliteShell(path(), "SELECT id FROM profile_rule_mapping"), "9\n");
}

TEST_F(AppDatabaseTest, RequiredColumnsAreCheckedBeforeSql) {
  open();
  ScriptsCompanion script;
  script.id = Int(5);
  script.lastUpdateTime = DateTime::now();
  auto r = db->runSync<void>([&](DbSession& db) { upsertRow(db, script); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "scripts.label: This value was required, but isn't present");
  // Columns with a converter are left to the constraints of the table.
  ProfilesCompanion profile = profileToRow(makeProfile(1, "x"));
  profile.selectedMap = {};
  r = db->runSync<void>([&](DbSession& db) { upsertRow(db, profile); });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("NOT NULL"), std::string::npos) << r.error().message;
  db->close();
  EXPECT_EQ(sqliteShell(path(), "SELECT count(*) FROM scripts"), "0\n");
}

TEST_F(AppDatabaseTest, MigrationBatchReplacesScriptsRulesAndLinks) {
  open();
  batch(writeRuleFixture);
  Script s{7, "S", DateTime::fromSeconds(1714552200)};
  batch([&](Batch& b) {
    writeMigrationBatch(b, {makeProfile(5, "M")}, {s}, {Rule{11, "R", {}}}, {});
  });
  db->close();
  EXPECT_EQ(sqliteShell(path(), "SELECT count(*) FROM profile_rule_mapping"), "0\n");
  EXPECT_EQ(sqliteShell(path(), "SELECT id FROM rules"), "11\n");
  EXPECT_EQ(sqliteShell(path(), "SELECT id, label, last_update_time FROM scripts"),
            "7|S|1714552200\n");
  EXPECT_EQ(sqliteShell(path(), "SELECT count(*) FROM profiles"), "3\n");
}

TEST_F(AppDatabaseTest, WatchedQueryEmitsOncePerCommittedBatchOnTheEventLoop) {
  open();
  std::vector<std::size_t> emissions;
  bool offLoop = false;
  auto watch = db->watchProfiles([&](DbResult<std::vector<Profile>> r) {
    offLoop = offLoop || QThread::currentThread() != QCoreApplication::instance()->thread();
    emissions.push_back(r ? r->size() : 999);
  });
  ASSERT_TRUE(testing::waitFor([&] { return emissions.size() == 1; }));
  int done = 0;
  db->runBatch(
      [](Batch& b) {
        putProfilesBatch(b, {makeProfile(1, "a"), makeProfile(2, "b")});
      },
      [&](DbResult<void> r) {
        EXPECT_TRUE(r.has_value());
        ++done;
      });
  ASSERT_TRUE(testing::waitFor([&] { return done == 1; }));
  // A failed batch (a script without label) is rolled back whole and emits nothing.
  bool failed = false;
  db->runBatch(
      [](Batch& b) {
        putProfilesBatch(b, {makeProfile(3, "c")});
        b.upsert(ScriptsCompanion{Int(1), {}, DateTime::now()});
      },
      [&](DbResult<void> r) {
        failed = !r.has_value();
        ++done;
      });
  ASSERT_TRUE(testing::waitFor([&] { return done == 2; }));
  EXPECT_TRUE(failed);
  // A write to another table does not concern the profiles.
  db->runBatch([](Batch& b) { b.upsert(ruleToRow(Rule{1, "x", {}})); }, [&](auto) { ++done; });
  ASSERT_TRUE(testing::waitFor([&] { return done == 3; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(emissions, (std::vector<std::size_t>{0, 2}));
  EXPECT_FALSE(offLoop);
  // Cancelled: no more deliveries.
  watch.cancel();
  db->runBatch([](Batch& b) { putProfilesBatch(b, {}); }, [&](auto) { ++done; });
  ASSERT_TRUE(testing::waitFor([&] { return done == 4; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(emissions.size(), 2u);
}

TEST(ProfileRuleLinkKey, Parts) {
  EXPECT_EQ(profileRuleLinkKey({5, 9, RuleScene::added, {}}), "5_9_added");
  EXPECT_EQ(profileRuleLinkKey({{}, 9, {}, {}}), "9");
  EXPECT_EQ(profileRuleLinkKey({{}, 42, RuleScene::added, {}}), "42_added");
  std::vector<Rule> rules{{1, "a", {}}, {2, "b", {}}};
  EXPECT_EQ(upsertRuleInList(rules, {2, "B", {}})[1].value, "B");
  EXPECT_EQ(upsertRuleInList(rules, {3, "c", {}}).front().id, 3);
}

}  // namespace
}  // namespace tessik::app
