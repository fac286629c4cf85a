#include "testing/child_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/app_database.h"
#include "model/preferences.h"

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

}  // namespace

int runChild(int argc, char** argv) {
  const std::string name = argv[0];
  if (name == "db-batches" && argc == 3) return dbBatches(argv[1], std::atol(argv[2]));
  if (name == "prefs-writes" && argc == 2) return prefsWrites(argv[1]);
  std::fprintf(stderr, "unknown child %s\n", argv[0]);
  return 2;
}

}  // namespace tessik::app::testing
