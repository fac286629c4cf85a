#include "root/app_root.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "controls/message_layer.h"
#include "core/app_paths.h"
#include "core/core_events.h"
#include "core/core_runtime.h"
#include "core/debouncer.h"
#include "core/helper_service.h"
#include "core/http_service.h"
#include "home/home_logic.h"
#include "l10n/locale_text.h"
#include "l10n/message_loader.h"
#include "model/app_controller.h"
#include "model/app_database.h"
#include "model/app_log.h"
#include "model/id_generator.h"
#include "model/preferences.h"
#include "model/providers.h"
#include "model/qt_post.h"
#include "model/record.h"
#include "model/settings_store.h"
#include "model/state.h"
#include "panel/app_http.h"
#include "panel/embedded_core.h"
#include "panel/panel_services.h"
#include "root/app_exit.h"
#include "root/app_window.h"
#include "root/appearance.h"
#include "root/managers.h"
#include "root/mount.h"
#include "shell/autostart.h"
#include "shell/connectivity.h"
#include "shell/navigation.h"
#include "shell/ordered_exit.h"
#include "shell/profile_helpers.h"
#include "shell/proxy_guard.h"
#include "shell/render_pause.h"
#include "shell/root_lifecycle.h"
#include "shell/stored_config.h"
#include "shell/system_proxy.h"
#include "shell/system_proxy_channel.h"
#include "shell/tray_model.h"
#include "shell/update_check.h"
#include "shell/window_geometry.h"
#include "ui/app_activity.h"
#include "ui/app_messages.h"
#include "ui/color_scheme.h"
#include "ui/desktop_brightness.h"
#include "ui/home_shell.h"
#include "ui/init_error_page.h"
#include "ui/main_window.h"
#include "ui/root_view.h"
#include "ui/theme.h"
#include "ui/tray_view.h"
#include "ui/update_dialog.h"
#include "ui/view_caches.h"

namespace tessik::app::root {

using namespace providers;

void startTrace(const char* what) {
  static const bool on = qEnvironmentVariableIsSet("TESSIK_START_TRACE");
  if (!on) return;
  static const double startMs = [] {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Field 22, counted after the command name's closing parenthesis (field 2).
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return std::stod(field) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }();
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const double ms =
      static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
  std::fprintf(stderr, "start %8.1f ms  %s\n", ms - startMs, what);
}

namespace {

// Runs `f` once the widget has painted its first frame (at once when it is hidden): the work
// that frame does not need waits behind it.
void afterFirstPaint(QWidget* widget, std::function<void()> f) {
  if (!widget->isVisible()) {
    QTimer::singleShot(0, widget, std::move(f));
    return;
  }
  struct Filter : QObject {
    std::function<void()> f;
    void fire() {
      if (!f) return;
      // After this paint reaches the screen.
      QTimer::singleShot(0, parent(), std::move(f));
      f = nullptr;
      deleteLater();
    }
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint || e->type() == QEvent::UpdateRequest) fire();
      return false;
    }
  };
  auto* filter = new Filter;
  filter->setParent(widget);
  filter->f = std::move(f);
  widget->installEventFilter(filter);
  // A platform that never paints a covered top-level window must not hold the start back.
  QTimer::singleShot(1000, filter, [filter] { filter->fire(); });
}

std::string coreProgramPath() {
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate : {dir + "/tessikCore", dir + "/../core/tessikCore"}) {
    if (QFileInfo(candidate).isExecutable())
      return QFileInfo(candidate).canonicalFilePath().toStdString();
  }
  return (dir + "/tessikCore").toStdString();
}

// The helper service's program, beside the app or in the build tree's helper directory.
std::string helperProgramPath() {
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate :
       {dir + "/tessikHelperService", dir + "/../helper/tessikHelperService"}) {
    if (QFileInfo(candidate).isExecutable())
      return QFileInfo(candidate).canonicalFilePath().toStdString();
  }
  return (dir + "/tessikHelperService").toStdString();
}

}  // namespace

