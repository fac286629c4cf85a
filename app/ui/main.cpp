// The desktop app `tessik`. Started with the guard argument it is the system-proxy guard and
// nothing else (no toolkit). Otherwise: one instance per user, the lock, the restore of a
// desktop proxy setting a killed run left behind, the guard, the core, the window and the tray,
// and an ordered exit on the tray's Exit, SIGTERM, SIGINT, SIGHUP or the session's end.

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "controls/message_layer.h"
#include "core/app_paths.h"
#include "core/core_runtime.h"
#include "core/debouncer.h"
#include "core/helper_service.h"
#include "core/http_service.h"
#include "home/screens.h"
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
#include "shell/autostart.h"
#include "shell/connectivity.h"
#include "shell/navigation.h"
#include "shell/ordered_exit.h"
#include "shell/profile_helpers.h"
#include "shell/proxy_guard.h"
#include "shell/render_pause.h"
#include "shell/root_lifecycle.h"
#include "shell/single_instance.h"
#include "shell/stored_config.h"
#include "shell/system_proxy.h"
#include "shell/system_proxy_channel.h"
#include "shell/tray_model.h"
#include "shell/update_check.h"
#include "shell/window_geometry.h"
#include "ui/app_messages.h"
#include "ui/color_scheme.h"
#include "ui/desktop_brightness.h"
#include "ui/home_shell.h"
#include "ui/init_error_page.h"
#include "ui/main_window.h"
#include "ui/pages.h"
#include "ui/root_view.h"
#include "ui/theme.h"
#include "ui/tray_view.h"
#include "ui/update_dialog.h"

