#pragma once

// The pages of the home shell: the dashboard's cards, the logs, the external resources, and a
// plain page for what this version does not offer yet. Thin: they read providers and call the
// operations the shell hands them.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QWidget>
#include <functional>
#include <optional>

#include "model/core_messages.h"
#include "model/state.h"

namespace tessik::app::ui {

class DashboardPage : public QWidget {
 public:
  struct Actions {
    std::function<void(bool)> setStarted;
    std::function<void(bool)> setSystemProxy;
  };
  DashboardPage(state::Container& c, Actions actions, QWidget* parent = nullptr);

  void showStarted(bool started);
  void showSystemProxy(bool enabled, const QString& cardText);
  void showCoreStatus(const QString& text);
  // None, or a subscription that reported nothing: the card is hidden.
  void showSubscription(const std::optional<SubscriptionInfo>& info);
  // The running proxy's figures: the last two-second sample (per second), the totals since the
  // start, and the connections the core reported.
  void showTraffic(const std::optional<Traffic>& speed, const Traffic& total,
                   std::size_t connections);

 private:
  Actions actions_;
  QCheckBox* start_ = nullptr;
  QCheckBox* systemProxy_ = nullptr;
  QLabel* proxyCard_ = nullptr;
  QLabel* coreStatus_ = nullptr;
  QLabel* localIp_ = nullptr;
  QLabel* subscription_ = nullptr;
  QLabel* traffic_ = nullptr;
  bool updating_ = false;
  state::Subscription localIpSub_;
  state::Subscription subscriptionSub_;
  state::Subscription speedSub_;
  state::Subscription totalSub_;
  state::Subscription connectionsSub_;
};

// The log lines the app and the core reported, newest last, with a filter on their text.
class LogsPage : public QWidget {
 public:
  explicit LogsPage(state::Container& c, QWidget* parent = nullptr);
  int shownLines() const;

 private:
  void refill();
  state::Container& c_;
  QLineEdit* filter_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* empty_ = nullptr;
  state::Subscription logsSub_;
};

// The proxy and rule providers of the running profile.
class ResourcesPage : public QWidget {
 public:
  explicit ResourcesPage(state::Container& c, QWidget* parent = nullptr);

 private:
  void refill();
  state::Container& c_;
  QListWidget* list_ = nullptr;
  QLabel* empty_ = nullptr;
  state::Subscription providersSub_;
};

class PlaceholderPage : public QWidget {
 public:
  PlaceholderPage(const QString& title, QWidget* parent = nullptr);
};

}  // namespace tessik::app::ui
