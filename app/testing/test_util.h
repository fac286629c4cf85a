#pragma once

#include <functional>
#include <string>

namespace tessik::app::testing {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs Debian's sqlite3 shell on a database file with one SQL text; its output ("|" between
// columns, one line per row). Fails the test when the shell fails.
std::string sqliteShell(const std::string& dbPath, const std::string& sql);

// Runs the event loop until the condition holds or the time runs out (a bound, not a clock
// that orders events); returns the condition.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

std::string readFileText(const std::string& path);
// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool processGone(long long pid);
std::string sha256OfFile(const std::string& path);

}  // namespace tessik::app::testing
