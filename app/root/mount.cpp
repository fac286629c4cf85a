#include "root/mount.h"

#include <memory>

namespace tessik::app::root {

async::Future<void> startCoreAfterFirstFrame(CoreStartSteps steps) {
  auto s = std::make_shared<CoreStartSteps>(std::move(steps));
  async::Promise<void> done;
  s->connect().then([s, done](const async::Future<void>& connected) {
    if (connected.failed()) connected.ignoreFailure();
    s->initialise().then([s, done](const async::Future<void>& initialised) {
      if (initialised.failed()) initialised.ignoreFailure();
      if (!s->exiting()) {
        s->removeDuplicates();
        s->decideStart().then([s](const async::Future<void>& decided) {
          if (decided.failed()) decided.ignoreFailure();
          s->ready();
        });
        s->updateDueProfiles();
      }
      done.set();
    });
  });
  return done.future();
}

}  // namespace tessik::app::root
