#include "core/override_script.h"

#include <QJSEngine>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessik::app {

namespace {

// Built-ins that newer scripts take for granted and this engine may lack.
constexpr const char* kPrelude = R"JS(
(function () {
  if (!Object.fromEntries) {
    Object.fromEntries = function (entries) {
      var o = {};
      for (var e of entries) o[e[0]] = e[1];
      return o;
    };
  }
  if (!Array.prototype.flat) {
    Object.defineProperty(Array.prototype, 'flat', { configurable: true, writable: true,
      value: function (depth) {
        var d = depth === undefined ? 1 : Number(depth);
        var out = [];
        (function walk(list, level) {
          for (var i = 0; i < list.length; i++) {
            if (Array.isArray(list[i]) && level > 0) walk(list[i], level - 1);
            else out.push(list[i]);
          }
        })(this, d);
        return out;
      } });
  }
  if (!Array.prototype.flatMap) {
    Object.defineProperty(Array.prototype, 'flatMap', { configurable: true, writable: true,
      value: function (f, self) { return this.map(f, self).flat(1); } });
  }
  if (!String.prototype.replaceAll) {
    Object.defineProperty(String.prototype, 'replaceAll', { configurable: true, writable: true,
      value: function (search, replacement) {
        if (search instanceof RegExp) return this.replace(search, replacement);
        return this.split(String(search)).join(replacement);
      } });
  }
  if (!Array.prototype.at) {
    Object.defineProperty(Array.prototype, 'at', { configurable: true, writable: true,
      value: function (i) { i = Math.trunc(i) || 0; if (i < 0) i += this.length;
                            return this[i]; } });
  }
  if (!Object.hasOwn) {
    Object.hasOwn = function (o, k) { return Object.prototype.hasOwnProperty.call(o, k); };
  }
  if (!globalThis.structuredClone) {
    globalThis.structuredClone = function (v) { return JSON.parse(JSON.stringify(v)); };
  }
})();
)JS";

std::string errorTextOf(const QJSValue& error) {
  std::string text = error.toString().toStdString();
  if (error.property("name").toString() == QStringLiteral("SyntaxError")) {
    text +=
        " (object rest/spread syntax and other newer syntax are not supported in override "
        "scripts)";
  }
  return text;
}

// Interrupts the engine when an evaluation runs past its limit.
class Watchdog {
 public:
  Watchdog(QJSEngine& engine, std::int64_t limitMs)
      : thread_([this, &engine, limitMs] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, std::chrono::milliseconds(limitMs),
                              [this] { return finished_; })) {
            engine.setInterrupted(true);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;  // guards finished_; the evaluating thread and the watchdog
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// The script engine reads U+2028 and U+2029 as line ends even inside a string literal: a profile
// holding one would fail every script with a syntax error. In JSON text they can only stand in a
// string, where their escapes mean the same.
std::string escapeLineSeparators(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json.compare(i, 3, "\xE2\x80\xA8") == 0 || json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += json[i];
  }
  return out;
}

}  // namespace

ScriptRuntime::ScriptRuntime(std::int64_t limitMs) : limitMs_(limitMs) {}
ScriptRuntime::~ScriptRuntime() = default;

Json ScriptRuntime::runOverrideScript(const std::string& scriptText, Json config) {
  if (!config.contains("proxy-providers") || config["proxy-providers"].is_null()) {
    config["proxy-providers"] = Json::object();
  }
  const std::string json = escapeLineSeparators(dumpJson(config));
  if (!engine_ || engineText_ != scriptText) {
    engine_ = std::make_unique<QJSEngine>();
    engine_->installExtensions(QJSEngine::ConsoleExtension);
    engine_->evaluate(QString::fromUtf8(kPrelude));
    engineText_ = scriptText;
    ++created_;
  }
  const std::string program = "      " + scriptText + "\n      main(" + json + ")\n    ";
  QJSValue result;
  {
    Watchdog watchdog(*engine_, limitMs_);
    result = engine_->evaluate(QString::fromStdString(program));
  }
  if (engine_->isInterrupted()) {
    engine_.reset();
    throw std::runtime_error("the override script ran longer than " +
                             std::to_string(limitMs_ / 1000) + " s and was stopped");
  }
  if (result.isError()) throw std::runtime_error(errorTextOf(result));
  if (!result.isObject() || result.isArray() || result.isCallable() || result.isDate() ||
      result.isRegExp()) {
    throw std::runtime_error("type error: the override script's main returned " +
                             result.toString().toStdString() + ", not a map");
  }
  // Through JSON text, so whole numbers come back as integers.
  QJSValue stringify = engine_->globalObject().property("JSON").property("stringify");
  QJSValue text = stringify.call({result});
  if (text.isError() || !text.isString()) {
    throw std::runtime_error("type error: the override script's result cannot be converted: " +
                             text.toString().toStdString());
  }
  auto parsed = parseJson(text.toString().toStdString());
  if (!parsed || !parsed->is_object()) {
    throw std::runtime_error("type error: the override script's result is not a map");
  }
  return std::move(*parsed);
}

}  // namespace tessik::app
