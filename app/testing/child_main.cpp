#include "testing/child_main.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/app_paths.h"
#include "core/core_connection.h"
#include "model/app_database.h"
#include "model/preferences.h"
#include "testing/test_util.h"

namespace tessik::app::testing {
namespace {

// Commits batches of 50 rules (ids first*1000 + 0..49, first counting up) and prints each
// batch's number once it is committed.
int dbBatches(const std::string& path, long first) {
  AppDatabase db(path, {});
  for (long n = first;; ++n) {
    auto r = db.runBatchSync([n](Batch& b) {
      for (int k = 0; k < 50; ++k) {
        b.upsert(ruleToRow(Rule{n * 1000 + k, "DOMAIN,batch" + std::to_string(n) + ",DIRECT", {}}));
        b.upsert(profileRuleLinkToRow(ProfileRuleLink{{}, n * 1000 + k, {}, std::to_string(n)}));
      }
    });
    if (!r) {
      std::fprintf(stderr, "batch %ld failed: %s\n", n, r.error().message.c_str());
      return 1;
    }
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
}

// Saves growing documents under "config" and prints each number once it is on disk.
int prefsWrites(const std::string& path) {
  Preferences prefs(path);
  const std::string payload(100000, 'x');
  for (long n = 1;; ++n) {
    prefs.setString("config", "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + payload + "\"}");
    if (!prefs.flush()) return 1;
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
}

// Starts a core (program and leading arguments given) and prints its process id once it has
// connected; then serves until killed.
int coreHolder(int argc, char** argv) {
  CoreConnection::Options options;
  options.program.path = argv[1];
  for (int i = 2; i < argc; ++i) options.program.leadingArgs.emplace_back(argv[i]);
  CoreConnection conn(std::move(options));
  auto started = conn.startCore(false, "/tmp");
  started.then([&conn](const async::Future<std::string>& f) {
    if (!f.get().empty() || !conn.localCorePid()) {
      std::fprintf(stderr, "core not started: %s\n", f.get().c_str());
      QCoreApplication::exit(1);
      return;
    }
    std::printf("%lld\n", static_cast<long long>(*conn.localCorePid()));
    std::fflush(stdout);
  });
  return QCoreApplication::exec();
}

// Prints every path of the process's AppPaths as the app names itself, one "name=path" (or
// "name!error") line each, in a process whose environment the test chose.
int printAppPaths() {
  QCoreApplication::setApplicationName("tessik");
  const AppPaths& paths = AppPaths::instance();
  const std::pair<const char*, async::Future<std::string>> getters[] = {
      {"home", paths.homeDirectory()},
      {"database", paths.databasePath()},
      {"preferences", paths.preferencesFilePath()},
      {"lock", paths.lockFilePath()},
      {"config", paths.configFilePath()},
      {"profiles", paths.profilesDirectory()},
      {"profile", paths.profileFilePathById(42)},
      {"providers", paths.providersRootDirectory()},
      {"profileProviders", paths.profileProvidersDirectory(42)},
      {"scripts", paths.scriptsDirectory()},
      {"script", paths.scriptFilePath(42)},
      {"temp", paths.tempFilePath()},
      {"downloads", paths.downloadsDirPath()},
  };
  for (const auto& [name, future] : getters) {
    if (!waitFor([&future = future] { return future.ready(); }, 5000)) {
      std::printf("%s!no answer\n", name);
    } else if (future.failed()) {
      future.ignoreFailure();
      std::printf("%s!%s\n", name, async::errorText(future.error()).c_str());
    } else {
      std::printf("%s=%s\n", name, future.get().c_str());
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int runChild(int argc, char** argv) {
  const std::string name = argv[0];
  if (name == "db-batches" && argc == 3) return dbBatches(argv[1], std::atol(argv[2]));
  if (name == "prefs-writes" && argc == 2) return prefsWrites(argv[1]);
  if (name == "core-holder" && argc >= 2) return coreHolder(argc, argv);
  if (name == "app-paths" && argc == 1) return printAppPaths();
  std::fprintf(stderr, "unknown child %s\n", argv[0]);
  return 2;
}

}  // namespace tessik::app::testing
