#pragma once

// What the support pages are handed by the app's root: the panel, the page timers (a fake
// clock in tests) and the app's activity, which starts and stops their polls; and the small
// pieces the pages share: a periodic timer on the page timers and the coloured snack bar.
//
// Threads: the event loop's thread.

#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "model/timers.h"
#include "panel/panel_services.h"
#include "ui/app_activity.h"

namespace tessik::app::support {

// The app's activity, one source for the whole app (app/ui), which starts and stops the polls.
using ui::ActivityWatch;
using ui::AppActivity;

struct SupportServices {
  panel::PanelServices* panel = nullptr;
  std::shared_ptr<Timers> timers;
  std::shared_ptr<AppActivity> activity;

  panel::PanelApiClient& client() const { return panel->client(); }
};

// Fires every `periodMs` on `timers` until stopped or destroyed.
class PeriodicTimer {
 public:
  explicit PeriodicTimer(std::shared_ptr<Timers> timers) : timers_(std::move(timers)) {}
  ~PeriodicTimer() { stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;
  void start(std::int64_t periodMs, std::function<void()> tick);
  void stop();
  bool running() const { return id_ != 0; }

 private:
  void arm();
  std::shared_ptr<Timers> timers_;
  std::int64_t periodMs_ = 0;
  std::function<void()> tick_;
  Timers::Id id_ = 0;
};

// Puts `view` in place of what `body` (a widget with a box layout) showed.
void replaceView(QWidget* body, QWidget* view);
// The loading mark, the error in the error colour with Retry, or the empty text, named
// `objectName`; none when the content shows.
QWidget* supportStateView(QWidget* parent, bool loading, const std::optional<std::string>& error,
                          bool empty, const QString& emptyText, std::function<void()> retry,
                          const QString& objectName);

enum class SnackColour { plain, green, red };
// The window's snack bar: 4 seconds, one message after the other.
void showSupportSnack(QWidget* context, const SupportServices& s, const QString& text,
                      SnackColour colour = SnackColour::plain);
// The snack texts shown so far over `context`'s window (tests).
std::vector<QString> supportSnackHistory(QWidget* context, const SupportServices& s);

}  // namespace tessik::app::support