// Everything the areas own, in the order they are built (and destroyed in reverse).
struct AppRoot::Parts {
  // Start gate's neighbours: the desktop proxy's journal and guard.
  std::string journal;
  std::unique_ptr<shell::GuardProcess> guard;
  std::unique_ptr<shell::SystemProxyChannel> channel;

  // State.
  std::unique_ptr<Preferences> prefs;
  std::shared_ptr<AppDatabase> db;
  std::unique_ptr<state::Container> c;

  // Appearance.
  std::optional<QDBusConnection> sessionBus;
  std::unique_ptr<Appearance> appearance;
  std::unique_ptr<ui::DesktopBrightness> brightness;

  // Core.
  AppController* controller = nullptr;
  HttpService http;
  std::unique_ptr<SystemdServiceManager> serviceManager;
  std::unique_ptr<HelperServiceClient> helper;
  async::Promise<void> coreDigestReady;
  async::Future<void> coreDigest = coreDigestReady.future();
  AppPaths paths;
  std::unique_ptr<CredentialStore> secrets;
  std::unique_ptr<controls::MessageLayer> toasts;
  std::unique_ptr<CoreRuntime> runtime;

  // Managers.
  std::unique_ptr<AppStateManager> appState;
  std::unique_ptr<SystemProxyManager> systemProxy;
  std::unique_ptr<TrayMenuManager> trayMenu;
  std::unique_ptr<WindowStateManager> windowState;
  std::unique_ptr<shell::AutoLaunch> autoLaunch;

  // Panel (the service's client; its screens are areas of their own).
  panel::CoreSetupQueue panelSetupQueue;
  std::unique_ptr<panel::PanelServices> panelServices;
  HttpService subscriptionHttp;

  // Window.
  std::unique_ptr<AppWindow> appWindow;
  ui::MainWindow* window = nullptr;
  shell::RenderPauser* renderPauser = nullptr;

  // Lifecycle: the application's state changes, told to the resume work and the pages.
  std::shared_ptr<ui::AppActivity> activity = ui::AppActivity::ofApplication();

  // Tray.
  ui::TrayView tray;
  std::unique_ptr<shell::TrayActions> trayActions;

  // Exit.
  bool exiting = false;
  std::unique_ptr<AppExit> orderedExit;
  std::function<void()> handleExit;

  // Update check.
  std::unique_ptr<shell::UpdateChecker> updateChecker;
  std::unique_ptr<ui::UpdateUi> updateUi;

  // Mount.
  std::unique_ptr<shell::LocalIpUpdater> localIp;
  std::unique_ptr<shell::ConnectivityMonitor> connectivity;
  std::unique_ptr<shell::RootLifecycle> lifecycle;

  void saveNow() { saveConfig(*prefs, c->read(configProvider)); }
  void showWindow() { appWindow->show(); }
  void hideWindow() { appWindow->hide(); }
  // The close request of the window and the title bar: a page may block it; otherwise the
  // tray keeps the app when minimise-on-exit is on, else the app ends.
  void requestClose() {
    if (c->read(backBlockProvider)) return;
    if (!c->read(appSettingProvider).minimizeOnExit) {
      handleExit();
      return;
    }
    appState->saveNow();
    hideWindow();
  }
  std::vector<std::function<void()>>* proxyNoteListeners = nullptr;
  void refreshProxyCard() {
    for (const auto& f : *proxyNoteListeners) f();
  }
};

AppRoot::AppRoot(QApplication& app, std::vector<std::string> args, std::vector<Area> areas)
    : app_(app), args_(std::move(args)), areas_(std::move(areas)) {}

AppRoot::~AppRoot() = default;

