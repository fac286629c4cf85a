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

// "20 s", "0.3 s": the limit as the message about a stopped script names it.
std::string scriptLimitText(std::int64_t limitMs) {
  if (limitMs % 1000 == 0) return std::to_string(limitMs / 1000) + " s";
  return QString::number(static_cast<double>(limitMs) / 1000.0, 'g', 3).toStdString() + " s";
}

}  // namespace

ScriptRuntime::ScriptRuntime(std::int64_t limitMs)
    : limitMs_(limitMs), thread_([this] { loop(); }) {}

ScriptRuntime::~ScriptRuntime() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    jobs_.clear();
    if (evaluating_) evaluating_->setInterrupted(true);
  }
  wake_.notify_all();
  thread_.join();
}

void ScriptRuntime::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void ScriptRuntime::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  // The engine belongs to this thread: it goes with it.
  engine_.reset();
}

async::Future<Json> ScriptRuntime::run(std::string scriptText, Json config) {
  const std::uint64_t id = ++waiting_->next;
  async::Promise<Json> promise;
  waiting_->promises.emplace(id, promise);
  // The result comes back by id: no promise is touched off the event loop's thread. A
  // runtime gone meanwhile leaves its waiters abandoned, like any task of a closed part.
  post([this, id, waiting = waiting_, text = std::move(scriptText),
        config = std::move(config)]() mutable {
    auto result = std::make_shared<Json>();
    std::exception_ptr failure;
    try {
      *result = evaluate(text, std::move(config));
    } catch (...) {
      failure = std::current_exception();
    }
    async::postToEventLoop([waiting, id, result, failure] {
      auto it = waiting->promises.find(id);
      if (it == waiting->promises.end()) return;
      auto done = std::move(it->second);
      waiting->promises.erase(it);
      if (failure) {
        done.fail(failure);
      } else {
        done.settle(std::move(*result));
      }
    });
  });
  return promise.future();
}

Json ScriptRuntime::runOverrideScript(const std::string& scriptText, Json config) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  Json result;
  std::exception_ptr failure;
  post([&] {
    try {
      result = evaluate(scriptText, std::move(config));
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(m);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return finished; });
  if (failure) std::rethrow_exception(failure);
  return result;
}

Json ScriptRuntime::evaluate(const std::string& scriptText, Json config) {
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
  {
    std::lock_guard lock(mutex_);
    if (stop_) throw std::runtime_error("the override script was not run: the app is closing");
    evaluating_ = engine_.get();
  }
  QJSValue result;
  {
    Watchdog watchdog(*engine_, limitMs_);
    result = engine_->evaluate(QString::fromStdString(program));
  }
  {
    std::lock_guard lock(mutex_);
    evaluating_ = nullptr;
  }
  if (engine_->isInterrupted()) {
    engine_.reset();
    throw std::runtime_error("the override script ran longer than " + scriptLimitText(limitMs_) +
                             " and was stopped");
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
