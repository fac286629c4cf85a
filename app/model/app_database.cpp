#include "model/app_database.h"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include "model/app_log.h"
#include "model/flat_json.h"

namespace tessik::app {
namespace {

// ---- tables --------------------------------------------------------------------------------

struct ColumnDef {
  std::string_view name;
  std::string_view sqlType;
  bool nullable;
  bool insertRequired;  // an insert must give it
  bool converted;       // enumerations, maps, sets, usage: left to the SQL constraints
  std::string_view constraint;
};

struct TableDef {
  std::string_view name;
  std::span<const ColumnDef> columns;
};

constexpr ColumnDef kProfileColumns[] = {
    {"id", "INTEGER", false, false, false, {}},
    {"label", "TEXT", false, true, false, {}},
    {"current_group_name", "TEXT", true, false, false, {}},
    {"url", "TEXT", false, true, false, {}},
    {"last_update_date", "INTEGER", true, false, false, {}},
    {"overwrite_type", "TEXT", false, true, true, {}},
    {"script_id", "INTEGER", true, false, false, {}},
    {"auto_update_duration_millis", "INTEGER", false, true, false, {}},
    {"subscription_info", "TEXT", true, false, true, {}},
    {"auto_update", "INTEGER", false, true, false, "CHECK (\"auto_update\" IN (0, 1))"},
    {"selected_map", "TEXT", false, true, true, {}},
    {"unfold_set", "TEXT", false, true, true, {}},
    {"order", "INTEGER", true, false, false, {}},
};
constexpr ColumnDef kScriptColumns[] = {
    {"id", "INTEGER", false, false, false, {}},
    {"label", "TEXT", false, true, false, {}},
    {"last_update_time", "INTEGER", false, true, false, {}},
};
constexpr ColumnDef kRuleColumns[] = {
    {"id", "INTEGER", false, false, false, {}},
    {"value", "TEXT", false, true, false, {}},
};
constexpr ColumnDef kLinkColumns[] = {
    {"id", "TEXT", false, true, false, {}},
    {"profile_id", "INTEGER", true, false, false, "REFERENCES profiles (id) ON DELETE CASCADE"},
    {"rule_id", "INTEGER", false, true, false, "REFERENCES rules (id) ON DELETE CASCADE"},
    {"scene", "TEXT", true, false, true, {}},
    {"order", "TEXT", true, false, false, {}},
};

constexpr TableDef kProfiles{kProfilesTable, kProfileColumns};
constexpr TableDef kScripts{kScriptsTable, kScriptColumns};
constexpr TableDef kRules{kRulesTable, kRuleColumns};
constexpr TableDef kLinks{kLinksTable, kLinkColumns};

std::string quoted(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

std::string createTable(const TableDef& t) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted(t.name) + " (";
  for (const auto& c : t.columns) {
    sql += quoted(c.name) + " " + std::string(c.sqlType) + (c.nullable ? " NULL" : " NOT NULL");
    if (!c.constraint.empty()) sql += " " + std::string(c.constraint);
    sql += ", ";
  }
  sql += "PRIMARY KEY (\"id\"));";
  return sql;
}

std::string columnList(const TableDef& t, std::string_view prefix = {}) {
  std::string out;
  for (const auto& c : t.columns) {
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + quoted(c.name);
  }
  return out;
}

[[noreturn]] void fail(std::string message) {
  throw DbFailure{std::move(message)};
}

// ---- values to columns and back ------------------------------------------------------------

void bindValue(Statement& s, int i, Int v) {
  s.bind(i, v);
}
void bindValue(Statement& s, int i, bool v) {
  s.bind(i, Int(v ? 1 : 0));
}
void bindValue(Statement& s, int i, const std::string& v) {
  s.bind(i, std::string_view(v));
}
// Whole seconds since the epoch, rounded toward the past.
void bindValue(Statement& s, int i, const DateTime& v) {
  s.bind(i, v.seconds());
}
template <AppEnum E>
void bindValue(Statement& s, int i, E v) {
  s.bind(i, enumName(v));
}
template <class T>
requires(std::is_same_v<T, OrderedMap<std::string, std::string>> ||
         std::is_same_v<T, OrderedSet<std::string>> ||
         std::is_same_v<T, SubscriptionInfo>) void bindValue(Statement& s, int i, const T& v) {
  s.bind(i, std::string_view(dumpJson(writeValue(v))));
}
template <class T>
void bindValue(Statement& s, int i, const std::optional<T>& v) {
  if (v) {
    bindValue(s, i, *v);
  } else {
    s.bindNull(i);
  }
}

template <class T>
struct ColumnReader;

template <>
struct ColumnReader<Int> {
  static Int read(Statement& s, int i) { return s.columnInt(i); }
};
template <>
struct ColumnReader<std::string> {
  static std::string read(Statement& s, int i) { return s.columnText(i); }
};
template <>
struct ColumnReader<bool> {
  static bool read(Statement& s, int i) {
    const Int v = s.columnInt(i);
    if (v != 0 && v != 1) fail("a boolean column holds " + std::to_string(v));
    return v == 1;
  }
};
template <>
struct ColumnReader<DateTime> {
  static DateTime read(Statement& s, int i) { return DateTime::fromSeconds(s.columnInt(i)); }
};
template <AppEnum E>
struct ColumnReader<E> {
  static E read(Statement& s, int i) {
    const std::string text = s.columnText(i);
    if (auto v = enumFromName<E>(text)) return *v;
    fail("`" + text + "` is not a " + std::string(EnumTraits<E>::typeName));
  }
};
template <class T>
T readJsonColumn(Statement& s, int i) {
  const std::string text = s.columnText(i);
  auto json = parseJson(text);
  if (!json) fail("a column holds text that is not JSON: " + text);
  try {
    return readValue<T>(*json);
  } catch (const ReadError& e) {
    fail(e.what());
  }
}
std::string_view columnView(Statement& s, int i) {
  const auto* text = sqlite3_column_text(s.raw(), i);
  const int n = sqlite3_column_bytes(s.raw(), i);
  return text ? std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n))
              : std::string_view();
}
// The map and set columns hold the flat texts the app writes; those are read directly, and any
// other text goes through the general reader (which also reports what is wrong with it).
template <>
struct ColumnReader<OrderedMap<std::string, std::string>> {
  static auto read(Statement& s, int i) {
    OrderedMap<std::string, std::string> out;
    if (readFlatTextMap(columnView(s, i), out)) return out;
    return readJsonColumn<OrderedMap<std::string, std::string>>(s, i);
  }
};
template <>
struct ColumnReader<OrderedSet<std::string>> {
  static auto read(Statement& s, int i) {
    OrderedSet<std::string> out;
    if (readFlatTextList(columnView(s, i), out)) return out;
    return readJsonColumn<OrderedSet<std::string>>(s, i);
  }
};
template <>
struct ColumnReader<SubscriptionInfo> {
  static SubscriptionInfo read(Statement& s, int i);
};
SubscriptionInfo ColumnReader<SubscriptionInfo>::read(Statement& s, int i) {
  OrderedMap<std::string, std::int64_t> numbers;
  if (!readFlatIntMap(columnView(s, i), numbers)) return readJsonColumn<SubscriptionInfo>(s, i);
  auto get = [&](const char* key) {
    const auto* v = numbers.find(key);
    return v ? *v : 0;
  };
  return {get("upload"), get("download"), get("total"), get("expire")};
}