state::Container& AppRoot::container() {
  return *p_->c;
}
Preferences& AppRoot::preferences() {
  return *p_->prefs;
}
AppDatabase& AppRoot::database() {
  return *p_->db;
}
AppPaths& AppRoot::paths() {
  return p_->paths;
}
CoreRuntime& AppRoot::runtime() {
  return *p_->runtime;
}
CredentialStore& AppRoot::credentials() {
  return *p_->secrets;
}
HelperServiceClient& AppRoot::helper() {
  return *p_->helper;
}
HttpService& AppRoot::subscriptionHttp() {
  return p_->subscriptionHttp;
}
panel::PanelServices& AppRoot::panel() {
  return *p_->panelServices;
}
MessageLayer& AppRoot::messages() {
  return *p_->toasts;
}
controls::MessageLayer& AppRoot::messageLayer() {
  return *p_->toasts;
}
ui::MainWindow& AppRoot::window() {
  return *p_->window;
}
const std::shared_ptr<ui::AppActivity>& AppRoot::activity() {
  return p_->activity;
}

void AppRoot::addRoute(std::string path, RouteFactory make) {
  routes_[std::move(path)] = std::move(make);
}

void AppRoot::onCoreReady(std::function<void()> f) {
  coreReady_.push_back(std::move(f));
}

void AppRoot::requestExit() {
  // Until the ordered exit exists (start-up, the init-failure screen) the loop just ends.
  if (p_ && p_->handleExit) {
    p_->handleExit();
  } else {
    QCoreApplication::exit(0);
  }
}

void AppRoot::showRoute(const std::string& path) {
  auto it = routes_.find(path);
  if (it == routes_.end()) it = routes_.find(kHomeRoute);
  route_ = it->first;
  p_->window->setContent(it->second(p_->window));
}

void AppRoot::endProcess() {
  // Nothing of this run needs its destructors: the guard sees its pipe end and restores
  // whatever a journal still holds.
  gate_.releaseLock();
  std::fflush(nullptr);
  ::_exit(0);
}

int AppRoot::run() {
  home_ = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  QDir().mkpath(home_);
  if (!gate_.admit(args_, home_)) return 0;
  // Only an admitted start builds anything (the tray alone opens a bus connection).
  p_ = std::make_unique<Parts>();
  // A build started as the app is no pre-release (only a bare test build marks itself so).
  globalState().isPreRelease = false;

  // A run killed while it pointed the desktop at its port left a journal: undo it before
  // anything else can fail.
  p_->journal = (home_ + "/" + shell::kProxyJournalName).toStdString();
  if (auto restored = shell::restoreFromJournal(p_->journal); !restored) {
    logApp("system proxy: restore at start failed: " + restored.error(), AppLogLevel::error);
  }
  // The guard's own small program beside the app; without it, the app's executable in its
  // guard role (same journal code, more memory).
  const QString guardProgram = QCoreApplication::applicationDirPath() + "/tessikProxyGuard";
  p_->guard = std::make_unique<shell::GuardProcess>(QFileInfo(guardProgram).isExecutable()
                                                        ? guardProgram
                                                        : QCoreApplication::applicationFilePath(),
                                                    QString::fromStdString(p_->journal));
  p_->guard->start();
  const auto desktop =
      shell::desktopFromEnvironment(qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString());
  p_->channel = std::make_unique<shell::SystemProxyChannel>(
      std::make_unique<shell::SystemProxy>(p_->journal, shell::makeBackend(desktop)));
  startTrace("lock, journal, guard");

  if (!openState()) return 0;
  startTrace("settings and database");
  buildAppearance();
  buildCore();
  buildManagers();
  buildPanel();
  buildWindow();
  buildShell();
  for (const Area& area : areas_) area(*this);
  buildTray();
  buildExit();
  buildUpdateCheck();
  mount();
  return app_.exec();
}

