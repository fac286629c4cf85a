#include "core/async.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <mutex>

#include "model/app_log.h"

namespace tessik::app::async {
namespace {

std::mutex handlerMutex;  // guards uncaughtHandler; taken by reportUncaught and the setter
UncaughtHandler uncaughtHandler;

}  // namespace

void setUncaughtHandler(UncaughtHandler handler) {
  std::lock_guard lock(handlerMutex);
  uncaughtHandler = std::move(handler);
}

std::string errorText(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void reportUncaught(std::exception_ptr error) {
  const std::string text = errorText(error);
  UncaughtHandler handler;
  {
    std::lock_guard lock(handlerMutex);
    handler = uncaughtHandler;
  }
  if (handler) {
    handler(text);
  } else {
    logApp("uncaught error: " + text, AppLogLevel::error);
  }
}

Future<void> delay(Timers& timers, std::int64_t ms) {
  Promise<void> p;
  timers.start(ms, [p] { p.set(); });
  return p.future();
}

void postToPool(std::function<void()> work) {
  QThreadPool::globalInstance()->start(std::move(work));
}

void postToEventLoop(std::function<void()> task) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

}  // namespace tessik::app::async