template <class T>
struct ColumnReader<std::optional<T>> {
  static std::optional<T> read(Statement& s, int i) {
    if (s.isNull(i)) return std::nullopt;
    return ColumnReader<T>::read(s, i);
  }
};
template <class T>
struct ColumnReader<std::shared_ptr<const T>> {
  static std::shared_ptr<const T> read(Statement& s, int i) {
    return std::make_shared<const T>(ColumnReader<T>::read(s, i));
  }
};

template <class T>
constexpr bool isNullable = false;
template <class T>
constexpr bool isNullable<std::optional<T>> = true;

// A row record from the columns of the current result row, in field order.
template <Record R>
R readRow(Statement& s, int first = 0) {
  R row{};
  int i = first;
  detail::forEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Member;
    if constexpr (!isNullable<T>) {
      if (s.isNull(i)) fail("column " + std::string(f.key) + " is NULL");
    }
    row.*f.member = ColumnReader<T>::read(s, i);
    ++i;
  });
  return row;
}

// Checks a partial row for an insert, then inserts it or updates the present columns of the
// row with the same id. ON CONFLICT ... DO UPDATE keeps the row (and the links that cascade
// from it), where a replace would delete it first.
template <Record C>
void upsertCompanion(DbSession& db, const TableDef& table, const C& row) {
  std::string missing;
  std::vector<std::string_view> present;
  std::size_t i = 0;
  detail::forEachField<C>([&](const auto& f) {
    if (i < table.columns.size()) {
      const ColumnDef& col = table.columns[i];
      if ((row.*f.member).present()) {
        present.push_back(col.name);
      } else if (col.insertRequired && !col.converted) {
        if (!missing.empty()) missing += ", ";
        missing += col.name;
      }
    }
    ++i;
  });
  if (!missing.empty()) {
    fail(std::string(table.name) + "." + missing + ": " + std::string(kRequiredMissing));
  }
  if (present.empty()) fail(std::string(table.name) + ": a row without columns");
  std::string sql = "INSERT INTO " + quoted(table.name) + " (";
  std::string values;
  std::string updates;
  for (std::size_t k = 0; k < present.size(); ++k) {
    if (k != 0) {
      sql += ", ";
      values += ", ";
    }
    sql += quoted(present[k]);
    values += "?";
    if (present[k] != "id") {
      if (!updates.empty()) updates += ", ";
      updates += quoted(present[k]) + " = excluded." + quoted(present[k]);
    }
  }
  sql += ") VALUES (" + values + ") ON CONFLICT(\"id\") DO ";
  sql += updates.empty() ? "NOTHING" : "UPDATE SET " + updates;
  Statement& stmt = db.prepare(sql);
  int index = 1;
  i = 0;
  detail::forEachField<C>([&](const auto& f) {
    if (i++ < table.columns.size() && (row.*f.member).present()) {
      bindValue(stmt, index++, *(row.*f.member).value);
    }
  });
  while (stmt.step()) {
  }
  db.touch(table.name);
}

