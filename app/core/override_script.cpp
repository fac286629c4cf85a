#include "core/override_script.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/app_module.h"
#include "core/script_engine.h"

namespace tessik::app {

namespace {

// Interrupts the engine when an evaluation runs past its limit.
class Watchdog {
 public:
  Watchdog(scripts::Engine& engine, std::int64_t limitMs)
      : thread_([this, &engine, limitMs] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, std::chrono::milliseconds(limitMs),
                              [this] { return finished_; })) {
            engine.interrupt();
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

std::unique_ptr<scripts::Engine> makeEngine() {
  // Loaded with the first script and kept: its engines stay in use.
  const QString path = appModulePath(QStringLiteral("tessik_scripts"));
  QString error;
  const auto maker =
      loadAppModuleEntry<scripts::MakeEngine>(path, scripts::kMakeEngineSymbol, &error);
  if (!maker)
    throw std::runtime_error("the script engine cannot be loaded: " + error.toStdString());
  std::unique_ptr<scripts::Engine> engine(maker(scripts::kEngineInterface));
  if (!engine) {
    throw std::runtime_error("the script engine cannot be loaded: " +
                             moduleVersionError(path).toStdString());
  }
  return engine;
}

}  // namespace

ScriptRuntime::ScriptRuntime(std::int64_t limitMs)
    : limitMs_(limitMs), thread_([this] { loop(); }) {}

ScriptRuntime::~ScriptRuntime() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    jobs_.clear();
    if (evaluating_) evaluating_->interrupt();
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
    engine_ = makeEngine();
    engineText_ = scriptText;
    ++created_;
  }
  const std::string program = "      " + scriptText + "\n      main(" + json + ")\n    ";
  {
    std::lock_guard lock(mutex_);
    if (stop_) throw std::runtime_error("the override script was not run: the app is closing");
    evaluating_ = engine_.get();
  }
  scripts::Outcome outcome;
  {
    Watchdog watchdog(*engine_, limitMs_);
    outcome = engine_->run(program);
  }
  {
    std::lock_guard lock(mutex_);
    evaluating_ = nullptr;
  }
  switch (outcome.kind) {
    case scripts::Outcome::Kind::interrupted:
      engine_.reset();
      throw std::runtime_error("the override script ran longer than " + scriptLimitText(limitMs_) +
                               " and was stopped");
    case scripts::Outcome::Kind::error:
      throw std::runtime_error(outcome.text);
    case scripts::Outcome::Kind::notAMap:
      throw std::runtime_error("type error: the override script's main returned " + outcome.text +
                               ", not a map");
    case scripts::Outcome::Kind::notConvertible:
      throw std::runtime_error("type error: the override script's result cannot be converted: " +
                               outcome.text);
    case scripts::Outcome::Kind::value:
      break;
  }
  auto parsed = parseJson(outcome.text);
  if (!parsed || !parsed->is_object()) {
    throw std::runtime_error("type error: the override script's result is not a map");
  }
  return std::move(*parsed);
}

}  // namespace tessik::app
