#include "root/app_exit.h"

namespace tessik::app::root {

namespace {

// A step's end, whatever its outcome: a failed step is over too.
template <class T>
async::Future<void> ended(async::Future<T> future) {
  async::Promise<void> done;
  future.then([done](const async::Future<T>& f) {
    if (f.failed()) f.ignoreFailure();
    done.set();
  });
  return done.future();
}

async::Future<void> now(const std::function<void()>& f) {
  f();
  return async::Future<void>::ready(async::Unit{});
}

}  // namespace

AppExit::AppExit(std::shared_ptr<Timers> timers, Parts parts) : parts_(std::move(parts)) {
  Parts& p = parts_;
  exit_ = std::make_unique<shell::OrderedExit>(
      std::move(timers), [&p] { p.closeFirst(); },
      std::vector<shell::OrderedExit::Step>{
          {"hide", kHideMs, [&p] { return now(p.hideWindow); }},
          {"tray", kTrayMs, [&p] { return now(p.destroyTray); }},
          {"StopProxy", kStopProxyMs,
           [&p] {
             async::Promise<void> done;
             p.stopSystemProxy().then([&p, done](const async::Future<bool>& f) {
               if (!f.failed() && f.get()) p.releaseGuard();
               if (f.failed()) f.ignoreFailure();
               done.set();
             });
             return done.future();
           }},
          {"core", kCoreMs, [&p] { return ended(p.destroyCore()); }},
          // Sent on every exit, whether or not this run used the helper: the helper's process
          // ends with the app. Without an installed helper it fails at once.
          {"/shutdown", kHelperMs, [&p] { return ended(p.shutdownHelper()); }}},
      [&p] {
        p.flush();
        p.endProcess();
      });
}

}  // namespace tessik::app::root
