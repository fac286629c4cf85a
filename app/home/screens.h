#pragma once

// The screens of the app without an account, made and wired in one place: the pages the home
// shell shows (dashboard, logs, resources), the tools page with the way to the profiles,
// proxies, connections, rules and scripts, and the app's log sink. The composition root hands
// it the shared objects; everything it makes lives as long as it does.
//
// Threads: the event loop's thread.

#include <QWidget>
#include <memory>

#include "controls/setting_item.h"
#include "core/app_paths.h"
#include "core/core_runtime.h"
#include "home/dashboard_page.h"
#include "home/home_logic.h"
#include "model/app_controller.h"
#include "model/credential_store.h"
#include "model/id_generator.h"
#include "model/preferences.h"
#include "profiles/subscription.h"

namespace tessik::app::home {

// An entry that opens `make`'s page through `openAdaptive` over the page it stands on, with a
// back arrow or close cross that returns there; `actions` adds the page's own to its title bar.
controls::OpenPageDelegate openPageDelegate(QString title, int width,
                                            std::function<QWidget*()> make,
                                            std::function<QList<QWidget*>(QWidget*)> actions = {});

// A section's title row (the tools page's "More", "Settings", "Other"): 16 left, 24 above, 8
// right and 8 below.
QWidget* sectionTitle(const QString& text, QWidget* parent);

// What other areas add to the tools page, read each time it opens: "Settings" entries after
// the language and the theme, whole sections after "Settings", and the advanced configuration
// page's entries before its rules and scripts.
struct ToolsAdditions {
  using Make = std::function<QWidget*(QWidget* parent)>;
  std::vector<Make> settings;
  std::vector<Make> sections;
  std::vector<Make> advanced;
};
extern const state::Provider<std::shared_ptr<const ToolsAdditions>> toolsAdditionsProvider;

class Screens {
 public:
  struct Options {
    state::Container* container = nullptr;
    AppController* controller = nullptr;
    CoreRuntime* runtime = nullptr;
    AppPaths* paths = nullptr;
    std::string appVersion;
    // Tells the user something (the message layer).
    std::function<void(const std::string&)> toast;
    // The user's Start or Stop; none: the core runtime's status change as it is.
    std::function<void(bool)> setStarted;
    // The tools page's "Settings" section below its entries (the language, the theme, ...),
    // each made for the page being opened; none: no section.
    std::vector<std::function<QWidget*(QWidget* parent)>> settingsEntries;
    // Where the chain proxies are stored (their credentials in the second).
    Preferences* preferences = nullptr;
    CredentialStore* credentials = nullptr;
  };
  explicit Screens(Options options);
  ~Screens();

  // The page of a navigation item, or none for the items it does not make.
  QWidget* makePage(PageLabel label, QWidget* parent);
  // The dashboard made last, or none.
  DashboardPage* dashboard() const { return dashboard_; }

  void openTools(QWidget* context);
  void openProfiles(QWidget* context);
  void openProxies(QWidget* context);
  void openConnections(QWidget* context);
  void openChainProxy(QWidget* context);
  // The advanced configuration page: the way to the added rules and the override scripts.
  QWidget* makeAdvancedConfigPage();

  profiles::ProfileServices profileServices();
  CoreCalls& core() { return core_; }

 private:
  ChangeProxyContext changeContext();

  Options o_;
  IdGenerator ids_;
  profiles::SubscriptionClient client_;
  CoreCalls core_;
  AppLogSinkGuard logSink_;
  QPointer<DashboardPage> dashboard_;
  state::Subscription uaSub_;
};

}  // namespace tessik::app::home