template <class Id>
void deleteNotIn(DbSession& db, const TableDef& table, const std::vector<Id>& ids) {
  Statement& stmt = db.prepare("DELETE FROM " + quoted(table.name) +
                               " WHERE \"id\" NOT IN (SELECT value FROM json_each(?))");
  stmt.bind(1, std::string_view(dumpJson(writeValue(ids))));
  while (stmt.step()) {
  }
  db.touch(table.name);
}

// Deleting profiles or rules removes their links through the cascade.
void touchCascade(DbSession& db) {
  db.touch(kLinksTable);
}

const std::string& selectProfilesSql() {
  static const std::string sql = "SELECT " + columnList(kProfiles) +
                                 " FROM \"profiles\" ORDER BY \"order\" ASC NULLS LAST, "
                                 "\"id\" ASC";
  return sql;
}

// The effective rules of profile ?1, as one SQL statement.
constexpr const char* kRulesOfProfileSql =
    "SELECT rules.id, rules.value, profile_rule_mapping.\"order\" FROM rules INNER JOIN "
    "profile_rule_mapping ON profile_rule_mapping.rule_id = rules.id WHERE "
    "(profile_rule_mapping.profile_id IS NULL OR (profile_rule_mapping.profile_id = ?1 AND "
    "profile_rule_mapping.scene IS NOT NULL AND profile_rule_mapping.scene = 'added')) AND "
    "profile_rule_mapping.rule_id NOT IN (SELECT rule_id FROM profile_rule_mapping WHERE "
    "profile_id = ?1 AND scene IS NOT NULL AND scene = 'disabled') ORDER BY CASE "
    "(profile_rule_mapping.profile_id IS NULL) WHEN 1 THEN 1 ELSE 0 END DESC, "
    "profile_rule_mapping.\"order\" DESC";

