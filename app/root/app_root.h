#pragma once

// The composition root of the app `tessik`: it builds the app's areas in their order and wires
// them to each other. Start gate (one instance, the lock, the route decision), state (the
// stored settings, the database, the provider container), appearance (palette, text size,
// locale), core (the core's process and channel, the helper service's client), the five
// managers (settings and groups, core, desktop proxy, tray menu, start at login), window,
// shell (the home shell over a page registry the screen areas fill), tray, exit, update
// check and the mount (the work after the first frame).
//
// An area of its own (the sign-in road, the TUN switch, the screens) hangs on through an
// `Area` function listed in root/areas.cpp: it runs once the state, the core, the panel and
// the managers exist and before the window shows its first route, and may fill pages, add
// routes, set the route decider and keep objects alive in `keep`.

#include <QApplication>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/enums.h"
#include "root/page_registry.h"
#include "root/start_gate.h"

namespace tessik::app {
class AppDatabase;
class AppPaths;
class CoreRuntime;
class CredentialStore;
class HelperServiceClient;
class HttpService;
class MessageLayer;
class Preferences;
namespace state {
class Container;
}
namespace panel {
class PanelServices;
}
namespace ui {
class AppActivity;
class MainWindow;
}  // namespace ui
namespace controls {
class MessageLayer;
}
}  // namespace tessik::app

namespace tessik::app::root {

class AppRoot {
 public:
  using Area = std::function<void(AppRoot&)>;
  using RouteFactory = std::function<QWidget*(QWidget* parent)>;

  AppRoot(QApplication& app, std::vector<std::string> args, std::vector<Area> areas);
  ~AppRoot();
  AppRoot(const AppRoot&) = delete;
  AppRoot& operator=(const AppRoot&) = delete;

  // Runs start-up and then the event loop; the process's exit code. A start that may not go
  // on (a second instance, a held lock) answers 0 at once.
  int run();

  // For the areas.
  StartGate& startGate() { return gate_; }
  PageRegistry& pages() { return pages_; }
  state::Container& container();
  Preferences& preferences();
  AppDatabase& database();
  AppPaths& paths();
  CoreRuntime& runtime();
  HelperServiceClient& helper();
  // The desktop's secret store (chain proxy credentials, the panel's session).
  CredentialStore& credentials();
  // Subscriptions download through it (the app's proxy, the subscription user agent).
  HttpService& subscriptionHttp();
  panel::PanelServices& panel();
  MessageLayer& messages();
  // The toasts over the whole window (sheets and dialogs open there too).
  controls::MessageLayer& messageLayer();
  ui::MainWindow& window();
  // The application's lifecycle, one source for the root's resume work and the pages that
  // keep periodic work only while the app is in the foreground.
  const std::shared_ptr<ui::AppActivity>& activity();
  // The home directory (the app's support directory).
  const QString& home() const { return home_; }

  // A route the window can show in place of the home shell ("/login", ...). The home route
  // (`kHomeRoute`) is the root's own.
  void addRoute(std::string path, RouteFactory make);
  // Replaces the window's content by the route's page; an unknown route goes home.
  void showRoute(const std::string& path);
  const std::string& currentRoute() const { return route_; }
  // Runs after the first frame, once the core is initialised and the start decided.
  void onCoreReady(std::function<void()> f);
  // Objects an area keeps alive as long as the root.
  void keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }
  // Starts the ordered exit (once).
  void requestExit();

  // The home shell's gear: opens the tools page over `context`. None: nothing opens.
  void setOpenTools(std::function<void(QWidget* context)> open) { openTools_ = std::move(open); }
  // The home shell's subscription check; it calls `done` when it has ended. None: it ends at
  // once.
  using SubscriptionCheck = std::function<void(bool force, std::function<void()> done)>;
  void setSubscriptionCheck(SubscriptionCheck check) { subscriptionCheck_ = std::move(check); }
  // What the desktop's proxy setting says now (on at our port, off, no desktop, its error),
  // and a call after each change of it.
  QString systemProxyNote() const;
  void onSystemProxyNote(std::function<void()> f) { proxyNoteListeners_.push_back(std::move(f)); }
  // A Start or Stop as the user's: a Start that cannot start says why (a toast) and does
  // nothing; one during the initialisation is carried out after it.
  void requestStart(bool on);

 private:
  struct Parts;
  bool openState();
  void buildAppearance();
  void buildCore();
  void buildManagers();
  void buildPanel();
  void buildWindow();
  void buildShell();
  void buildTray();
  void buildExit();
  void buildUpdateCheck();
  void mount();
  void endProcess();

  QApplication& app_;
  std::vector<std::string> args_;
  std::vector<Area> areas_;
  QString home_;
  StartGate gate_;
  PageRegistry pages_;
  std::map<std::string, RouteFactory> routes_;
  std::string route_;
  std::vector<std::function<void()>> coreReady_;
  std::vector<std::shared_ptr<void>> kept_;
  std::function<void(QWidget*)> openTools_;
  SubscriptionCheck subscriptionCheck_;
  std::vector<std::function<void()>> proxyNoteListeners_;
  std::unique_ptr<Parts> p_;
};

// Start-up checkpoints on standard error when TESSIK_START_TRACE is set: milliseconds since
// the process began (the kernel's start time, so loading the libraries counts too).
void startTrace(const char* what);

// The areas this build hangs onto the root, in order (root/areas.cpp).
std::vector<AppRoot::Area> appAreas();

}  // namespace tessik::app::root
