#pragma once

// Override scripts: the user's JavaScript defines `main(config)` and returns the configuration
// changed. One runtime lives as long as the app and is made anew only when the script text
// changes, so a script's global state carries over between runs of the same text.
//
// Threads: the event loop's thread; an evaluation that runs longer than its limit is
// interrupted from a watchdog thread.

#include <memory>
#include <string>

#include "model/json.h"

class QJSEngine;

namespace tessik::app {

class ScriptRuntime {
 public:
  explicit ScriptRuntime(std::int64_t limitMs = 20000);
  ~ScriptRuntime();

  // The configuration returned by the script's main; raises the engine's error text, or a
  // type error when main returns anything but an object. Whole numbers stay integers.
  Json runOverrideScript(const std::string& scriptText, Json config);
  // Times a new runtime was made (tests).
  int runtimesCreated() const { return created_; }

 private:
  std::unique_ptr<QJSEngine> engine_;
  std::string engineText_;
  std::int64_t limitMs_;
  int created_ = 0;
};

}  // namespace tessik::app
