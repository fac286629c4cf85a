#pragma once

// The app's SQLite database ("database.sqlite" in the home directory): profiles, override
// scripts, rule lines and their links to profiles.
//
// Threads: one worker thread owns the connection and runs every statement, one at a time; the
// public members are called from the event loop's thread, and results, watched queries
// included, come back through the `Post` given at construction (on the event loop).

#include <atomic>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/db_rows.h"
#include "model/post.h"
#include "model/profile.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessik::app {

struct DbError {
  std::string message;
};
template <class T>
using DbResult = std::expected<T, DbError>;

// The schema version stored in the file's user_version. A file with another version is
// refused untouched: there is no migration between versions.
inline constexpr int kSchemaVersion = 1;

inline constexpr std::string_view kProfilesTable = "profiles";
inline constexpr std::string_view kScriptsTable = "scripts";
inline constexpr std::string_view kRulesTable = "rules";
inline constexpr std::string_view kLinksTable = "profile_rule_mapping";

// The statements of the schema in creation order: four tables, then the index.
std::vector<std::string> schemaStatements();

// A prepared statement of the session's cache; reset when handed out.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  void bindNull(int index);
  void bind(int index, Int value);
  void bind(int index, std::string_view value);
  // True while there is a row; raises DbFailure on an error.
  bool step();
  bool isNull(int column) const;
  Int columnInt(int column) const;
  std::string columnText(int column) const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

// Raised inside the worker; turned into DbError at the boundary.
struct DbFailure {
  std::string message;
};

// The connection as the worker sees it. Only used on the worker thread.
class DbSession {
 public:
  DbSession() = default;
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;
  ~DbSession();

  // The file is opened on the first statement: the schema version checked, the schema of a
  // new file created; WAL, foreign keys on. Raises DbFailure.
  void setPath(std::string path) { path_ = std::move(path); }
  bool isOpen() const { return db_ != nullptr; }
  void close();

  void exec(std::string_view sql);
  Statement& prepare(const std::string& sql);
  // Tables written since the last call (for the watched queries).
  std::set<std::string> takeTouched();
  void touch(std::string_view table) { touched_.emplace(table); }
  bool inTransaction() const;

 private:
  void ensureOpen();
  void open();

  std::string path_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
  std::set<std::string> touched_;
};

// ---- the queries and writes (run on the worker) -------------------------------------------

// Every profile in list order: "order" ascending with NULL last, then id.
std::vector<Profile> selectAllProfiles(DbSession& db);
std::vector<RawProfile> selectAllProfileRows(DbSession& db);
// The effective rules of a profile: global rules first, then the rules added to it, without
// the rules disabled for it; within each part by the link's order, descending.
std::vector<Rule> rulesOfProfile(DbSession& db, Int profileId);
// The global rules by the link's order, then the link's key, both descending.
std::vector<Rule> selectGlobalRules(DbSession& db);
std::vector<Script> selectAllScripts(DbSession& db);
std::vector<RawProfileRuleLink> selectAllLinks(DbSession& db);

// Inserts the row, or updates the present columns of the row with the same id. Checks the
// partial row first: a required column that is absent fails before any SQL runs.
void upsertRow(DbSession& db, const ProfilesCompanion& row);
void upsertRow(DbSession& db, const ScriptsCompanion& row);
void upsertRow(DbSession& db, const RulesCompanion& row);
void upsertRow(DbSession& db, const ProfileRuleLinksCompanion& row);
// Deletes the rows of a table whose id is not among the given ones.
void deleteProfilesNotIn(DbSession& db, const std::vector<Int>& ids);
void deleteScriptsNotIn(DbSession& db, const std::vector<Int>& ids);
void deleteRulesNotIn(DbSession& db, const std::vector<Int>& ids);
void deleteLinksNotIn(DbSession& db, const std::vector<std::string>& keys);
void deleteProfile(DbSession& db, Int id);

// The statements of a batch: recorded first, run together in one transaction.
class Batch {
 public:
  using Step = std::function<void(DbSession&)>;
  void add(Step step) { steps_.push_back(std::move(step)); }
  template <class Row>
  void upsert(Row row) {
    add([row = std::move(row)](DbSession& db) { upsertRow(db, row); });
  }
  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// The table holds exactly the given profiles, with "order" their list positions.
void putProfilesBatch(Batch& batch, const std::vector<Profile>& profiles);
// Moves migrated data in: profiles upserted; scripts, rules and links upserted and every row
// not among them deleted.
void writeMigrationBatch(Batch& batch, const std::vector<Profile>& profiles,
                         const std::vector<Script>& scripts, const std::vector<Rule>& rules,
                         const std::vector<ProfileRuleLink>& links);

// ---- the database object -------------------------------------------------------------------

class AppDatabase {
 public:
  // Nothing is opened until the first statement runs.
  AppDatabase(std::string path, Post deliver);
  ~AppDatabase();
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;

