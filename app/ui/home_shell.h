#pragma once

// What the user sees after start: the pages of the current navigation items in one page
// container, with a side rail in the wide layout and a bottom bar in the narrow one. Pages are
// made on first visit and kept alive, keyed by their label, so switching layouts or pages keeps
// their state. The container follows `currentPageLabelProvider`; a label missing from the
// current layout leaves the shown page where it is. A change of language makes the pages again
// in the new language.

#include <QButtonGroup>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

#include "model/state.h"
#include "model/view_states.h"

namespace tessik::app::ui {

class HomeShell : public QWidget {
 public:
  struct Options {
    std::function<QWidget*(PageLabel, QWidget* parent)> makePage;
    std::function<void()> openSettings;
    // Runs when a back request finds nothing to pop (the app's close request).
    std::function<void()> requestClose;
    // The subscription check; it calls `done` when it has ended. None: ends at once.
    std::function<void(bool force, std::function<void()> done)> checkSubscription;
  };
  HomeShell(state::Container& c, Options options, QWidget* parent = nullptr);
  ~HomeShell() override;

  // The current page, or none before the first one is shown.
  QWidget* currentPage() const;
  std::optional<PageLabel> currentPageLabel() const;
  bool railShown() const;
  bool bottomBarShown() const;
  // The titles of the rail's or the bar's destinations, in order.
  QStringList destinations() const;
  // The back key: pops a sub-page of the current page when it has one, else asks to close.
  void backRequest();
  bool checkingOverlayShown() const;

 protected:
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild(const NavigationState& nav);
  void openPage(PageLabel label);
  QWidget* pageFor(PageLabel label);
  void remakePages();
  void trackContentWidth();
  void runCheck(bool force);
  void setCheckingOverlay(bool shown);

  state::Container& c_;
  Options options_;
  QWidget* rail_ = nullptr;
  QWidget* railButtons_ = nullptr;
  QToolButton* settings_ = nullptr;
  QWidget* bottomBar_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QButtonGroup* railGroup_ = nullptr;
  QButtonGroup* barGroup_ = nullptr;
  std::map<PageLabel, QWidget*> pages_;
  std::vector<PageLabel> shownLabels_;
  bool wide_ = false;
  double lastContentWidth_ = -1;
  QWidget* overlay_ = nullptr;
  bool alreadyChecked_ = false;
  bool forcedCheckDone_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::Subscription navSub_;
  state::Subscription accountRefreshSub_;
};

}  // namespace tessik::app::ui