constexpr const char* kGlobalRulesSql =
    "SELECT rules.id, rules.value, profile_rule_mapping.\"order\" FROM rules INNER JOIN "
    "profile_rule_mapping ON profile_rule_mapping.rule_id = rules.id WHERE "
    "profile_rule_mapping.profile_id IS NULL ORDER BY profile_rule_mapping.\"order\" DESC, "
    "profile_rule_mapping.id DESC";

std::vector<Rule> readRules(Statement& stmt) {
  std::vector<Rule> rules;
  rules.reserve(256);
  while (stmt.step()) {
    Rule& r = rules.emplace_back();
    r.id = stmt.columnInt(0);
    r.value = stmt.columnText(1);
    if (!stmt.isNull(2)) r.order = stmt.columnText(2);
  }
  return rules;
}

}  // namespace

std::vector<std::string> schemaStatements() {
  return {createTable(kProfiles), createTable(kScripts), createTable(kRules), createTable(kLinks),
          "CREATE INDEX idx_profile_scene_order ON profile_rule_mapping (profile_id, scene, "
          "\"order\")"};
}

// ---- statements and the session -----------------------------------------------------------

void Statement::bindNull(int index) {
  sqlite3_bind_null(stmt_, index);
}
void Statement::bind(int index, Int value) {
  sqlite3_bind_int64(stmt_, index, value);
}
void Statement::bind(int index, std::string_view value) {
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}
bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string message = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  fail(message);
}
bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
Int Statement::columnInt(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
std::string Statement::columnText(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n))
              : std::string();
}

DbSession::~DbSession() {
  close();
}

void DbSession::close() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt->raw());
  cache_.clear();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void DbSession::ensureOpen() {
  if (!db_) open();
}

void DbSession::open() {
  if (path_.empty()) fail("the database is closed");
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    fail("cannot open " + path_ + ": " + message);
  }
  db_ = db;
  sqlite3_busy_timeout(db_, 5000);
  try {
    // The version is checked before anything is written, so a file of another version is
    // left exactly as it was.
    Int version = 0;
    {
      Statement& stmt = prepare("PRAGMA user_version");
      if (stmt.step()) version = stmt.columnInt(0);
      while (stmt.step()) {
      }
    }
    if (version != 0 && version != kSchemaVersion) {
      fail("the database schema version changed from " + std::to_string(version) + " to " +
           std::to_string(kSchemaVersion) + " and there is no migration strategy");
    }
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA foreign_keys=ON");
    if (version == 0) {
      exec("BEGIN IMMEDIATE");
      try {
        for (const auto& sql : schemaStatements()) exec(sql);
        exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
        exec("COMMIT");
      } catch (const DbFailure&) {
        exec("ROLLBACK");
        throw;
      }
    }
  } catch (const DbFailure&) {
    close();
    throw;
  }
}

void DbSession::exec(std::string_view sql) {
  ensureOpen();
  char* error = nullptr;
  if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    fail(message);
  }
}

Statement& DbSession::prepare(const std::string& sql) {
  ensureOpen();
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    sqlite3_reset(it->second->raw());
    sqlite3_clear_bindings(it->second->raw());
    return *it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    fail(sqlite3_errmsg(db_));
  }
  return *cache_.emplace(sql, std::make_unique<Statement>(stmt)).first->second;
}

std::set<std::string> DbSession::takeTouched() {
  return std::exchange(touched_, {});
}

