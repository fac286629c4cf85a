#pragma once

// What the shop's pages are handed by the app's root, and what they share: the panel, the
// page timers (a fake clock in tests), the link launcher, the clipboard, the save dialog, the
// shell's page label and the account refresh; the stack of shop pages pushed over the window
// (a payment success pops them all); and the shop's snack bar at the bottom of the window, one
// message after the other, coloured where a page says so, with an optional action.
//
// Threads: the event loop's thread.

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controls/app_modal.h"
#include "core/async.h"
#include "model/enums.h"
#include "model/state.h"
#include "model/timers.h"
#include "panel/panel_services.h"

namespace tessik::app::shop {

struct ShopServices {
  state::Container* container = nullptr;
  panel::PanelServices* panel = nullptr;
  std::shared_ptr<Timers> timers;
  // Opens an address in the desktop's handler; false when it could not (no launcher). The
  // account area's link launcher, injected by the shop's area file.
  std::function<bool(const QUrl&)> launchUrl;
  // Puts text on the clipboard.
  std::function<void(const QString&)> setClipboard;
  // The save dialog: a path chosen for the suggested file name in `directory`, none when the
  // user cancelled.
  std::function<async::Future<std::optional<QString>>(const QString& directory,
                                                      const QString& fileName)>
      chooseSavePath;
  std::function<QString()> downloadsDirPath;
  // Wall-clock milliseconds since 1970 (expiry of a subscription).
  std::function<Int()> nowMs;
  // The home shell's page, and the account centre's and home card's reload trigger.
  std::function<void(PageLabel)> setPageLabel;
  std::function<void()> toggleAccountRefresh;

  panel::PanelApiClient& client() const { return panel->client(); }
  std::string currencySymbol() const { return panel->session().currencySymbol(); }
};

// The current catalogue's text of a key.
QString shopText(std::string_view key);
// A failure's text without "Exception: ".
std::string failureText(const std::exception& e);
std::string failureText(std::exception_ptr e);
// Runs a flow without waiting for it; its failures are its own.
void runDetached(async::Future<void> flow);
// Monotonic microseconds of the page timers.
Int nowUs(Timers& timers);

enum class SnackTone { plain, success, failure };
struct SnackAction {
  QString label;
  std::function<void()> run;
};

// The snack bar over one window: messages wait their turn.
class ShopSnack : public QFrame {
 public:
  static ShopSnack& of(QWidget* context, const std::shared_ptr<Timers>& timers);
  void show(const QString& text, int ms = 4000, SnackTone tone = SnackTone::plain,
            std::optional<SnackAction> action = std::nullopt);
  // The shown message ("" when none) and every text asked for so far (tests).
  QString text() const;
  const std::vector<QString>& history() const { return history_; }
  SnackTone tone() const { return tone_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ShopSnack(QWidget* window, std::shared_ptr<Timers> timers);
  struct Entry {
    QString text;
    int ms;
    SnackTone tone;
    std::optional<SnackAction> action;
  };
  void next();
  void place();
  std::shared_ptr<Timers> timers_;
  QLabel* label_;
  QPushButton* action_;
  std::deque<Entry> queue_;
  std::optional<SnackAction> current_;
  std::vector<QString> history_;
  SnackTone tone_ = SnackTone::plain;
  bool busy_ = false;
  Timers::Id timer_ = 0;
};
void showSnack(QWidget* context, const ShopServices& s, const QString& text, int ms = 4000,
               SnackTone tone = SnackTone::plain, std::optional<SnackAction> action = std::nullopt);

// The shop's pages pushed over the window, so a payment success can close them all.
class PageStack {
 public:
  // Pushes a full page built by `build`; answers what it closed with (none: back, dismissed,
  // popped).
  template <class T>
  async::Future<std::optional<T>> push(QWidget* context, const controls::ModalBuilder<T>& build) {
    auto future = controls::openModal<T>(context, controls::ModalOverlay::Placement::fullPage, 0,
                                         false, build);
    if (auto* top = controls::ModalOverlay::topmost(context->window())) pages_.push_back(top);
    return future;
  }
  // Every pushed page closed, the last first.
  void popAll();
  int depth() const;

 private:
  std::vector<QPointer<controls::ModalOverlay>> pages_;
};
PageStack& pageStack();

}  // namespace tessik::app::shop
