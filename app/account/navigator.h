#pragma once

// The app's named routes as a stack of pages: "/" the start page, "/login", "/register",
// "/reset_password", "/change_password" and "/home" (built by the root). Replacing a route deletes
// the pages it removes; a page's asynchronous steps therefore check that it is still shown. Snack
// messages lie over whatever page is on top, so one shown just before a page closes stays visible
// on the page below.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QStackedWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/timers.h"

namespace tessik::app::account {

class Navigator : public QWidget {
 public:
  // Builds the page of a route, or none for an unknown one.
  using Builder = std::function<QWidget*(const std::string& route, Navigator& nav)>;
  Navigator(Builder builder, std::shared_ptr<Timers> timers, QWidget* parent = nullptr);
  ~Navigator() override;

  void push(const std::string& route);
  void pop();
  // The top route replaced by `route`.
  void replaceTop(const std::string& route);
  // Every route removed, then `route` pushed.
  void replaceAll(const std::string& route);

  std::string currentRoute() const;
  QWidget* currentPage() const;
  std::vector<std::string> routes() const;
  // Runs after every change of the top route.
  std::function<void(const std::string& route)> onRouteChange;

  // A one-line message at the bottom for `ms` (the pages' 4 s and the invite code's 2 s).
  void showSnack(const QString& text, int ms = 4000, bool primary = false);
  QString snackText() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void shown();
  void placeSnack();
  Builder builder_;
  std::shared_ptr<Timers> timers_;
  QStackedWidget* stack_;
  std::vector<std::pair<std::string, QWidget*>> entries_;
  QLabel* snack_;
  Timers::Id snackTimer_ = 0;
};

}  // namespace tessik::app::account