bool DbSession::inTransaction() const {
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

// ---- queries and writes --------------------------------------------------------------------

std::vector<RawProfile> selectAllProfileRows(DbSession& db) {
  Statement& stmt = db.prepare(selectProfilesSql());
  std::vector<RawProfile> rows;
  while (stmt.step()) rows.push_back(readRow<RawProfile>(stmt));
  return rows;
}

// Straight into the records: the same columns as RawProfile, without the shared row values.
std::vector<Profile> selectAllProfiles(DbSession& db) {
  Statement& stmt = db.prepare(selectProfilesSql());
  std::vector<Profile> profiles;
  auto required = [&](int i, const char* name) {
    if (stmt.isNull(i)) fail(std::string("column ") + name + " is NULL");
  };
  while (stmt.step()) {
    for (int i : {0, 1, 3, 5, 7, 9, 10, 11}) required(i, kProfileColumns[i].name.data());
    Profile& p = profiles.emplace_back();
    p.id = stmt.columnInt(0);
    p.label = ColumnReader<std::string>::read(stmt, 1);
    p.currentGroupName = ColumnReader<std::optional<std::string>>::read(stmt, 2);
    p.url = ColumnReader<std::string>::read(stmt, 3);
    p.lastUpdateDate = ColumnReader<std::optional<DateTime>>::read(stmt, 4);
    p.overwriteType = ColumnReader<OverwriteType>::read(stmt, 5);
    p.scriptId = ColumnReader<std::optional<Int>>::read(stmt, 6);
    p.autoUpdateDuration = std::chrono::milliseconds(stmt.columnInt(7));
    p.subscriptionInfo = ColumnReader<std::optional<SubscriptionInfo>>::read(stmt, 8);
    p.autoUpdate = ColumnReader<bool>::read(stmt, 9);
    p.selectedMap = ColumnReader<OrderedMap<std::string, std::string>>::read(stmt, 10);
    p.unfoldSet = ColumnReader<OrderedSet<std::string>>::read(stmt, 11);
    p.order = ColumnReader<std::optional<Int>>::read(stmt, 12);
  }
  return profiles;
}

std::vector<Rule> rulesOfProfile(DbSession& db, Int profileId) {
  Statement& stmt = db.prepare(kRulesOfProfileSql);
  stmt.bind(1, profileId);
  return readRules(stmt);
}

std::vector<Rule> selectGlobalRules(DbSession& db) {
  return readRules(db.prepare(kGlobalRulesSql));
}

std::vector<Script> selectAllScripts(DbSession& db) {
  static const std::string sql = "SELECT " + columnList(kScripts) + " FROM \"scripts\"";
  Statement& stmt = db.prepare(sql);
  std::vector<Script> scripts;
  while (stmt.step()) scripts.push_back(rowToScript(readRow<RawScript>(stmt)));
  return scripts;
}

std::vector<RawProfileRuleLink> selectAllLinks(DbSession& db) {
  static const std::string sql =
      "SELECT " + columnList(kLinks) + " FROM \"profile_rule_mapping\" ORDER BY \"id\"";
  Statement& stmt = db.prepare(sql);
  std::vector<RawProfileRuleLink> links;
  while (stmt.step()) links.push_back(readRow<RawProfileRuleLink>(stmt));
  return links;
}

void upsertRow(DbSession& db, const ProfilesCompanion& row) {
  upsertCompanion(db, kProfiles, row);
}
void upsertRow(DbSession& db, const ScriptsCompanion& row) {
  upsertCompanion(db, kScripts, row);
}
void upsertRow(DbSession& db, const RulesCompanion& row) {
  upsertCompanion(db, kRules, row);
}
void upsertRow(DbSession& db, const ProfileRuleLinksCompanion& row) {
  if (row.rowid.present()) fail("profile_rule_mapping: the row number is not written");
  upsertCompanion(db, kLinks, row);
}

void deleteProfilesNotIn(DbSession& db, const std::vector<Int>& ids) {
  deleteNotIn(db, kProfiles, ids);
  touchCascade(db);
}
void deleteScriptsNotIn(DbSession& db, const std::vector<Int>& ids) {
  deleteNotIn(db, kScripts, ids);
}
void deleteRulesNotIn(DbSession& db, const std::vector<Int>& ids) {
  deleteNotIn(db, kRules, ids);
  touchCascade(db);
}
void deleteLinksNotIn(DbSession& db, const std::vector<std::string>& keys) {
  deleteNotIn(db, kLinks, keys);
}
void deleteProfile(DbSession& db, Int id) {
  Statement& stmt = db.prepare("DELETE FROM \"profiles\" WHERE \"id\" = ?");
  stmt.bind(1, id);
  while (stmt.step()) {
  }
  db.touch(kProfilesTable);
  touchCascade(db);
}

void putProfilesBatch(Batch& batch, const std::vector<Profile>& profiles) {
  std::vector<Int> ids;
  ids.reserve(profiles.size());
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    ids.push_back(profiles[i].id);
    batch.upsert(profileToRow(profiles[i], static_cast<Int>(i)));
  }
  batch.add([ids = std::move(ids)](DbSession& db) { deleteProfilesNotIn(db, ids); });
}

