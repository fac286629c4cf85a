#include "ui/app_activity.h"

namespace tessik::app::ui {

std::shared_ptr<AppActivity> AppActivity::ofApplication() {
  auto activity = std::make_shared<AppActivity>();
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
                     [weak = std::weak_ptr(activity)](Qt::ApplicationState state) {
                       if (auto a = weak.lock()) a->change(state);
                     });
  }
  return activity;
}

int AppActivity::listen(Listener listener) {
  listeners_[++next_] = std::move(listener);
  return next_;
}

void AppActivity::change(Qt::ApplicationState state) {
  // A listener may unlisten (its page closed) while the others are told.
  const auto copy = listeners_;
  for (const auto& [id, listener] : copy) {
    if (listeners_.count(id)) listener(state);
  }
}

ActivityWatch::ActivityWatch(std::shared_ptr<AppActivity> activity, std::function<void()> resumed,
                             std::function<void()> paused)
    : activity_(std::move(activity)) {
  if (!activity_) return;
  id_ = activity_->listen(
      [resumed = std::move(resumed), paused = std::move(paused)](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
          resumed();
        } else if (state == Qt::ApplicationInactive || state == Qt::ApplicationSuspended) {
          paused();
        }
      });
}

ActivityWatch::~ActivityWatch() {
  if (activity_) activity_->unlisten(id_);
}

}  // namespace tessik::app::ui