bool AppRoot::openState() {
  auto& p = *p_;
  p.prefs =
      std::make_unique<Preferences>((home_ + "/preferences.json").toStdString(), eventLoopPost());
  p.db = std::make_shared<AppDatabase>((home_ + "/database.sqlite").toStdString(), eventLoopPost());
  // A preferences store that cannot be opened (a directory in its place, no access): ask, and
  // end either way; the next start makes a fresh one. Only a file (or an empty directory) is
  // deleted, never a tree the user put there.
  if (!p.prefs->available()) {
    const auto answer = QMessageBox::question(nullptr, l10n::currentMessages().tip(),
                                              l10n::currentMessages().cacheCorrupt());
    if (answer == QMessageBox::Yes) {
      std::error_code ec;
      std::filesystem::remove(p.prefs->path(), ec);
    }
    endProcess();
  }
  auto showInitError = [this](const QString& error, const QString& during) {
    ui::InitErrorPage page(error, during);
    page.show();
    QApplication::setQuitOnLastWindowClosed(true);
    app_.exec();
    endProcess();
  };
  // The database is opened (and its schema version checked) before anything reads it; a file
  // of another version is left untouched and start-up stops with the reason.
  if (auto opened = p.db->runSync<int>([](DbSession& session) {
        session.exec("SELECT 1");
        return 0;
      });
      !opened) {
    showInitError(QString::fromStdString(opened.error().message),
                  QStringLiteral("opening ") + home_ + QStringLiteral("/database.sqlite"));
    return false;
  }
  p.c = std::make_unique<state::Container>(
      std::vector<state::Override>{state::overrideWithValue(appDatabaseProvider, p.db),
                                   shell::currentNavigationItemsOverride()},
      eventLoopPost());
  auto& c = *p.c;
  IdGenerator ids;
  std::optional<Config> migrated;
  try {
    migrated = shell::migrateStoredConfig(*p.prefs, *p.db, ids, home_.toStdString(),
                                          QDateTime::currentDateTimeUtc()
                                              .toString(QStringLiteral("yyyyMMdd-HHmmss"))
                                              .toStdString())
                   .config;
  } catch (const shell::MigrationError& e) {
    // The old settings stay as they are (still version 0): the next start tries again.
    showInitError(QString::fromUtf8(e.what()),
                  QStringLiteral("converting the stored settings in ") + home_);
    return false;
  }
  const Config& config = *migrated;
  c.set(currentProfileIdProvider, config.currentProfileId);
  c.set(overrideDnsProvider, config.overrideDns);
  c.set(davSettingProvider, config.davProps);
  c.set(proxiesStyleSettingProvider, config.proxiesStyleProps);
  c.set(networkSettingProvider, config.networkProps);
  c.set(appSettingProvider, config.appSettingProps);
  c.set(patchKorvexConfigProvider, config.patchKorvexConfig);
  c.set(vpnSettingProvider, config.vpnProps);
  c.set(themeSettingProvider, config.themeProps);
  c.set(windowSettingProvider, config.windowProps);
  return true;
}

void AppRoot::buildAppearance() {
  auto& p = *p_;
  // The desktop's portal tells its accent colour and text size before the window is built,
  // and its brightness changes later on (watched once the first frame is out).
  p.sessionBus = ui::desktopSessionBus();
  p.appearance = std::make_unique<Appearance>(*p.c, Appearance::fromSession(p.sessionBus));
  startTrace("desktop appearance, theme");
}