  // Ends the watched queries, finishes the statements already queued and closes the file
  // (so it can be deleted). Later calls fail.
  void close();

  template <class T>
  void run(std::function<T(DbSession&)> work, std::function<void(DbResult<T>)> done) {
    auto result = std::make_shared<DbResult<T>>(std::unexpected(DbError{"not run"}));
    submit(
        [work = std::move(work), result](DbSession& db) {
          if constexpr (std::is_void_v<T>) {
            work(db);
            *result = {};
          } else {
            *result = work(db);
          }
        },
        [done = std::move(done), result](std::optional<DbError> error) {
          if (done) done(error ? DbResult<T>(std::unexpected(*error)) : std::move(*result));
        },
        false);
  }

  // The same, waiting on the calling thread (start-up, tools, tests).
  template <class T>
  DbResult<T> runSync(std::function<T(DbSession&)> work) {
    std::promise<DbResult<T>> promise;
    auto future = promise.get_future();
    submitDirect([&](DbSession& db) -> std::optional<DbError> {
      try {
        if constexpr (std::is_void_v<T>) {
          work(db);
          promise.set_value({});
        } else {
          promise.set_value(work(db));
        }
        notifyWatchers(db, db.takeTouched());
      } catch (const DbFailure& f) {
        db.takeTouched();
        promise.set_value(std::unexpected(DbError{f.message}));
      }
      return std::nullopt;
    });
    return future.get();
  }

  // Runs the recorded statements in one transaction and, once committed, re-runs the watched
  // queries of the tables touched, once. A failed batch changes nothing and notifies nothing.
  void runBatch(std::function<void(Batch&)> body, std::function<void(DbResult<void>)> done);
  DbResult<void> runBatchSync(std::function<void(Batch&)> body);

  // Re-runs the watched queries of a table, as if it had been written.
  void refresh(std::string_view table);

  // A watched query: runs at once and again after every committed write to one of its
  // tables, each result delivered on the event loop. The query ends with the handle.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&&) noexcept = default;
    Watch& operator=(Watch&&) noexcept;
    ~Watch();
    void cancel();

   private:
    friend class AppDatabase;
    struct Token;
    Watch(AppDatabase* db, std::shared_ptr<Token> token) : db_(db), token_(std::move(token)) {}
    AppDatabase* db_ = nullptr;
    std::shared_ptr<Token> token_;
  };

  template <class T>
  Watch watch(std::vector<std::string> tables, std::function<T(DbSession&)> query,
              std::function<void(DbResult<T>)> onResult) {
    return watchErased(std::move(tables),
                       [query = std::move(query),
                        onResult = std::move(onResult)](DbSession& db) -> std::function<void()> {
                         DbResult<T> result = [&]() -> DbResult<T> {
                           try {
                             return query(db);
                           } catch (const DbFailure& f) {
                             return std::unexpected(DbError{f.message});
                           }
                         }();
                         return [onResult, result = std::move(result)]() mutable {
                           onResult(std::move(result));
                         };
                       });
  }

  // The watched forms of the queries the providers read.
  Watch watchProfiles(std::function<void(DbResult<std::vector<Profile>>)> onResult);
  Watch watchScripts(std::function<void(DbResult<std::vector<Script>>)> onResult);
  Watch watchGlobalRules(std::function<void(DbResult<std::vector<Rule>>)> onResult);
  Watch watchRulesOfProfile(Int profileId,
                            std::function<void(DbResult<std::vector<Rule>>)> onResult);

 private:
  struct Worker;
  // Runs on the worker; a query that returns the delivery to post.
  using ErasedQuery = std::function<std::function<void()>(DbSession&)>;

  void submit(std::function<void(DbSession&)> work,
              std::function<void(std::optional<DbError>)> done, bool batchTransaction);
  void submitDirect(std::function<std::optional<DbError>(DbSession&)> job);
  static DbSession& closedSession();
  void notifyWatchers(DbSession& db, const std::set<std::string>& tables);
  Watch watchErased(std::vector<std::string> tables, ErasedQuery query);
  void unwatch(const std::shared_ptr<Watch::Token>& token);

  // Readings of watched queries held back on the event loop while writes submitted from it
  // have not reported yet: a reading taken before such a write would replace a list the app
  // set ahead of the table (the write's own reading follows, before its report).
  struct Held;
  std::function<void()> holdWhileWriting(std::shared_ptr<Watch::Token> token,
                                         std::function<void()> delivery);

  std::string path_;
  Post deliver_;
  std::shared_ptr<Held> held_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace tessik::app
