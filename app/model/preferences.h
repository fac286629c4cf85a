#pragma once

// The app's key-value preferences: one JSON document (an object of keys and values) in a file
// of the home directory.
//
// Threads: reads and writes are made on the owner's thread and served from memory; the file is
// rewritten on a writer thread of the store (temporary file, fsync, rename, so a kill never
// leaves half a document). Completions run through the `Post` given, or on the writer thread
// without one.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/json.h"
#include "model/post.h"

namespace tessik::app {

class Preferences {
 public:
  using Done = std::function<void(bool written)>;

  // Loads the file. One that cannot be read as a JSON object is moved aside (its name with
  // ".broken-" and the time appended), not deleted, and the store starts empty; when it cannot
  // be moved the store stays unavailable, so nothing overwrites it.
  explicit Preferences(std::string path, Post deliver = {});
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // False when the store could not be opened: reads give none, writes false.
  bool available() const { return available_; }
  const std::string& path() const { return path_; }
  // The name the unreadable file was moved to at load, if any.
  const std::optional<std::string>& movedAside() const { return movedAside_; }

  std::optional<std::string> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<std::int64_t> getInt(const std::string& key) const;

  // The value is set at once; `done` learns whether the file now holds it.
  void setString(const std::string& key, std::string value, Done done = {});
  void setBool(const std::string& key, bool value, Done done = {});
  void setInt(const std::string& key, std::int64_t value, Done done = {});
  void remove(const std::string& key, Done done = {});
  // Removes every key, in memory and on disk.
  void clear(Done done = {});
  // Waits until every write made so far is on disk; false when the last one failed.
  bool flush();

 private:
  void set(const std::string& key, Json value, Done done);
  void schedule(Done done);
  void writerLoop();
  bool writeFile(const std::string& text);

  std::string path_;
  Post deliver_;
  bool available_ = false;
  std::optional<std::string> movedAside_;
  Json document_ = Json::object();  // owner's thread only

  std::mutex mutex_;  // guards the fields below; taken by the owner's writes and the writer
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::optional<std::string> pendingText_;  // the latest document not yet written
  std::vector<Done> pendingDone_;
  std::uint64_t scheduled_ = 0;
  std::uint64_t written_ = 0;
  bool lastWriteOk_ = true;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tessik::app