void AppRoot::buildCore() {
  auto& p = *p_;
  auto& c = *p.c;
  p.controller = &AppController::instance();
  p.controller->attach(c);
  // The helper service runs the core as root for TUN mode; systemd installs and starts it. An
  // app without the helper program beside it (a copy of the app alone) has no helper: its TUN
  // switch only changes the setting.
  const std::string helperProgram = helperProgramPath();
  if (QFileInfo(QString::fromStdString(helperProgram)).isExecutable()) {
    p.serviceManager = std::make_unique<SystemdServiceManager>(helperProgram);
  }
  p.helper = std::make_unique<HelperServiceClient>(
      HelperServiceClient::Options{&p.http,
                                   p.serviceManager.get(),
                                   // Hashed in the background after the first frame.
                                   {},
                                   coreProgramPath(),
                                   home_.toStdString(),
                                   HelperLayout{},
                                   {std::begin(kHelperPorts), std::end(kHelperPorts)},
                                   makeEventLoopTimers()});
  startTrace("helper client");
  p.paths.completeSupport(home_.toStdString());
  p.paths.completeTemporary(QDir::tempPath().toStdString());
  p.paths.completeDownloads(std::nullopt);
  p.toasts = std::make_unique<controls::MessageLayer>(
      makeEventLoopTimers(),
      controls::MessageLayer::Hooks{
          [&p](const QString& title, const QString& text) {
            QMessageBox::information(p.window, title, text);
          },
          [&p] { return p.window && p.window->isVisible() && p.window->isActiveWindow(); },
          {}});
  // The desktop's secret store: the chain proxies' credentials and the panel's session.
  p.secrets = makeSystemCredentialStore();
  CoreRuntime::Options options;
  options.messages = p.toasts.get();
  options.credentials = p.secrets.get();
  options.container = &c;
  options.paths = &p.paths;
  options.preferences = p.prefs.get();
  options.core = {coreProgramPath(), {}};
  if (p.serviceManager) options.helper = p.helper.get();
  options.tunNeedsHelper = true;
  options.text = [](const std::string& key) { return ui::messages::text(key).toStdString(); };
  options.exitProcess = [](int code) { QCoreApplication::exit(code); };
  p.runtime = std::make_unique<CoreRuntime>(options);
  // A stored change of the current profile (an update, a script applied to it) is applied
  // after the debounce, when the setup gate finds something changed.
  p.controller->scheduleApplyProfile = [&p] { p.runtime->scheduleApplyProfile(); };
  startTrace("core runtime");
}

void AppRoot::buildManagers() {
  auto& p = *p_;
  auto& c = *p.c;
  p.appState = std::make_unique<AppStateManager>(
      c, Debouncer::instance(),
      AppStateManager::Deps{[&p] { p.saveNow(); },
                            [&p] { p.runtime->groups().scheduleUpdateGroups(); }});
  // The core manager: profile switches, live settings and log delivery follow the state.
  p.runtime->attachObservers();
  p.systemProxy = std::make_unique<SystemProxyManager>(
      c,
      SystemProxyManager::Channel{[&p](int port, std::vector<std::string> bypass) {
                                    return p.channel->startSystemProxy(port, std::move(bypass));
                                  },
                                  [&p](int port) { return p.channel->stopSystemProxy(port); },
                                  [&p] { return p.channel->hasBackend(); }},
      [&p] { p.refreshProxyCard(); });
  p.trayMenu = std::make_unique<TrayMenuManager>(c, [&p](const TrayState& state) {
    if (!p.exiting && p.trayActions) p.tray.update(state, *p.trayActions);
  });
  p.autoLaunch =
      std::make_unique<shell::AutoLaunch>(QCoreApplication::applicationFilePath().toStdString());
  p.windowState = std::make_unique<WindowStateManager>(
      c, Debouncer::instance(), [&p](bool wanted) { p.autoLaunch->sync(wanted); });
}

void AppRoot::buildPanel() {
  auto& p = *p_;
  auto& c = *p.c;
  // The service panel's client (app/panel): the remote configuration and the update check's
  // sources, version and client.
  p.panelServices = std::make_unique<panel::PanelServices>(panel::PanelServices::Options{
      p.prefs.get(),
      p.secrets.get(),
      panel::PanelSettings::fromBuild(),
      panel::makeEmbeddedProxyCore(p.runtime->controller(), p.paths,
                                   [&p] { return p.controller->readIsStart(); }),
      &p.panelSetupQueue,
      // An expired login or a logout: the sign-in page, when an area brought one.
      [this] {
        QTimer::singleShot(0, &app_, [this] {
          if (routes_.count("/login")) showRoute("/login");
        });
      },
      {},
      {}});
  // Subscriptions download through the app's proxy while it runs, with the subscription user
  // agent ("global-ua" when set).
  panel::configureSubscriptionClient(
      p.subscriptionHttp,
      {[&c] { return std::int64_t{c.read(patchKorvexConfigProvider).mixedPort}; },
       [&p] { return p.controller->readIsStart(); }},
      [&c] { return c.read(patchKorvexConfigProvider).globalUa; }, panel::appVersion());
}

