#pragma once

// The application's lifecycle as the pages see it: one source for the process, fed by the
// application object's state changes (or a test's), which the root's resume work and every
// page that keeps periodic work (polls, a scrolling notice) listen to while they live.
//
// Threads: the event loop's thread.

#include <QGuiApplication>
#include <functional>
#include <map>
#include <memory>

namespace tessik::app::ui {

class AppActivity {
 public:
  using Listener = std::function<void(Qt::ApplicationState)>;
  // Follows the application object's `applicationStateChanged`.
  static std::shared_ptr<AppActivity> ofApplication();
  int listen(Listener listener);
  void unlisten(int id) { listeners_.erase(id); }
  // Tells every listener (tests drive it directly).
  void change(Qt::ApplicationState state);

 private:
  int next_ = 0;
  std::map<int, Listener> listeners_;
};

// A page's watch of the app's activity while it lives: `resumed` when the app becomes active,
// `paused` when it becomes inactive or is suspended; other states change nothing. Without an
// activity (none handed over) it watches nothing.
class ActivityWatch {
 public:
  ActivityWatch(std::shared_ptr<AppActivity> activity, std::function<void()> resumed,
                std::function<void()> paused);
  ~ActivityWatch();
  ActivityWatch(const ActivityWatch&) = delete;
  ActivityWatch& operator=(const ActivityWatch&) = delete;

 private:
  std::shared_ptr<AppActivity> activity_;
  int id_ = 0;
};

}  // namespace tessik::app::ui
