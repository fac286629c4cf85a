#pragma once

// The pages of the home shell: the dashboard's cards, the logs, the external resources, and a
// plain page for what this version does not offer yet. Thin: they read providers and call the
// operations the shell hands them.

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "model/core_messages.h"
#include "model/state.h"

namespace tessik::app::ui {

// What the system-proxy card says: the desktop's proxy points at our port, is not set by us,
// cannot be set on this desktop, or the desktop refused (its error, as it gave it).
struct SystemProxyCard {
  enum class Kind { on, off, noDesktop, error };
  Kind kind = Kind::off;
  int port = 0;
  QString error;
};

class DashboardPage : public QWidget {
 public:
  struct Actions {
    std::function<void(bool)> setStarted;
    std::function<void(bool)> setSystemProxy;
  };
  DashboardPage(state::Container& c, Actions actions, QWidget* parent = nullptr);

  void showStarted(bool started);
  void showSystemProxy(bool enabled, const SystemProxyCard& card);
  void showCoreStatus(CoreStatus status);
  // None, or a subscription that reported nothing: the card is hidden.
  void showSubscription(const std::optional<SubscriptionInfo>& info);
  // The running proxy's figures: the last two-second sample (per second), the totals since the
  // start, and the connections the core reported.
  void showTraffic(const std::optional<Traffic>& speed, const Traffic& total,
                   std::size_t connections);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retext();
  void showLocalIp();
  Actions actions_;
  QLabel* title_ = nullptr;
  SystemProxyCard card_;
  CoreStatus coreStatusValue_ = CoreStatus::connecting;
  std::optional<std::optional<std::string>> localIpValue_;
  std::optional<SubscriptionInfo> subscriptionValue_;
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

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retext();
  void refill();
  QLabel* title_ = nullptr;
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

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retext();
  void refill();
  QLabel* title_ = nullptr;
  QLabel* description_ = nullptr;
  state::Container& c_;
  QListWidget* list_ = nullptr;
  QLabel* empty_ = nullptr;
  state::Subscription providersSub_;
};

// A page this version does not offer yet, titled by the text of a message key.
class PlaceholderPage : public QWidget {
 public:
  PlaceholderPage(std::string titleKey, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retext();
  std::string titleKey_;
  QLabel* title_ = nullptr;
  QLabel* note_ = nullptr;
};

}  // namespace tessik::app::ui