void AppRoot::buildWindow() {
  auto& p = *p_;
  AppWindow::Options o;
  o.container = p.c.get();
  o.throttler = &Throttler::instance();
  o.timers = makeEventLoopTimers();
  o.requestClose = [&p] { p.requestClose(); };
  o.saveSoon = [&p] {
    Debouncer::instance().call(FunctionTag::savePreferences, [&p] { p.saveNow(); });
  };
  p.appWindow = std::make_unique<AppWindow>(std::move(o));
  p.window = &p.appWindow->window();
  p.renderPauser = &p.appWindow->renderPauser();
  // Over the whole window: the sheets and dialogs open there too, and a toast stays above them.
  p.toasts->attach(p.window);
}

void AppRoot::buildShell() {
  auto& p = *p_;
  auto& c = *p.c;
  p.proxyNoteListeners = &proxyNoteListeners_;
  // The home route: the home shell over the page registry. Its gear and its subscription
  // check are the areas' (none: nothing opens, the check ends at once).
  addRoute(kHomeRoute, [this, &p, &c](QWidget*) -> QWidget* {
    return new ui::HomeShell(
        c, {[this](PageLabel label, QWidget* parent) { return pages_.make(label, parent); },
            [this, &p] {
              if (openTools_) openTools_(p.window);
            },
            [&p] { p.requestClose(); },
            [this](bool force, std::function<void()> done) {
              if (subscriptionCheck_) {
                subscriptionCheck_(force, std::move(done));
              } else {
                done();
              }
            }});
  });
}

QString AppRoot::systemProxyNote() const {
  const auto& p = *p_;
  const ProxyState s = p.c->read(proxyStateProvider);
  if (!p.channel->hasBackend()) return ui::messages::text("unknownPlatform");
  if (!p.channel->lastError().empty()) return QString::fromStdString(p.channel->lastError());
  if (s.isStart && s.systemProxy)
    return ui::messages::text("systemProxy") + QStringLiteral(": 127.0.0.1:") +
           QString::number(s.port);
  return {};
}

void AppRoot::requestStart(bool on) {
  auto& p = *p_;
  // A start that cannot start says why, and the switches follow what really runs. Without a
  // valid plan of the service there is nothing to connect through.
  const home::PlanStatus plan = p.c->read(home::planStatusProvider);
  if (on && !plan.valid) {
    p.toasts->showToast(plan.warning.empty() ? ui::messages::text("noPlan").toStdString()
                                             : plan.warning);
    p.refreshProxyCard();
    return;
  }
  if (const auto why = on ? p.runtime->startBlocker() : std::nullopt) {
    p.toasts->showToast(ui::messages::text(*why).toStdString());
    p.refreshProxyCard();
    return;
  }
  p.runtime->requestStatusChange(on).then([&p](const async::Future<void>& f) {
    if (f.failed()) f.ignoreFailure();
    p.refreshProxyCard();
  });
}

void AppRoot::buildTray() {
  auto& p = *p_;
  // Every toggle changes a provider, which updates the menu through its manager.
  p.trayActions = std::make_unique<shell::TrayActions>(shell::TrayActions{
      [&p] { p.showWindow(); }, [&p] { p.controller->toggleTun(); },
      [&p] { p.controller->toggleSystemProxy(); }, [&p] { p.controller->toggleAutoLaunch(); },
      [](std::int64_t port, const std::string& shellName) {
        if (auto text = shell::proxyEnvironmentText(port, shellName))
          QGuiApplication::clipboard()->setText(QString::fromStdString(*text));
      },
      [&p] { p.handleExit(); }});
  p.tray.afterClick = [&p] { p.renderPauser->nudgeRendering(); };
  QObject::connect(&p.tray.icon(), &QSystemTrayIcon::activated,
                   [&p](QSystemTrayIcon::ActivationReason r) {
                     if (r != QSystemTrayIcon::Trigger) return;
                     p.renderPauser->wakeRendering();
                     p.showWindow();
                   });
  p.trayMenu->refresh();
  startTrace("tray");
  // Back in the foreground: after the next frame the periodic tasks go on and the tray is
  // rebuilt (its state may have changed while nothing drew).
  p.activity->listen([&p](Qt::ApplicationState st) {
    if (st != Qt::ApplicationActive || p.exiting) return;
    p.renderPauser->wakeRendering();
    QTimer::singleShot(0, [&p] {
      if (p.exiting) return;
      p.runtime->runPeriodicTasks(std::nullopt).then([](const auto& f) {
        if (f.failed()) f.ignoreFailure();
      });
      p.trayMenu->refresh();
    });
  });
}