void writeMigrationBatch(Batch& batch, const std::vector<Profile>& profiles,
                         const std::vector<Script>& scripts, const std::vector<Rule>& rules,
                         const std::vector<ProfileRuleLink>& links) {
  for (const auto& p : profiles) batch.upsert(profileToRow(p));
  std::vector<Int> scriptIds;
  for (const auto& s : scripts) {
    scriptIds.push_back(s.id);
    batch.upsert(scriptToRow(s));
  }
  batch.add([scriptIds](DbSession& db) { deleteScriptsNotIn(db, scriptIds); });
  std::vector<Int> ruleIds;
  for (const auto& r : rules) {
    ruleIds.push_back(r.id);
    batch.upsert(ruleToRow(r));
  }
  batch.add([ruleIds](DbSession& db) { deleteRulesNotIn(db, ruleIds); });
  std::vector<std::string> keys;
  for (const auto& l : links) {
    keys.push_back(profileRuleLinkKey(l));
    batch.upsert(profileRuleLinkToRow(l));
  }
  batch.add([keys](DbSession& db) { deleteLinksNotIn(db, keys); });
}

// ---- the database object -------------------------------------------------------------------

struct AppDatabase::Watch::Token {
  std::atomic<bool> alive{true};
  std::vector<std::string> tables;
  ErasedQuery query;
};

// Deliveries run on the event loop, where writes are submitted; `writing` is atomic for a
// caller that submits from another thread all the same.
struct AppDatabase::Held {
  std::atomic<int> writing{0};  // writes submitted whose report has not run yet
  // The newest reading of each query that came while writing, in order of first arrival.
  std::vector<std::pair<std::shared_ptr<Watch::Token>, std::function<void()>>> readings;

  void deliver(const std::shared_ptr<Watch::Token>& token, std::function<void()> delivery) {
    if (writing == 0) {
      if (token->alive) delivery();
      return;
    }
    for (auto& [t, d] : readings) {
      if (t == token) {
        d = std::move(delivery);
        return;
      }
    }
    readings.emplace_back(token, std::move(delivery));
  }

  void writeReported() {
    if (--writing > 0) return;
    auto due = std::move(readings);
    readings.clear();
    for (auto& [token, delivery] : due) {
      if (token->alive) delivery();
    }
  }
};

std::function<void()> AppDatabase::holdWhileWriting(std::shared_ptr<Watch::Token> token,
                                                    std::function<void()> delivery) {
  return [held = held_, token = std::move(token), delivery = std::move(delivery)]() mutable {
    held->deliver(token, std::move(delivery));
  };
}

struct AppDatabase::Worker {
  std::mutex mutex;  // guards queue, stopping and closed; taken by submitters and the thread
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  bool closed = false;
  // Only touched on the worker thread:
  DbSession session;
  std::vector<std::shared_ptr<Watch::Token>> watches;
  std::thread thread;

  void loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) break;
        job = std::move(queue.front());
        queue.pop_front();
      }
      job();
    }
    watches.clear();
    session.close();
  }

  bool push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      queue.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
  }
};

AppDatabase::AppDatabase(std::string path, Post deliver)
    : path_(std::move(path)),
      deliver_(std::move(deliver)),
      held_(std::make_shared<Held>()),
      worker_(std::make_unique<Worker>()) {
  worker_->session.setPath(path_);
  worker_->thread = std::thread([w = worker_.get()] { w->loop(); });
}

AppDatabase::~AppDatabase() {
  close();
}

void AppDatabase::close() {
  if (!worker_ || !worker_->thread.joinable()) return;
  {
    std::lock_guard lock(worker_->mutex);
    worker_->closed = true;
    worker_->stopping = true;
  }
  worker_->wake.notify_one();
  worker_->thread.join();
}

void AppDatabase::submitDirect(std::function<std::optional<DbError>(DbSession&)> job) {
  auto* w = worker_.get();
  auto shared = std::make_shared<std::function<std::optional<DbError>(DbSession&)>>(job);
  if (!w->push([w, shared] { (*shared)(w->session); })) {
    (*shared)(closedSession());
  }
}

