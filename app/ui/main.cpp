// The desktop app `tessik`. Started with the guard argument it is the system-proxy guard and
// nothing else (no toolkit). Otherwise: one instance per user, the lock, the restore of a
// desktop proxy setting a killed run left behind, the guard, the core, the window and the tray,
// and an ordered exit on the tray's Exit, SIGTERM, SIGINT, SIGHUP or the session's end.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QMenu>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/app_paths.h"
#include "core/core_runtime.h"
#include "core/debouncer.h"
#include "model/app_controller.h"
#include "model/app_database.h"
#include "model/app_log.h"
#include "model/preferences.h"
#include "model/providers.h"
#include "model/qt_post.h"
#include "model/record.h"
#include "model/settings_store.h"
#include "model/state.h"
#include "shell/autostart.h"
#include "shell/ordered_exit.h"
#include "shell/proxy_guard.h"
#include "shell/single_instance.h"
#include "shell/stored_config.h"
#include "shell/system_proxy.h"
#include "shell/system_proxy_channel.h"
#include "ui/app_messages.h"
#include "ui/init_error_page.h"
#include "ui/main_window.h"

namespace {

using namespace tessik::app;
using namespace tessik::app::providers;

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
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

  shell::GuardProcess guard(QCoreApplication::applicationFilePath(),
                            QString::fromStdString(journal));
  guard.start();
  const auto desktop =
      shell::desktopFromEnvironment(qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString());
  shell::SystemProxyChannel channel(
      std::make_unique<shell::SystemProxy>(journal, shell::makeBackend(desktop)));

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
  state::Container c({state::overrideWithValue(appDatabaseProvider, db)}, eventLoopPost());
  {
    const Config config =
        shell::migrateStoredConfig(prefs, home.toStdString(),
                                   QDateTime::currentDateTimeUtc()
                                       .toString(QStringLiteral("yyyyMMdd-HHmmss"))
                                       .toStdString())
            .config;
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
  AppController& controller = AppController::instance();
  controller.attach(c);
  auto saveSub = c.listen<Config>(
      configProvider,
      [&prefs](const std::optional<Config>&, const Config& next) { saveConfig(prefs, next); });

  AppPaths paths;
  paths.completeSupport(home.toStdString());
  paths.completeTemporary(QDir::tempPath().toStdString());
  paths.completeDownloads(std::nullopt);
  CoreRuntime::Options options;
  options.container = &c;
  options.paths = &paths;
  options.preferences = &prefs;
  options.core = {coreProgramPath(), {}};
  options.exitProcess = [](int code) { QCoreApplication::exit(code); };
  CoreRuntime runtime(options);
  runtime.attachObservers();

  // Window and tray.
  QSystemTrayIcon tray;
  std::unique_ptr<ui::MainWindow> window;
  auto showWindow = [&] {
    window->show();
    window->raise();
    window->activateWindow();
  };
  window = std::make_unique<ui::MainWindow>(
      ui::MainWindow::Actions{[&](bool on) { runtime.handleStatusChange(on); },
                              [&](bool on) {
                                if (c.read(networkSettingProvider).systemProxy != on)
                                  controller.toggleSystemProxy();
                              },
                              [&] { window->hide(); }});

  auto refreshProxyCard = [&] {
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
    window->showSystemProxy(s.systemProxy, text);
    window->showStarted(s.isStart);
  };

  // Keeps the desktop in step with the proxy state; a lost core counts as stopped, so the
  // desktop never points at a port nobody serves.
  auto effectiveState = [&] {
    ProxyState s = c.read(proxyStateProvider);
    if (c.read(coreStatusProvider) != CoreStatus::connected) s.isStart = false;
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
  auto coreSub = c.listen<CoreStatus>(
      coreStatusProvider, [&](const std::optional<CoreStatus>&, const CoreStatus& st) {
        window->showCoreStatus(
            QString::fromUtf8(st == CoreStatus::connected    ? ui::messages::kCoreConnected
                              : st == CoreStatus::connecting ? ui::messages::kCoreConnecting
                                                             : ui::messages::kCoreDisconnected));
        apply();
      });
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
    if (!exiting && params && c.read(coreStatusProvider) == CoreStatus::connected) {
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
             tray.hide();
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
          {"core", 2000, [&] { return toVoid(runtime.destroyCore(2000)); }}},
      [&] {
        // Settings saved a moment ago and queued database writes reach the disk first.
        prefs.flush();
        db->close();
        lock.unlock();
        std::fflush(nullptr);
        ::_exit(0);
      });
  auto handleExit = [&] { orderedExit.handleExit(); };

  QMenu trayMenu;
  QObject::connect(trayMenu.addAction(QString::fromUtf8(ui::messages::kShow)), &QAction::triggered,
                   showWindow);
  QObject::connect(trayMenu.addAction(QString::fromUtf8(ui::messages::kExit)), &QAction::triggered,
                   handleExit);
  tray.setContextMenu(&trayMenu);
  tray.setToolTip(QString::fromUtf8(ui::messages::kAppTitle));
  tray.setIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
  QObject::connect(&tray, &QSystemTrayIcon::activated, [&](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) showWindow();
  });
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray.show();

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

  refreshProxyCard();
  apply();  // at start nothing runs: clears a setting a dead run left on our port
  if (!c.read(appSettingProvider).silentLaunch) showWindow();
  runtime.connectCore().then([&](const auto&) {
    runtime.initCoreIfNeeded().then([&](const auto&) {
      if (!exiting && c.read(appSettingProvider).autoRun) runtime.handleStatusChange(true, true);
    });
  });
  return app.exec();
}