void AppRoot::buildExit() {
  auto& p = *p_;
  // The process ends in `endProcess`, not through the destructors: tasks still waiting on the
  // core or the desktop have nothing left to do, and a hung one must not hold the exit.
  p.orderedExit = std::make_unique<AppExit>(
      makeEventLoopTimers(),
      AppExit::Parts{[&p] {
                       p.exiting = true;
                       p.controller->exiting = true;
                       p.systemProxy->close();
                       p.trayMenu->close();
                       p.runtime->dispatcher().close();
                     },
                     [&p] { p.window->hide(); }, [&p] { p.tray.destroy(); },
                     [&p] { return p.channel->stopSystemProxy(); },
                     [&p] { p.guard->sendClean(500); },
                     [&p] { return p.runtime->destroyCore(2000); },
                     [&p] {
                       // The helper is asked once it knows the core's digest (its check of the
                       // caller).
                       async::Promise<void> done;
                       p.coreDigest.then([&p, done](const auto&) {
                         p.helper->shutdownService().then([done](const auto& f) {
                           if (f.failed()) f.ignoreFailure();
                           done.set();
                         });
                       });
                       return done.future();
                     },
                     [&p] {
                       // Settings changed a moment ago and queued database writes reach the disk
                       // first.
                       if (Debouncer::instance().pending(FunctionTag::savePreferences))
                         p.appState->saveNow();
                       p.prefs->flush();
                       p.db->close();
                     },
                     [this] { endProcess(); }});
  p.handleExit = [&p] { p.orderedExit->handleExit(); };
}

void AppRoot::buildUpdateCheck() {
  auto& p = *p_;
  auto& c = *p.c;
  // The update check, once a moment after the first frame.
  p.updateChecker = std::make_unique<shell::UpdateChecker>(p.panelServices->updateCheckerOptions());
  p.updateUi = std::make_unique<ui::UpdateUi>(
      ui::UpdateUi{[&p](const shell::UpdateOffer& offer) -> std::optional<bool> {
                     ui::UpdateDialog dialog(QString::fromStdString(offer.body), offer.forced,
                                             QString::fromUtf8(shell::kUpdatePlatformLabel),
                                             QString::fromStdString(offer.version), p.window);
                     const int r = dialog.exec();
                     if (r == QDialog::Accepted) return true;
                     if (r == QDialog::Rejected) return false;
                     return std::nullopt;
                   },
                   [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); },
                   [&p](const QString& text) { p.toasts->showToast(text.toStdString()); },
                   [&p](const QString& title, const QString& text) {
                     QMessageBox::information(p.window, title, text);
                   }});
  QTimer::singleShot(600, [&p, &c] {
    if (!c.read(appSettingProvider).autoCheckUpdate) return;
    p.updateChecker->fetchAppUpdateInfo().then([&p, &c](const auto& f) {
      if (f.failed()) {
        f.ignoreFailure();
        return;
      }
      if (!p.exiting && c.read(appSettingProvider).autoCheckUpdate)
        ui::handleUpdateInfo(f.get(), false, *p.updateUi);
    });
  });
}