namespace {

using namespace tessik::app;
using namespace tessik::app::providers;

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

// Start-up checkpoints on standard error when TESSIK_START_TRACE is set: milliseconds since
// the process began (the kernel's start time, so loading the libraries counts too).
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], shell::kProxyGuardArgument) == 0) {
    return shell::runProxyGuard(argv[2], 0);
  }
  startTrace("main");

  // Termination signals reach the event loop through a pipe (nothing else is safe in a
  // handler). Caught from the first moment, so a signal during start-up still ends in order.
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe);
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  QApplication app(argc, argv);
  QApplication::setApplicationName("tessik");
  QApplication::setQuitOnLastWindowClosed(false);
  startTrace("toolkit");
  // Until the ordered exit exists (start-up, the init-failure screen), a signal ends the loop.
  std::function<void()> onTerminate = [] { QCoreApplication::exit(0); };
  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
    char byte;
    [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
    onTerminate();
  });
  const std::vector<std::string> args(argv + 1, argv + argc);

  shell::SingleInstance single;
  if (single.handOver(args)) return 0;

  const QString home = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  QDir().mkpath(home);
  QLockFile lock(home + "/tessik.lock");
  lock.setStaleLockTime(0);
  if (!lock.tryLock(0)) return 0;
  // Later starts are served from here on; one that comes before the window exists shows it
  // as soon as it does.
  std::function<void()> onActivated;
  bool activationPending = false;
  if (!single.listen([&](std::vector<std::string>) {
        if (onActivated) {
          onActivated();
        } else {
          activationPending = true;
        }
      })) {
    logApp("single instance: cannot listen: " + single.errorString().toStdString(),
           AppLogLevel::warning);
  }

  // A run killed while it pointed the desktop at its port left a journal: undo it before
  // anything else can fail.
  const std::string journal = (home + "/" + shell::kProxyJournalName).toStdString();
  if (auto restored = shell::restoreFromJournal(journal); !restored) {
    logApp("system proxy: restore at start failed: " + restored.error(), AppLogLevel::error);
  }

  // The guard's own small program beside the app; without it, the app's executable in its
  // guard role (same journal code, more memory).
  const QString guardProgram = QCoreApplication::applicationDirPath() + "/tessikProxyGuard";
  shell::GuardProcess guard(QFileInfo(guardProgram).isExecutable()
                                ? guardProgram
                                : QCoreApplication::applicationFilePath(),
                            QString::fromStdString(journal));
  guard.start();
  const auto desktop =
      shell::desktopFromEnvironment(qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString());
  shell::SystemProxyChannel channel(
      std::make_unique<shell::SystemProxy>(journal, shell::makeBackend(desktop)));

  startTrace("lock, journal, guard");
  // The stored settings and the state every view reads.
  Preferences prefs((home + "/preferences.json").toStdString(), eventLoopPost());
  auto db =
      std::make_shared<AppDatabase>((home + "/database.sqlite").toStdString(), eventLoopPost());

  // Start-up that cannot go on ends the process here: the guard sees its pipe end and
  // restores whatever a journal still holds; nothing of this run needs its destructors.
  auto endProcess = [&lock] {
    lock.unlock();
    std::fflush(nullptr);
    ::_exit(0);
  };
  // A preferences store that cannot be opened (a directory in its place, no access): ask, and
  // end either way; the next start makes a fresh one. Only a file (or an empty directory) is
  // deleted, never a tree the user put there.
  if (!prefs.available()) {
    const auto answer =
        QMessageBox::question(nullptr, QStringLiteral("Tip"),
                              QStringLiteral("The cache is corrupt. Do you want to clear it?"));
    if (answer == QMessageBox::Yes) {
      std::error_code ec;
      std::filesystem::remove(prefs.path(), ec);
    }
    endProcess();
  }
  // The database is opened (and its schema version checked) before anything reads it; a file
  // of another version is left untouched and start-up stops with the reason.
  if (auto opened = db->runSync<int>([](DbSession& session) {
        session.exec("SELECT 1");
        return 0;
      });
      !opened) {
    ui::InitErrorPage page(QString::fromStdString(opened.error().message),
                           QStringLiteral("opening ") + home + QStringLiteral("/database.sqlite"));
    page.show();
    QApplication::setQuitOnLastWindowClosed(true);
    app.exec();
    endProcess();
  }
  state::Container c(
      {state::overrideWithValue(appDatabaseProvider, db), shell::currentNavigationItemsOverride()},
      eventLoopPost());
  {
    IdGenerator ids;
    std::optional<Config> migrated;
    try {
      migrated = shell::migrateStoredConfig(prefs, *db, ids, home.toStdString(),
                                            QDateTime::currentDateTimeUtc()
                                                .toString(QStringLiteral("yyyyMMdd-HHmmss"))
                                                .toStdString())
                     .config;
    } catch (const shell::MigrationError& e) {
      // The old settings stay as they are (still version 0): the next start tries again.
      ui::InitErrorPage page(QString::fromUtf8(e.what()),
                             QStringLiteral("converting the stored settings in ") + home);
      page.show();
      QApplication::setQuitOnLastWindowClosed(true);
      app.exec();
      endProcess();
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
  }
  startTrace("settings and database");

  // The desktop's portal tells its accent colour and text size before the window is built
  // (each a short bounded call to a running portal), and its brightness changes later on.
  const std::optional<QDBusConnection> sessionBus = ui::desktopSessionBus();
  const ui::Argb accent = [&] {
    const auto value = sessionBus ? ui::readPortalSetting(*sessionBus, ui::kAppearanceNamespace,
                                                          ui::kAccentColorKey)
                                  : std::nullopt;
    return value ? ui::accentFromPortal(*value).value_or(ui::kDefaultSeed) : ui::kDefaultSeed;
  }();
  ui::SystemTextScale systemTextScale([&]() -> std::optional<double> {
    if (!sessionBus) return std::nullopt;
    const auto value =
        ui::readPortalSetting(*sessionBus, ui::kInterfaceNamespace, ui::kTextScalingKey);
    return value ? ui::textScaleFromPortal(*value) : std::nullopt;
  });

  // The palette follows the theme settings and, in "system" mode, the desktop's brightness:
  // read from the desktop's own palette now, then watched once the first frame is out. The
  // text follows the text-scale setting.
  const bool desktopDarkAtStart = ui::paletteLooksDark(QApplication::palette());
  bool desktopDark = desktopDarkAtStart;
  const QFont desktopFont = QApplication::font();
  std::optional<double> appliedTextScale;
  auto applyTheme = [&] {
    const ThemeProps theme = c.read(themeSettingProvider);
    QApplication::setPalette(
        ui::theme::paletteFromScheme(ui::schemeForTheme(theme, desktopDark, accent)));
    const double scale = ui::effectiveTextScale(theme.textScale, systemTextScale.value());
    if (appliedTextScale != scale) {
      appliedTextScale = scale;
      QApplication::setFont(ui::scaledAppFont(desktopFont, scale));
    }
  };
  applyTheme();
  startTrace("desktop appearance, theme");
  logApp(fmt::format("appearance: accent #{:06X}, text scale {}", accent & 0xFFFFFFu,
                     *appliedTextScale));
  auto themeSub = c.listen<ThemeProps>(
      themeSettingProvider,
      [&](const std::optional<ThemeProps>&, const ThemeProps&) { applyTheme(); });
  // The locale: the app's catalogue, the toolkit's own texts and its number formats.
  ui::AppLocalisation localisation(ui::messages::loadAppMessages,
                                   QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  localisation.apply(c.read(appSettingProvider).locale, QLocale::system());
  logApp("locale: " + localisation.catalogue());
  auto localeSub = c.listen<AppSettingProps>(
      appSettingProvider,
      [&](const std::optional<AppSettingProps>& before, const AppSettingProps& now) {
        if (!before || before->locale != now.locale)
          localisation.apply(now.locale, QLocale::system());
      });
  std::unique_ptr<ui::DesktopBrightness> brightness;
  AppController& controller = AppController::instance();
  controller.attach(c);
  // A burst of setting changes (a window being dragged) is one write, 600 ms after the last;
  // the exit writes a pending one before the process ends.
  auto saveNow = [&] { saveConfig(prefs, c.read(configProvider)); };
  auto saveSub = c.listen<Config>(configProvider, [&](const std::optional<Config>&, const Config&) {
    Debouncer::instance().call(FunctionTag::savePreferences, saveNow);
  });

  // The helper service's client: only the exit's "/shutdown" uses it in this version.
  HttpService http;
  HelperServiceClient helper({&http,
                              nullptr,
                              // Hashed in the background after the first frame.
                              {},
                              coreProgramPath(),
                              home.toStdString(),
                              HelperLayout{},
                              {std::begin(kHelperPorts), std::end(kHelperPorts)},
                              makeEventLoopTimers()});
  startTrace("helper client");
  // The helper's "/ping" must answer the core executable's digest; hashing it takes longer
  // than drawing the window, so it runs beside the first frame.
  async::Promise<void> coreDigestReady;
  async::Future<void> coreDigest = coreDigestReady.future();

  AppPaths paths;
  paths.completeSupport(home.toStdString());
  paths.completeTemporary(QDir::tempPath().toStdString());
  paths.completeDownloads(std::nullopt);
  std::unique_ptr<ui::MainWindow> window;
  controls::MessageLayer toasts(
      makeEventLoopTimers(),
      {[&](const QString& title, const QString& text) {
         QMessageBox::information(window.get(), title, text);
       },
       [&] { return window && window->isVisible() && window->isActiveWindow(); },
       {}});
  CoreRuntime::Options options;
  options.messages = &toasts;
  options.container = &c;
  options.paths = &paths;
  options.preferences = &prefs;
  options.core = {coreProgramPath(), {}};
  options.exitProcess = [](int code) { QCoreApplication::exit(code); };
  CoreRuntime runtime(options);
  runtime.attachObservers();
  startTrace("core runtime");

  // Window, pages and tray.
  ui::TrayView tray;
  home::Screens screens({&c, &controller, &runtime, &paths, "1.0.0",
                         [&](const std::string& text) { toasts.showToast(text); }});
  QPointer<home::DashboardPage> dashboard;
  // A hidden window draws nothing: its updates are switched off 5 s after it went away.
  shell::RenderPauser renderPauser(
      Throttler::instance(), makeEventLoopTimers(),
      {[&] { window->setUpdatesEnabled(false); }, [&] { window->setUpdatesEnabled(true); },
       [&] { window->update(); }});
  auto hideWindow = [&] {
    renderPauser.scheduleRenderPause();
    window->hide();
  };
  auto showWindow = [&] {
    renderPauser.wakeRenderingForShow();
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
  };
  std::function<void()> handleExit;
  // The close request of the window and the title bar: a page may block it; otherwise the
  // tray keeps the app when minimise-on-exit is on, else the app ends.
  auto requestClose = [&] {
    if (c.read(backBlockProvider)) return;
    if (!c.read(appSettingProvider).minimizeOnExit) {
      handleExit();
      return;
    }
    Debouncer::instance().cancel(FunctionTag::savePreferences);
    saveNow();
    hideWindow();
  };
  window = std::make_unique<ui::MainWindow>(ui::MainWindow::Actions{
      requestClose,
      [&](const shell::Rect& bounds) {
        // After the layout pass: providers are not changed while widgets are laid out.
        QTimer::singleShot(0, window.get(), [&c, bounds, w = window.get()] {
          if (w->isMinimized()) return;  // a minimised window keeps the last size
          c.set(viewSizeProvider, Size{bounds.width, bounds.height});
          if (w->isVisible() && !w->isMaximized())
            c.update(windowSettingProvider,
                     [&](WindowProps p) { return shell::afterResize(p, bounds); });
        });
      },
      [&](const shell::Rect& bounds) {
        if (window->isVisible() && !window->isMaximized() && !window->isMinimized())
          c.update(windowSettingProvider,
                   [&](WindowProps p) { return shell::afterMove(p, bounds); });
      },
      [&](const char* event) {
        const std::string name = event;
        logApp(name);
        if (name == "minimize") {
          Debouncer::instance().call(FunctionTag::savePreferences, saveNow);
          renderPauser.scheduleRenderPause();
        } else {
          renderPauser.wakeRendering();
        }
      }});
  {
    const WindowProps stored = c.read(windowSettingProvider);
    const shell::WindowSize size = shell::windowSizeOrDefault(stored);
    window->resize(static_cast<int>(size.width), static_cast<int>(size.height));
    std::vector<shell::Rect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
      const QRect g = screen->geometry();
      screens.push_back({double(g.x()), double(g.y()), double(g.width()), double(g.height())});
    }
    const shell::Placement placement = shell::restoreWindowPosition(stored, screens);
    if (placement.moveTo) {
      window->move(static_cast<int>(placement.moveTo->x), static_cast<int>(placement.moveTo->y));
    } else if (placement.centre && QGuiApplication::primaryScreen()) {
      const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
      window->move(area.center() - window->rect().center());
    }
  }

  // The pointer moving over the window wakes a paused renderer, at most once per 200 ms. Moves
  // without a button climb to the first widget that tracks them: the window.
  window->setMouseTracking(true);
  struct HoverHook : QObject {
    shell::RenderPauser* pauser = nullptr;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::MouseMove &&
          static_cast<QMouseEvent*>(e)->buttons() == Qt::NoButton) {
        pauser->onHover();
      }
      return false;
    }
  } hoverHook;
  hoverHook.pauser = &renderPauser;
  window->installEventFilter(&hoverHook);

  std::function<void()> refreshProxyCard;
  std::function<void(CoreStatus)> showCoreStatus;
  auto makePage = [&](PageLabel label, QWidget* parent) -> QWidget* {
    switch (label) {
      case PageLabel::dashboard: {
        dashboard = static_cast<home::DashboardPage*>(screens.makePage(label, parent));
        QTimer::singleShot(0, dashboard, [&] {
          refreshProxyCard();
          showCoreStatus(c.read(coreStatusProvider));
        });
        return dashboard;
      }
      default:
        if (QWidget* page = screens.makePage(label, parent)) return page;
        return new ui::PlaceholderPage(
            ui::messages::text(label == PageLabel::profile ? "profileDesc" : enumName(label)),
            parent);
    }
  };
  // The tools page: the way to the profiles, proxies, connections, rules and scripts, and the
  // "More" entries of the current layout.
  auto openTools = [&] { screens.openTools(window.get()); };
  // Without a sign-in the subscription check only runs the home page's latency test.
  auto* homeShell = new ui::HomeShell(
      c, {makePage, openTools, requestClose, [&](bool, std::function<void()> done) {
            home::scheduleAutoLatencyTest(
                {&c, makeEventLoopTimers(), screens.core(), [&] { return !dashboard.isNull(); }});
            done();
          }});
  window->setContent(homeShell);
  startTrace("main window");
  // Over the whole window: the sheets and dialogs open there too, and a toast stays above them.
  toasts.attach(window.get());

  refreshProxyCard = [&] {
    if (!dashboard) return;
    const ProxyState s = c.read(proxyStateProvider);
    QString text;
    if (!channel.hasBackend()) {
      text = QString::fromUtf8(ui::messages::kNoDesktopProxy);
    } else if (s.isStart && s.systemProxy && channel.lastError().empty()) {
      text = QString::fromUtf8(ui::messages::kSystemProxyOn).arg(s.port);
    } else if (!channel.lastError().empty()) {
      text = QString::fromStdString(channel.lastError());
    } else {
      text = QString::fromUtf8(ui::messages::kSystemProxyOff);
    }
    dashboard->showSystemProxyNote(text);
  };
  showCoreStatus = [&](CoreStatus st) {
    if (!dashboard) return;
    dashboard->showCoreStatus(
        QString::fromUtf8(st == CoreStatus::connected    ? ui::messages::kCoreConnected
                          : st == CoreStatus::connecting ? ui::messages::kCoreConnecting
                                                         : ui::messages::kCoreDisconnected));
  };

  // Keeps the desktop in step with the proxy state; a lost core counts as stopped, and so does
  // a run without a profile (the core then gets an empty configuration and opens no port), so
  // the desktop never points at a port nobody serves.
  auto effectiveState = [&] {
    ProxyState s = c.read(proxyStateProvider);
    if (c.read(coreStatusProvider) != CoreStatus::connected || !c.read(currentProfileProvider))
      s.isStart = false;
    return s;
  };
  std::optional<ProxyState> applied;
  bool exiting = false;
  auto apply = [&] {
    if (exiting) return;
    const ProxyState s = effectiveState();
    if (applied && *applied == s) return;
    applied = s;
    auto done = s.isStart && s.systemProxy
                    ? channel.startSystemProxy(static_cast<int>(s.port), s.bassDomain)
                    : channel.stopSystemProxy(static_cast<int>(s.port));
    done.then([&](const auto&) { refreshProxyCard(); });
  };
  auto stateSub = c.listen<ProxyState>(proxyStateProvider,
                                       [&](const std::optional<ProxyState>&, const ProxyState&) {
                                         apply();
                                         refreshProxyCard();
                                       });
  auto coreSub = c.listen<CoreStatus>(coreStatusProvider,
                                      [&](const std::optional<CoreStatus>&, const CoreStatus& st) {
                                        showCoreStatus(st);
                                        apply();
                                      });
  // The proxies page's groups follow their sort and the page being shown.
  auto groupsSub = c.listen<VM3<bool, Int, ProxiesSortType>>(
      needUpdateGroupsProvider,
      [&](const std::optional<VM3<bool, Int, ProxiesSortType>>&,
          const VM3<bool, Int, ProxiesSortType>&) { runtime.groups().scheduleUpdateGroups(); });
  auto profileSub = c.listen<std::optional<Profile>>(
      currentProfileProvider, [&](const std::optional<std::optional<Profile>>&,
                                  const std::optional<Profile>&) { apply(); });
  // The guard: "StartProxy" again every interval, undoing another program's change.
  QTimer guardTimer;
  auto guardSub = c.listen<std::optional<ProxyGuardParams>>(
      proxyGuardParamsProvider, [&](const std::optional<std::optional<ProxyGuardParams>>&,
                                    const std::optional<ProxyGuardParams>& params) {
        guardTimer.stop();
        if (!params || !channel.hasBackend()) return;
        guardTimer.start(static_cast<int>(params->interval) * 1000);
      });
  QObject::connect(&guardTimer, &QTimer::timeout, [&] {
    const auto params = c.read(proxyGuardParamsProvider);
    if (!exiting && params && effectiveState().isStart) {
      channel.startSystemProxy(static_cast<int>(params->port), params->bypassDomain);
    }
  });

  // Ordered exit: once, every step at the same time with its own limit, all within 3 s. The
  // process ends in `finish`, not through the destructors: tasks still waiting on the core or
  // the desktop have nothing left to do, and a hung one must not hold the exit.
  auto toVoid = [](auto future) {
    async::Promise<void> done;
    future.then([done](const auto& f) {
      if (f.failed()) f.ignoreFailure();
      done.set();
    });
    return done.future();
  };
  shell::OrderedExit orderedExit(
      makeEventLoopTimers(),
      [&] {
        exiting = true;
        controller.exiting = true;
        guardTimer.stop();
        runtime.dispatcher().close();
      },
      std::vector<shell::OrderedExit::Step>{
          {"hide", 500,
           [&] {
             window->hide();
             return async::Future<void>::ready(async::Unit{});
           }},
          {"tray", 800,
           [&] {
             tray.destroy();
             return async::Future<void>::ready(async::Unit{});
           }},
          {"StopProxy", 2000,
           [&] {
             async::Promise<void> done;
             channel.stopSystemProxy().then([&, done](const async::Future<bool>& f) {
               // Only a restore that was read back lets the guard go without restoring.
               if (!f.failed() && f.get()) guard.sendClean(500);
               if (f.failed()) f.ignoreFailure();
               done.set();
             });
             return done.future();
           }},
          {"core", 2000, [&] { return toVoid(runtime.destroyCore(2000)); }},
          // Sent on every exit, whether or not this run used the helper: the helper's
          // process ends with the app. Without an installed helper it fails at once.
          {"/shutdown", 1000,
           [&] {
             async::Promise<void> done;
             coreDigest.then([&, done](const auto&) {
               toVoid(helper.shutdownService()).then([done](const auto&) { done.set(); });
             });
             return done.future();
           }}},
      [&] {
        // Settings changed a moment ago and queued database writes reach the disk first.
        if (Debouncer::instance().pending(FunctionTag::savePreferences)) {
          Debouncer::instance().cancel(FunctionTag::savePreferences);
          saveNow();
        }
        prefs.flush();
        db->close();
        lock.unlock();
        std::fflush(nullptr);
        ::_exit(0);
      });
  handleExit = [&] { orderedExit.handleExit(); };

  // The tray follows the tray state; every toggle changes a provider, which rebuilds the menu.
  shell::TrayActions trayActions{
      showWindow,
      [&] { controller.toggleTun(); },
      [&] { controller.toggleSystemProxy(); },
      [&] { controller.toggleAutoLaunch(); },
      [](std::int64_t port, const std::string& shellName) {
        if (auto text = shell::proxyEnvironmentText(port, shellName))
          QGuiApplication::clipboard()->setText(QString::fromStdString(*text));
      },
      [&] { handleExit(); }};
  tray.afterClick = [&] { renderPauser.nudgeRendering(); };
  auto updateTray = [&] {
    if (!exiting) tray.update(c.read(trayStateProvider), trayActions);
  };
  auto traySub = c.listen<TrayState>(
      trayStateProvider, [&](const std::optional<TrayState>&, const TrayState&) { updateTray(); });
  QObject::connect(&tray.icon(), &QSystemTrayIcon::activated,
                   [&](QSystemTrayIcon::ActivationReason r) {
                     if (r != QSystemTrayIcon::Trigger) return;
                     renderPauser.wakeRendering();
                     showWindow();
                   });
  updateTray();
  startTrace("tray");

  // Back in the foreground: after the next frame the periodic tasks go on and the tray is
  // rebuilt (its state may have changed while nothing drew).
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, [&](Qt::ApplicationState st) {
    if (st != Qt::ApplicationActive || exiting) return;
    renderPauser.wakeRendering();
    QTimer::singleShot(0, [&] {
      if (exiting) return;
      runtime.runPeriodicTasks(std::nullopt).then([](const auto& f) {
        if (f.failed()) f.ignoreFailure();
      });
      updateTray();
    });
  });

  onTerminate = handleExit;
  QObject::connect(&app, &QGuiApplication::commitDataRequest,
                   [&](QSessionManager&) { handleExit(); });

  onActivated = showWindow;
  if (activationPending) showWindow();

  // Start at login follows the setting, a quiet moment after its last change.
  const shell::AutoLaunch autoLaunch(QCoreApplication::applicationFilePath().toStdString());
  autoLaunch.sync(c.read(appSettingProvider).autoLaunch);
  auto autoLaunchSub = c.listen<AppSettingProps>(
      appSettingProvider,
      [&](const std::optional<AppSettingProps>& before, const AppSettingProps& now) {
        if (before && before->autoLaunch == now.autoLaunch) return;
        const bool wanted = now.autoLaunch;
        Debouncer::instance().call(FunctionTag::autoLaunch,
                                   [&autoLaunch, wanted] { autoLaunch.sync(wanted); });
      });

  // The local address follows the kernel's address and link changes; the first look at start.
  shell::LocalIpUpdater localIp(c, makeEventLoopTimers(), Debouncer::instance());
  shell::ConnectivityMonitor connectivity(
      [&](std::vector<std::string> kinds) { localIp.handleConnectivityChange(kinds); });
  {
    auto interfaces = shell::listInterfaces();
    localIp.handleConnectivityChange(interfaces ? shell::connectionKinds(*interfaces)
                                                : std::vector<std::string>{"none"});
  }

  // The update check, once a moment after the first frame. The service's configuration holds
  // no update source in this version and none is built in, so it offers nothing yet.
  shell::UpdateChecker updateChecker(
      {&http, "1.0.0", {}, {"https://dns.google/resolve", "https://cloudflare-dns.com/dns-query"}});
  ui::UpdateUi updateUi{[&](const shell::UpdateOffer& offer) -> std::optional<bool> {
                          ui::UpdateDialog dialog(QString::fromStdString(offer.body), offer.forced,
                                                  QString::fromUtf8(shell::kUpdatePlatformLabel),
                                                  QString::fromStdString(offer.version),
                                                  window.get());
                          const int r = dialog.exec();
                          if (r == QDialog::Accepted) return true;
                          if (r == QDialog::Rejected) return false;
                          return std::nullopt;
                        },
                        [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); },
                        [&](const QString& text) { toasts.showToast(text.toStdString()); },
                        [&](const QString& title, const QString& text) {
                          QMessageBox::information(window.get(), title, text);
                        }};
  QTimer::singleShot(600, [&] {
    if (!c.read(appSettingProvider).autoCheckUpdate) return;
    updateChecker.fetchAppUpdateInfo().then([&](const auto& f) {
      if (f.failed()) {
        f.ignoreFailure();
        return;
      }
      if (!exiting && c.read(appSettingProvider).autoCheckUpdate)
        ui::handleUpdateInfo(f.get(), false, updateUi);
    });
  });

  refreshProxyCard();
  apply();  // at start nothing runs: clears a setting a dead run left on our port
  startTrace("window built");

  // After the first frame: the core, the desktop's brightness, the duplicate clean-up, the
  // start of the proxy, and every 1200 s the profiles whose update is due. None of it is
  // needed to draw the window, so none of it delays it.
  shell::RemoteConfigService remoteConfig;
  // A due profile is downloaded again through the subscription client (its User-Agent, one
  // deadline, a cap on the size); the core checks the download before it replaces the file,
  // and the current profile is applied once stored.
  auto updateProfile = [&](Profile p) {
    return profiles::updateProfile(screens.profileServices(), std::move(p));
  };
  shell::RootLifecycle root(
      {makeEventLoopTimers(), &remoteConfig,
       [&] { c.set(remoteConfigProvider, remoteConfig.current()); },
       [&](std::function<void()> f) { afterFirstPaint(window.get(), std::move(f)); },
       [&]() -> async::Future<void> {
         startTrace("first frame");
         async::runInBackground<std::string>([path = coreProgramPath()] {
           return sha256File(path);
         }).then([&](const async::Future<std::string>& digest) {
           if (!digest.failed()) helper.setExpectedDigest(digest.get());
           coreDigestReady.set();
         });
         if (sessionBus) {
           brightness = std::make_unique<ui::DesktopBrightness>(*sessionBus, desktopDarkAtStart,
                                                                [&](bool dark) {
                                                                  desktopDark = dark;
                                                                  applyTheme();
                                                                });
         }
         async::Promise<void> done;
         runtime.connectCore().then([&, done](const auto& connected) {
           if (connected.failed()) connected.ignoreFailure();
           runtime.initCoreIfNeeded().then([&, done](const auto& initialised) {
             if (initialised.failed()) initialised.ignoreFailure();
             startTrace("core initialised");
             if (!exiting) {
               shell::removeDuplicateProfiles(
                   {&c, &paths,
                    [&](std::string dir) { return runtime.controller().deleteFile(dir); },
                    [&] { runtime.handleStatusChange(false); }});
               if (c.read(appSettingProvider).autoRun) runtime.handleStatusChange(true, true);
               // The core checks each download, so the first pass waits for it.
               shell::autoUpdateProfiles(c.read(profilesProvider), DateTime::now(), updateProfile);
             }
             done.set();
           });
         });
         return done.future();
       },
       [&] {
         return shell::autoUpdateProfiles(c.read(profilesProvider), DateTime::now(), updateProfile);
       },
       [&] { orderedExit.handleExit(); }});
  handleExit = [&] { root.dispose(); };
  if (!c.read(appSettingProvider).silentLaunch) showWindow();
  root.start();
  return app.exec();
}
