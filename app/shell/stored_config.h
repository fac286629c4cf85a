#pragma once

// The stored settings document at start-up: "config" (its JSON text) and "version" (its
// format, absent meaning 0) in the preferences store. Version 1 is loaded as it is; a version 1
// document that cannot be read is kept beside the store as config.broken-<time>.json and only
// "config" and "version" go (other keys, such as the chain proxy or the caches, stay). A
// version 0 document gets the renamed keys and its old engine overrides; its scripts, rules and
// profiles move into the database (scripts and profile files renamed after their new 64-bit
// ids). A copy of the old document is kept as config.v0-<time>.json first, so nothing of it
// is lost to a conversion that reads it wrongly.
//
// Threads: the event loop's thread (the store's owner).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/profile.h"
#include "model/settings.h"

namespace tessik::app {
class AppDatabase;
class IdGenerator;
class Preferences;
}  // namespace tessik::app

namespace tessik::app::shell {

inline constexpr const char* kVersionKey = "version";
inline constexpr const char* kOldEngineConfigKey = "korvex_config";
inline constexpr int kStoredFormatVersion = 1;

struct StoredConfig {
  Config config;
  // The file a document was kept in, when one was.
  std::optional<std::string> keptAside;
};

// What a version 0 document becomes: the settings document and the rows for the database.
struct MigrationData {
  Json configMap;
  std::vector<Rule> rules;
  std::vector<Script> scripts;
  std::vector<Profile> profiles;
  std::vector<ProfileRuleLink> links;
};

// The failure of a conversion: the stored settings stay as they were (still version 0).
struct MigrationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `nowText`: the time in the names of kept files (tests pass a fixed one). The rows of a
// version 0 document are written to `db` in one transaction before "version" becomes 1.
// Raises MigrationError when a version 0 document cannot be converted or its rows cannot be
// written; nothing in the store has changed then.
StoredConfig migrateStoredConfig(Preferences& prefs, AppDatabase& db, IdGenerator& ids,
                                 const std::string& home, const std::string& nowText);

// The conversion of a version 0 document (after its keys are renamed): every old text id gets
// one new id, shared by scripts, rules and profiles; script contents are written to
// <newHome>/scripts/<id>.js and profile files copied from <oldHome>/profiles/<old id>.yaml to
// <newHome>/profiles/<new id>.yaml. References that resolve to nothing converted are dropped.
// Raises MigrationError for a rule without a text id and for file errors.
MigrationData migrateStoredConfigJson(Json document, const std::string& oldHome,
                                      const std::string& newHome, IdGenerator& ids);

// Copies the old file over the new path (directories created); no old file, no copy.
void copyProfileFile(const std::string& from, const std::string& to);

// Format 0's renamed keys, in place: access control, "dav", "appSetting" (with its recovery
// strategy), "proxiesStyle".
void renameVersion0Keys(Json& document);

}  // namespace tessik::app::shell
