#pragma once

// Override scripts: the user's JavaScript defines `main(config)` and returns the configuration
// changed. One runtime lives as long as the app and is made anew only when the script text
// changes, so a script's global state carries over between runs of the same text.
//
// Threads: the runtime lives on a thread of its own, which runs one evaluation at a time; the
// event loop's thread hands it work and goes on (a script may run for seconds, up to its
// limit, while the window keeps answering). An evaluation that runs longer than its limit is
// interrupted. The engine comes from the script module (core/script_engine.h), loaded with the
// first script.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/async.h"
#include "model/json.h"

namespace tessik::app {

namespace scripts {
class Engine;
}

class ScriptRuntime {
 public:
  explicit ScriptRuntime(std::int64_t limitMs = 20000);
  // An evaluation in progress is interrupted; work not yet begun is dropped.
  ~ScriptRuntime();
  ScriptRuntime(const ScriptRuntime&) = delete;
  ScriptRuntime& operator=(const ScriptRuntime&) = delete;

  // The configuration returned by the script's main, completed on the event loop's thread;
  // fails with the engine's error text, or a type error when main returns anything but an
  // object. Whole numbers stay integers. Call from the event loop's thread.
  async::Future<Json> run(std::string scriptText, Json config);
  // The same, waited for on the calling thread (tests, and callers without an event loop).
  Json runOverrideScript(const std::string& scriptText, Json config);
  // Times a new runtime was made (tests).
  int runtimesCreated() const { return created_.load(); }

 private:
  using Job = std::function<void()>;
  void post(Job job);
  void loop();
  // On the runtime's thread.
  Json evaluate(const std::string& scriptText, Json config);

  std::int64_t limitMs_;
  std::atomic<int> created_{0};
  // Touched on the runtime's thread only.
  std::unique_ptr<scripts::Engine> engine_;
  std::string engineText_;

  std::mutex mutex_;  // guards jobs_, stop_ and evaluating_; both threads
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  scripts::Engine* evaluating_ = nullptr;
  std::thread thread_;

  // The promises of `run`, by job: read and written on the event loop's thread only; the
  // runtime's thread hands back an id and a result.
  struct Waiting {
    std::uint64_t next = 0;
    std::map<std::uint64_t, async::Promise<Json>> promises;
  };
  std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
};

}  // namespace tessik::app
