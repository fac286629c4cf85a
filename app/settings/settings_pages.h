#pragma once

// The settings screens: the basic configuration, network, DNS and application pages, the
// ports dialog, the About and Developer pages, and the entries the tools page shows for them.
// Every tile watches one field of a stored record and writes it through the record's copy;
// the providers save and apply what changed (live keys 600 ms after the last change, the rest
// at the next setup).
//
// Threads: the event loop's thread.

#include <QLineEdit>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controls/setting_item.h"
#include "core/async.h"
#include "model/state.h"
#include "settings/settings_logic.h"

namespace tessik::app {
class AppDatabase;
class CoreController;
class CredentialStore;
class Preferences;
}  // namespace tessik::app

namespace tessik::app::settings {

// The result of a manual update check: `newer` with an offer, else whether any source
// answered and, when none did, why.
struct ManualCheckResult {
  bool answered = false;
  bool newer = false;
  std::string reason;
};

// What the pages use of the rest of the app.
struct SettingsServices {
  state::Container* container = nullptr;
  // The build's version ("1.2.3").
  std::string version;
  std::function<void(const QString&)> toast;
  // Runs the check and, for a newer version, shows its dialog.
  std::function<async::Future<ManualCheckResult>()> checkForUpdates;
  // Shows the dialog that says the app is the latest version.
  std::function<void()> showLatest;
  CoreController* core = nullptr;
  Preferences* preferences = nullptr;
  std::shared_ptr<AppDatabase> database;
  CredentialStore* credentials = nullptr;
  // The app's home directory; the profiles and scripts directories lie in it.
  std::string home;
  // The ordered exit.
  std::function<void()> exit;
};

// A tile that follows one field: `show` runs now and after every change of the field only.
template <class R, class V>
void followField(controls::SettingItem* item, state::Container& c, const state::Provider<R>& p,
                 std::function<V(const R&)> select,
                 std::function<void(controls::SettingItem*, const V&)> show);

QWidget* makeBasicConfigPage(state::Container& c);
QWidget* makeNetworkPage(state::Container& c);
// The DNS page and its title-bar Reset.
QWidget* makeDnsPage(state::Container& c);
QList<QWidget*> dnsPageActions(state::Container& c, QWidget* page);
QWidget* makeApplicationPage(state::Container& c);
// The dashboard's sheets: "TUN", "System proxy" and "VPN".
enum class DashboardSheet { tun, systemProxy, vpn };
QWidget* makeDashboardSheet(state::Container& c, DashboardSheet sheet);

// The ports dialog's content; `close` ends it.
class PortsDialog : public QWidget {
  Q_OBJECT

 public:
  PortsDialog(state::Container& c, std::function<void()> close, QWidget* parent = nullptr);
  QLineEdit* field(int i) const { return fields_[static_cast<std::size_t>(i)]; }
  QString error(int i) const;
  bool expanded() const { return expanded_; }
  // Shows or hides the four optional ports; the dialog grows or shrinks to its new height in
  // 200 ms on the ease-out quadratic curve, its fields fixed at the top.
  void togglePortsExpanded();
  bool resizing() const { return grow_.state() == QAbstractAnimation::Running; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // Validates all five fields and writes them in one update; false when one is refused.
  bool submitPorts();
  void confirmResetPorts();

 private:
  void revalidate();
  void placeFields();
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  state::Container& c_;
  std::function<void()> close_;
  // The fields' column at its natural height; the dialog shows its top `shownHeight_` of it
  // while the height changes (-1: all of it).
  QWidget* fieldsBox_ = nullptr;
  int shownHeight_ = -1;
  QVariantAnimation grow_;
  std::vector<QLineEdit*> fields_;
  std::vector<QLabel*> errors_;
  std::vector<QWidget*> rows_;
  QWidget* expand_ = nullptr;
  bool expanded_ = false;
  bool edited_ = false;
};
void openPortsDialog(QWidget* context, state::Container& c);

class AboutPage : public QWidget {
  Q_OBJECT

 public:
  AboutPage(SettingsServices services, QWidget* parent = nullptr);
  QWidget* badge() const { return badge_; }
  VersionTapCounter& counter() { return counter_; }
  void enableDeveloperMode();
  void checkForUpdatesFromAbout();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  SettingsServices s_;
  QWidget* badge_ = nullptr;
  VersionTapCounter counter_;
};

class DeveloperPage : public QWidget {
  Q_OBJECT

 public:
  DeveloperPage(SettingsServices services, QWidget* parent = nullptr);
  // 1000 lines "[0]".."[999]" into the log list.
  void fillTestLogs();
  async::Future<void> pruneCache();
  // Without asking: the clean-up, then the exit.
  async::Future<void> clearAllData();

 private:
  void rebuild();
  SettingsServices s_;
  state::Subscription sub_;
};

// The tools page's entries: "Settings" after the language and the theme (the loopback tool,
// the basic configuration, the application), and the "Other" section (the developer page
// while developer mode is on, and About), which follows the developer mode by itself.
std::vector<std::function<QWidget*(QWidget* parent)>> toolsSettingsEntries(SettingsServices s);
QWidget* makeOtherSection(SettingsServices s, QWidget* parent);
// The advanced configuration page's Network and DNS entries.
std::vector<std::function<QWidget*(QWidget* parent)>> advancedConfigEntries(state::Container& c);

// Implementation of the template above.
namespace detail {
// Keeps a subscription alive as long as `owner`.
void keepWith(QObject* owner, state::Subscription sub);
}  // namespace detail

template <class R, class V>
void followField(controls::SettingItem* item, state::Container& c, const state::Provider<R>& p,
                 std::function<V(const R&)> select,
                 std::function<void(controls::SettingItem*, const V&)> show) {
  show(item, select(c.read(p)));
  QPointer<controls::SettingItem> guard(item);
  detail::keepWith(
      item, c.listen<R>(p, [guard, select, show](const std::optional<R>& before, const R& after) {
        if (!guard) return;
        const V next = select(after);
        if (before && select(*before) == next) return;
        show(guard, next);
      }));
}

}  // namespace tessik::app::settings