void AppRoot::mount() {
  auto& p = *p_;
  auto& c = *p.c;
  // The window's first route: home, unless an area decides otherwise.
  gate_.decideRoute([this](std::string route) { showRoute(route); });
  startTrace("main window");

  QObject::connect(&app_, &QGuiApplication::commitDataRequest,
                   [&p](QSessionManager&) { p.handleExit(); });
  gate_.setOnActivated([&p] { p.showWindow(); });

  // The local address follows the kernel's address and link changes; the first look at start.
  p.localIp =
      std::make_unique<shell::LocalIpUpdater>(c, makeEventLoopTimers(), Debouncer::instance());
  p.connectivity = std::make_unique<shell::ConnectivityMonitor>(
      [&p](std::vector<std::string> kinds) { p.localIp->handleConnectivityChange(kinds); });
  {
    auto interfaces = shell::listInterfaces();
    p.localIp->handleConnectivityChange(interfaces ? shell::connectionKinds(*interfaces)
                                                   : std::vector<std::string>{"none"});
  }

  p.refreshProxyCard();
  p.systemProxy->apply();  // at start nothing runs: clears a setting a dead run left on our port
  startTrace("window built");

  // After the first frame: the core, the desktop's brightness, the duplicate clean-up, the
  // start of the proxy, and every 1200 s the profiles whose update is due. None of it is
  // needed to draw the window, so none of it delays it.
  shell::RemoteConfigService& remoteConfig = p.panelServices->config().notifier();
  // A due profile is downloaded again; the core checks the download before it replaces the
  // file, and the current profile is applied once stored.
  auto updateProfile = [&p, &c](Profile profile) {
    return shell::updateProfileFromUrl(
        {&c, &p.paths,
         [&p](std::string url) {
           return shell::downloadProfile(p.subscriptionHttp, std::move(url));
         },
         [&p](std::string path) { return p.runtime->controller().validateConfig(std::move(path)); },
         [&p](const Profile& updated) { p.controller->setProfile(updated); }},
        std::move(profile));
  };
  p.lifecycle = std::make_unique<shell::RootLifecycle>(shell::RootLifecycle::Hooks{
      makeEventLoopTimers(), &remoteConfig,
      [&c, &remoteConfig] { c.set(remoteConfigProvider, remoteConfig.current()); },
      [&p](std::function<void()> f) { afterFirstPaint(p.window, std::move(f)); },
      [this, &p, &c, updateProfile]() -> async::Future<void> {
        startTrace("first frame");
        async::runInBackground<std::string>([path = coreProgramPath()] {
          return sha256File(path);
        }).then([&p](const async::Future<std::string>& digest) {
          if (!digest.failed()) p.helper->setExpectedDigest(digest.get());
          p.coreDigestReady.set();
        });
        if (p.sessionBus) {
          p.brightness = std::make_unique<ui::DesktopBrightness>(
              *p.sessionBus, p.appearance->desktopDarkAtStart(),
              [&p](bool dark) { p.appearance->setDesktopDark(dark); });
        }
        return startCoreAfterFirstFrame(CoreStartSteps{
            [&p] { return p.runtime->connectCore(); },
            [&p] {
              async::Promise<void> done;
              p.runtime->initCoreIfNeeded().then([done](const async::Future<void>& f) {
                startTrace("core initialised");
                if (f.failed()) f.ignoreFailure();
                done.set();
              });
              return done.future();
            },
            [&p] { return p.exiting; },
            [&p, &c] {
              shell::removeDuplicateProfiles(
                  {&c, &p.paths,
                   [&p](std::string dir) { return p.runtime->controller().deleteFile(dir); },
                   [&p] { p.runtime->handleStatusChange(false); }});
            },
            // The start decision; once it is made, Start and profile switches apply, and the
            // app's own log lines join the core's in the log list.
            [&p] { return p.runtime->finishInit(); },
            [this, &c] {
              keepAppLogRecords(c, eventLoopPost());
              for (const auto& ready : coreReady_) ready();
            },
            [&c, updateProfile] {
              shell::autoUpdateProfiles(c.read(profilesProvider), DateTime::now(), updateProfile);
            }});
      },
      [&c, updateProfile] {
        return shell::autoUpdateProfiles(c.read(profilesProvider), DateTime::now(), updateProfile);
      },
      [&p] { p.orderedExit->handleExit(); }});
  p.handleExit = [&p] { p.lifecycle->dispose(); };
  if (!c.read(appSettingProvider).silentLaunch) p.showWindow();
  p.lifecycle->start();
}

}  // namespace tessik::app::root
