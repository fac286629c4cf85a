#pragma once

// The JavaScript engine under the override scripts (core/override_script.h), behind a small
// interface: Qt's Qml library, which holds the engine, loads with the first script from the
// script module beside the app (libtessik_scripts.so) and not with the app, where it was a
// tenth of the loader's work at every start. The module takes nothing from the app.

#include <string>

namespace tessik::app::scripts {

// Raised when the interface changes: a module from another build is refused by it.
inline constexpr int kEngineInterface = 1;

struct Outcome {
  enum class Kind {
    value,           // text: the JSON text of the object main returned
    error,           // text: the engine's error (a syntax error says what is not supported)
    notAMap,         // text: what main returned, as the engine writes it
    notConvertible,  // text: why JSON.stringify failed
    interrupted,     // stopped by interrupt()
  };
  Kind kind = Kind::error;
  std::string text;
};

// One runtime: a script's global state lives as long as it does. Used by one thread at a
// time, but for interrupt().
class Engine {
 public:
  virtual ~Engine() = default;
  // Evaluates `program` (the built-ins newer scripts expect are already defined).
  virtual Outcome run(const std::string& program) = 0;
  // From any thread: stops the run in progress (and every later one of this runtime).
  virtual void interrupt() = 0;
};

// The module's one entry: a new runtime, or null when `interface` is not the module's.
using MakeEngine = Engine* (*)(int interface);
inline constexpr const char* kMakeEngineSymbol = "tessikMakeScriptEngine";

}  // namespace tessik::app::scripts
