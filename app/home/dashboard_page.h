#pragma once

// The home page: the connection card (the current profile with its usage, the node of the
// current group, the outbound mode and the start button) over a plain backdrop, and the card
// grid below it (traffic, system proxy, TUN, local address, chain proxy). Thin: it reads providers
// and calls the controller and the core runtime.
//
// Threads: the event loop's thread.

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

#include "controls/setting_item.h"
#include "home/home_logic.h"

namespace tessik::app::home {

// Views other areas place above the connection card (the account's notice bar), made for each
// new dashboard; none by default.
using DashboardAdditions = std::vector<std::function<QWidget*(QWidget* parent)>>;
extern const state::Provider<std::shared_ptr<const DashboardAdditions>> dashboardAdditionsProvider;

// The outbound-mode switch: rule, global, direct; a choice equal to the current mode does
// nothing.
class OutboundModeCard : public QFrame {
  Q_OBJECT

 public:
  OutboundModeCard(state::Container& c, AppController& controller, QWidget* parent = nullptr);
  QAbstractButton* button(Mode mode) const;

 private:
  QButtonGroup* group_;
  state::Subscription sub_;
};

// The start and stop button, with the run time while the proxy runs; busy (no taps) until the
// app's initialisation has made its start decision. A start is refused with
// the plan's warning while the plan is not valid; it turns the system proxy on when it is off,
// and asks for the start after 300 ms, a burst of taps being one.
class StartButton : public QPushButton {
  Q_OBJECT

 public:
  static constexpr int kDebounceMs = 300;
  StartButton(state::Container& c, AppController& controller, CoreCalls* core,
              std::shared_ptr<Timers> timers, QWidget* parent = nullptr);
  ~StartButton() override;
  void tap();

 private:
  void refresh();
  state::Container& c_;
  AppController& controller_;
  CoreCalls* core_;
  std::shared_ptr<Timers> timers_;
  Timers::Id pending_ = 0;
  std::optional<bool> wanted_;
  std::vector<state::Subscription> subs_;
};

// Holds the node list out of the frame of the card that opens it: a spinner until the host's
// own first frame has been painted, then the list `build` makes, and then `afterFirstFrame`.
class NodeListHost : public QStackedWidget {
  Q_OBJECT

 public:
  NodeListHost(std::function<QWidget*(QWidget* parent)> build,
               std::function<void()> afterFirstFrame, QWidget* parent = nullptr);
  bool ready() const { return ready_; }

 private:
  void becomeReady();
  std::function<QWidget*(QWidget*)> build_;
  std::function<void()> afterFirstFrame_;
  bool ready_ = false;
  bool scheduled_ = false;
};

// The node of the current group: a list of its members, shown once its host is ready; a
// choice goes through the debounced proxy change.
class NodeSelectionCard : public QFrame {
  Q_OBJECT

 public:
  NodeSelectionCard(state::Container& c, ChangeProxyContext change, QWidget* parent = nullptr);
  // None until the host is ready.
  QComboBox* nodes() const { return nodes_; }
  QLabel* groupLabel() const { return group_; }
  NodeListHost* host() const { return host_; }

 private:
  QWidget* buildList(QWidget* parent);
  void refill();
  // The group the card shows: the profile's chosen one, else GLOBAL in the global mode and
  // the first other group in the other modes.
  const Group* currentGroup();
  state::Container& c_;
  ChangeProxyContext change_;
  std::vector<Group> groups_;
  QLabel* group_;
  NodeListHost* host_;
  QComboBox* nodes_ = nullptr;
  QLabel* delay_ = nullptr;
  bool filling_ = false;
  std::vector<state::Subscription> subs_;
};

// The sheets another area opens from the dashboard's switch cards (TUN, system proxy, VPN): a
// tap on the card opens its sheet, the card's switch still switches. None: the cards switch.
struct DashboardSheets {
  std::function<QWidget*(DashboardWidget card)> make;
};
extern const state::Provider<std::shared_ptr<const DashboardSheets>> dashboardSheetsProvider;

// The title of a card of the grid and of its tile in the card picker.
QString dashboardWidgetTitle(DashboardWidget w);

class DashboardPage : public QWidget {
  Q_OBJECT

 public:
  struct Actions {
    ChangeProxyContext change;
    CoreCalls* core = nullptr;
    std::shared_ptr<Timers> timers;
    std::function<void(QWidget* context)> openProfiles;
    std::function<void(QWidget* context)> openConnections;
    std::function<void(QWidget* context)> openChainProxy;
  };
  DashboardPage(state::Container& c, Actions actions, QWidget* parent = nullptr);
  QLabel* profileLabel() const { return profile_; }
  QLabel* usageLabel() const { return usage_; }
  StartButton* startButton() const { return start_; }
  QLabel* trafficLabel() const { return traffic_; }
  QLabel* localIpLabel() const { return localIp_; }
  QLabel* coreStatusLabel() const { return coreStatus_; }
  void showCoreStatus(const QString& text);
  // What the desktop's proxy setting says now, under the system proxy switch.
  void showSystemProxyNote(const QString& text);
  // The card picker ("Feature"): the cards the setting does not list yet; a chosen one is
  // added at the end of the setting's list.
  std::vector<DashboardWidget> addableWidgets() const;
  void openFeaturePicker();
  void addWidget(DashboardWidget w);
  QToolButton* featureButton() const { return feature_; }
  // The sheet of a switch card, when an area brought one.
  void openCardSheet(DashboardWidget card);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refreshProfile();
  void refreshCards();
  void layoutCards();

  state::Container& c_;
  Actions actions_;
  QLabel* profile_ = nullptr;
  QLabel* usage_ = nullptr;
  QLabel* coreStatus_ = nullptr;
  StartButton* start_ = nullptr;
  QGridLayout* grid_ = nullptr;
  std::vector<std::pair<DashboardWidget, QWidget*>> cards_;
  OutboundModeCard* mode_ = nullptr;
  QToolButton* feature_ = nullptr;
  QLabel* traffic_ = nullptr;
  QLabel* localIp_ = nullptr;
  controls::SettingItem* systemProxy_ = nullptr;
  controls::SettingItem* tun_ = nullptr;
  controls::SettingItem* vpn_ = nullptr;
  int columns_ = 0;
  std::vector<state::Subscription> subs_;
};

}  // namespace tessik::app::home
