// A kill -9 at any moment loses no committed batch and no saved preferences document, and
// leaves nothing half written. The child is this test binary in a child mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "model/json.h"
#include "testing/test_util.h"

namespace tessik::app {
namespace {

// A child started by the test, killed with SIGKILL and reaped by it.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      std::vector<char*> argv;
      static std::string self = "/proc/self/exe";
      argv.push_back(self.data());
      static std::string mode = "--child";
      argv.push_back(mode.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv("/proc/self/exe", argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~Child() {
    kill9();
    close(fd_);
  }
  // The next number the child printed; none when it ended or 30 s passed. After `kill9` it
  // returns what the child printed before it died, then none.
  std::optional<long> next() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        const long n = std::stol(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return n;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

TEST(KillNine, CommittedBatchesSurviveWhole) {
  testing::TempDir dir;
  const std::string db = dir.file("database.sqlite");
  std::mt19937 random(20240501);  // a fixed seed: the same kill points every run
  for (int round = 0; round < 20; ++round) {
    const long first = round * 100 + 1;
    Child child({"db-batches", db, std::to_string(first)});
    const int wanted = std::uniform_int_distribution<int>(1, 6)(random);
    long last = first - 1;
    for (int i = 0; i < wanted; ++i) {
      auto n = child.next();
      ASSERT_TRUE(n) << "round " << round;
      last = *n;
    }
    // Let the next batch get under way, then kill it somewhere inside.
    usleep(std::uniform_int_distribution<int>(0, 3000)(random));
    child.kill9();
    // The child may have committed and reported more batches than were read before the kill.
    while (auto n = child.next()) last = *n;
    ASSERT_EQ(testing::sqliteShell(db, "PRAGMA integrity_check"), "ok\n");
    // Every batch printed is there, whole; a batch in flight is there whole or not at all.
    const std::string counts = testing::sqliteShell(
        db, "SELECT id / 1000, count(*) FROM rules WHERE id >= " + std::to_string(first * 1000) +
                " GROUP BY id / 1000 ORDER BY 1");
    std::string expected;
    for (long n = first; n <= last; ++n) expected += std::to_string(n) + "|50\n";
    if (counts != expected) {
      EXPECT_EQ(counts, expected + std::to_string(last + 1) + "|50\n") << "round " << round;
    }
    EXPECT_EQ(testing::sqliteShell(db,
                                   "SELECT count(*) FROM rules r LEFT JOIN "
                                   "profile_rule_mapping l ON l.rule_id = r.id WHERE l.id IS "
                                   "NULL"),
              "0\n");
  }
}

TEST(KillNine, PreferencesFileIsAlwaysADocumentTheChildSaved) {
  testing::TempDir dir;
  const std::string path = dir.file("preferences.json");
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    Child child({"prefs-writes", path});
    const int wanted = std::uniform_int_distribution<int>(1, 4)(random);
    long last = 0;
    for (int i = 0; i < wanted; ++i) {
      auto n = child.next();
      ASSERT_TRUE(n);
      last = *n;
    }
    usleep(std::uniform_int_distribution<int>(0, 2000)(random));
    child.kill9();
    while (auto n = child.next()) last = *n;
    auto doc = parseJson(testing::readFileText(path));
    ASSERT_TRUE(doc && doc->is_object()) << "round " << round;
    auto config = parseJson(doc->at("config").get<std::string>());
    ASSERT_TRUE(config);
    const long saved = config->at("n").get<long>();
    // The last one reported, or the one being written when the kill came.
    EXPECT_TRUE(saved == last || saved == last + 1) << saved << " after " << last;
  }
}

}  // namespace
}  // namespace tessik::app
