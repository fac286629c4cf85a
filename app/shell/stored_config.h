#pragma once

// The stored settings document at start-up: "config" (its JSON text) and "version" (its
// format, absent meaning 0) in the preferences store. Version 1 is loaded as it is; a version 1
// document that cannot be read is kept beside the store as config.broken-<time>.json and only
// "config" and "version" go (other keys, such as the chain proxy or the caches, stay). A
// version 0 document gets the renamed keys and its old engine overrides, and a copy of it is
// kept as config.v0-<time>.json first, since its scripts, rules and profiles are not carried
// into the database by this build.
//
// Threads: the event loop's thread (the store's owner).

#include <optional>
#include <string>

#include "model/settings.h"

namespace tessik::app {
class Preferences;
}

namespace tessik::app::shell {

inline constexpr const char* kVersionKey = "version";
inline constexpr const char* kOldEngineConfigKey = "korvex_config";
inline constexpr int kStoredFormatVersion = 1;

struct StoredConfig {
  Config config;
  // The file a document was kept in, when one was.
  std::optional<std::string> keptAside;
};

// `nowText`: the time in the names of kept files (tests pass a fixed one).
StoredConfig migrateStoredConfig(Preferences& prefs, const std::string& home,
                                 const std::string& nowText);

// Format 0's renamed keys, in place: access control, "dav", "appSetting" (with its recovery
// strategy), "proxiesStyle".
void renameVersion0Keys(Json& document);

}  // namespace tessik::app::shell
