// Which error lines of the core stay quiet: only the two forms a missing or empty config.yaml
// gives (the app rewrites the file on the next setup); every other error is the user's toast.
#include "core/core_events.h"

#include <gtest/gtest.h>

namespace tessik::app {
namespace {

TEST(CoreLogErrors, OnlyTheMissingOrEmptyConfigFileIsQuiet) {
  const struct {
    const char* line;
    bool quiet;
  } cases[] = {
      {"configuration file /home/u/config.yaml is empty", true},
      {"Configuration File /x/y IS EMPTY", true},
      {"stat /home/u/.local/share/tessik/config.yaml: no such file or directory", true},
      {"stat /home/u/.config/velmora/x: no such file", true},
      // Not found, but not the stat form: the user learns of it.
      {"open /home/u/config.yaml: no such file or directory", false},
      {"stat /home/u/profiles/7.yaml: no such file or directory", false},
      {"configuration file /home/u/config.yaml is broken", false},
      {"the profile is empty", false},
      {"yaml: unmarshal errors: line 3", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isQuietLogError(c.line), c.quiet) << c.line;
  }
}

// A latency result is stored at 0.3 of its value, halves away from zero, but an answer is never
// stored as 0, the mark of a test still running; failures and the running mark stay as they are.
TEST(LatencyResults, StoredScaledAndNeverAsARunningTest) {
  const std::pair<std::optional<Int>, std::optional<Int>> cases[] = {
      {std::nullopt, std::nullopt},
      {-1, -1},
      {0, 0},
      {1, 1},
      {2, 1},
      {5, 2},
      {15, 5},
      {120, 36},
      {65535, 19661},
  };
  for (const auto& [answer, stored] : cases) {
    EXPECT_EQ(storedDelay(answer), stored) << answer.value_or(-999);
  }
}

}  // namespace
}  // namespace tessik::app