DbSession& AppDatabase::closedSession() {
  // A session without a path: every statement fails with "the database is closed".
  static thread_local DbSession closed;
  return closed;
}

void AppDatabase::submit(std::function<void(DbSession&)> work,
                         std::function<void(std::optional<DbError>)> done, bool transaction) {
  if (deliver_) ++held_->writing;
  submitDirect([this, work = std::move(work), done = std::move(done),
                transaction](DbSession& db) -> std::optional<DbError> {
    std::optional<DbError> error;
    try {
      const bool own = transaction && !db.inTransaction();
      if (own) db.exec("BEGIN IMMEDIATE");
      try {
        work(db);
        if (own) db.exec("COMMIT");
      } catch (const DbFailure&) {
        if (own && db.inTransaction()) db.exec("ROLLBACK");
        throw;
      }
    } catch (const DbFailure& f) {
      error = DbError{f.message};
    }
    if (error) {
      db.takeTouched();
    } else {
      notifyWatchers(db, db.takeTouched());
    }
    if (deliver_) {
      // After the write's own readings, which notifyWatchers posted first.
      deliver_([held = held_, done, error] {
        held->writeReported();
        done(error);
      });
    }
    return error;
  });
}

void AppDatabase::runBatch(std::function<void(Batch&)> body,
                           std::function<void(DbResult<void>)> done) {
  auto batch = std::make_shared<Batch>();
  body(*batch);
  submit(
      [batch](DbSession& db) {
        for (const auto& step : batch->steps()) step(db);
      },
      [done = std::move(done)](std::optional<DbError> error) {
        if (!done) return;
        if (error) {
          done(std::unexpected(*error));
        } else {
          done({});
        }
      },
      true);
}

DbResult<void> AppDatabase::runBatchSync(std::function<void(Batch&)> body) {
  Batch batch;
  body(batch);
  return runSync<void>([&batch](DbSession& db) {
    const bool own = !db.inTransaction();
    if (own) db.exec("BEGIN IMMEDIATE");
    try {
      for (const auto& step : batch.steps()) step(db);
      if (own) db.exec("COMMIT");
    } catch (const DbFailure&) {
      if (own && db.inTransaction()) db.exec("ROLLBACK");
      throw;
    }
  });
}

void AppDatabase::refresh(std::string_view table) {
  submitDirect([this, table = std::string(table)](DbSession& db) -> std::optional<DbError> {
    notifyWatchers(db, {table});
    return std::nullopt;
  });
}

void AppDatabase::notifyWatchers(DbSession& db, const std::set<std::string>& tables) {
  if (tables.empty()) return;
  for (const auto& token : worker_->watches) {
    if (!token->alive) continue;
    bool reads = false;
    for (const auto& t : token->tables) reads = reads || tables.count(t) != 0;
    if (!reads) continue;
    if (deliver_) deliver_(holdWhileWriting(token, token->query(db)));
  }
}

AppDatabase::Watch AppDatabase::watchErased(std::vector<std::string> tables, ErasedQuery query) {
  auto token = std::make_shared<Watch::Token>();
  token->tables = std::move(tables);
  token->query = std::move(query);
  submitDirect([this, token](DbSession& db) -> std::optional<DbError> {
    if (&db != &worker_->session) {
      // Closed: the query reports the closed database once.
      auto delivery = token->query(db);
      if (deliver_)
        deliver_([token, delivery] {
          if (token->alive) delivery();
        });
      return std::nullopt;
    }
    worker_->watches.push_back(token);
    auto delivery = token->query(db);
    if (deliver_) deliver_(holdWhileWriting(token, std::move(delivery)));
    return std::nullopt;
  });
  return Watch(this, token);
}

void AppDatabase::unwatch(const std::shared_ptr<Watch::Token>& token) {
  token->alive = false;
  submitDirect([this, token](DbSession& db) -> std::optional<DbError> {
    if (&db != &worker_->session) return std::nullopt;
    std::erase(worker_->watches, token);
    return std::nullopt;
  });
}

AppDatabase::Watch& AppDatabase::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    cancel();
    db_ = std::exchange(other.db_, nullptr);
    token_ = std::move(other.token_);
  }
  return *this;
}

AppDatabase::Watch::~Watch() {
  cancel();
}

void AppDatabase::Watch::cancel() {
  if (db_ && token_) db_->unwatch(token_);
  db_ = nullptr;
  token_.reset();
}

AppDatabase::Watch AppDatabase::watchProfiles(
    std::function<void(DbResult<std::vector<Profile>>)> onResult) {
  return watch<std::vector<Profile>>({std::string(kProfilesTable)}, selectAllProfiles,
                                     std::move(onResult));
}

AppDatabase::Watch AppDatabase::watchScripts(
    std::function<void(DbResult<std::vector<Script>>)> onResult) {
  return watch<std::vector<Script>>({std::string(kScriptsTable)}, selectAllScripts,
                                    std::move(onResult));
}

AppDatabase::Watch AppDatabase::watchGlobalRules(
    std::function<void(DbResult<std::vector<Rule>>)> onResult) {
  return watch<std::vector<Rule>>({std::string(kRulesTable), std::string(kLinksTable)},
                                  selectGlobalRules, std::move(onResult));
}

AppDatabase::Watch AppDatabase::watchRulesOfProfile(
    Int profileId, std::function<void(DbResult<std::vector<Rule>>)> onResult) {
  return watch<std::vector<Rule>>(
      {std::string(kRulesTable), std::string(kLinksTable)},
      [profileId](DbSession& db) { return rulesOfProfile(db, profileId); }, std::move(onResult));
}

// ---- rows and records ----------------------------------------------------------------------

ProfilesCompanion profileToRow(const Profile& p, std::optional<Int> order) {
  ProfilesCompanion row;
  row.id = p.id;
  row.label = p.label;
  row.currentGroupName = p.currentGroupName;
  row.url = p.url;
  row.lastUpdateDate = p.lastUpdateDate;
  row.overwriteType = p.overwriteType;
  row.scriptId = p.scriptId;
  row.autoUpdateDurationMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(p.autoUpdateDuration).count();
  row.subscriptionInfo = p.subscriptionInfo;
  row.autoUpdate = p.autoUpdate;
  row.selectedMap = p.selectedMap;
  row.unfoldSet = p.unfoldSet;
  row.order = order ? order : p.order;
  return row;
}

Profile rowToProfile(const RawProfile& row) {
  Profile p;
  p.id = row.id;
  p.label = row.label;
  p.currentGroupName = row.currentGroupName;
  p.url = row.url;
  p.lastUpdateDate = row.lastUpdateDate;
  p.autoUpdateDuration = std::chrono::milliseconds(row.autoUpdateDurationMillis);
  p.subscriptionInfo = row.subscriptionInfo;
  p.autoUpdate = row.autoUpdate;
  if (row.selectedMap) p.selectedMap = *row.selectedMap;
  if (row.unfoldSet) p.unfoldSet = *row.unfoldSet;
  p.overwriteType = row.overwriteType;
  p.scriptId = row.scriptId;
  p.order = row.order;
  return p;
}

ScriptsCompanion scriptToRow(const Script& s) {
  ScriptsCompanion row;
  row.id = s.id;
  row.label = s.label;
  row.lastUpdateTime = s.lastUpdateTime;
  return row;
}

Script rowToScript(const RawScript& row) {
  return {row.id, row.label, row.lastUpdateTime};
}

RulesCompanion ruleToRow(const Rule& rule) {
  RulesCompanion row;
  row.id = rule.id;
  row.value = rule.value;
  return row;
}

Rule rowToRule(const RawRule& rule, const RawProfileRuleLink& link) {
  return {rule.id, rule.value, link.order};
}

ProfileRuleLinksCompanion profileRuleLinkToRow(const ProfileRuleLink& link) {
  ProfileRuleLinksCompanion row;
  row.id = profileRuleLinkKey(link);
  row.profileId = link.profileId;
  row.ruleId = link.ruleId;
  row.scene = link.scene;
  row.order = link.order;
  return row;
}

}  // namespace tessik::app
