// The sign-in road on the root: the start goes to the sign-in page or home on the stored token
// alone; "/login" shows the sign-in pages (registration and reset open on top of it); a
// sign-in, a logout or an expired login moves between the two; and the home page's check of
// the service's subscription.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QEvent>
#include <QTimer>

#include "account/auth_widgets.h"
#include "account/navigator.h"
#include "account/routes.h"
#include "account/subscription_check.h"
#include "core/app_paths.h"
#include "core/core_runtime.h"
#include "core/message_layer.h"
#include "home/home_logic.h"
#include "model/app_controller.h"
#include "model/id_generator.h"
#include "model/providers.h"
#include "panel/app_http.h"
#include "panel/panel_services.h"
#include "root/app_root.h"
#include "root/areas.h"
#include "ui/main_window.h"

namespace tessik::app::root {

namespace {

// What the area keeps alive with the root.
struct SignInParts {
  std::shared_ptr<Timers> timers = makeEventLoopTimers();
  IdGenerator ids;
  std::unique_ptr<profiles::SubscriptionClient> client;
  home::CoreCalls core;
  std::unique_ptr<account::SubscriptionCheck> check;
  state::Subscription uaSub;
};

Int wallClockMs() {
  return QDateTime::currentMSecsSinceEpoch();
}

// Shows the home route and, with the start trace on, marks the first frame it paints (the
// sign-in benchmark reads it).
void showHome(AppRoot& root) {
  root.showRoute(kHomeRoute);
  if (!qEnvironmentVariableIsSet("TESSIK_START_TRACE")) return;
  struct FirstPaint : QObject {
    bool eventFilter(QObject* watched, QEvent* e) override {
      // The first paint of any widget once home is the window's content.
      if (!seen && e->type() == QEvent::Paint && watched->isWidgetType()) {
        seen = true;
        startTrace("home first frame");
        deleteLater();
      }
      return false;
    }
    bool seen = false;
  };
  auto* filter = new FirstPaint;
  filter->setParent(qApp);
  qApp->installEventFilter(filter);
}

}  // namespace

void installSignIn(AppRoot& root) {
  auto parts = std::make_shared<SignInParts>();
  root.keep(parts);
  state::Container& c = root.container();
  CoreRuntime& runtime = root.runtime();
  AppController& controller = AppController::instance();

  account::AccountServices services;
  services.container = &c;
  services.panel = &root.panel();
  services.timers = parts->timers;
  services.clipboardText = [] {
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
  };
  services.nowMs = wallClockMs;

  // The window opens on the stored token alone: the sign-in page without one.
  root.startGate().setRouteDecider([&root](std::function<void(std::string)> go) {
    root.panel().session().startPanelSession().then([&root, go](const async::Future<bool>& f) {
      const bool in = !f.failed() && f.get();
      if (f.failed()) f.ignoreFailure();
      if (in) {
        showHome(root);
      } else {
        go("/login");
      }
    });
  });
  // The sign-in pages stack on one navigator; "/home" hands the window back to the root's
  // home route once the page that asked for it has finished.
  root.addRoute("/login", [&root, services, parts](QWidget* parent) -> QWidget* {
    auto* nav = new account::Navigator(
        account::accountRoutes(services,
                               [&root](account::Navigator& nav) -> QWidget* {
                                 QTimer::singleShot(0, &nav, [&root] { showHome(root); });
                                 return new account::StartPlaceholder;
                               }),
        parts->timers, parent);
    nav->push("/login");
    return nav;
  });

  // The service's profile: downloaded with the subscription user agent, checked by the core
  // before anything is stored, added or stored through the controller.
  const auto userAgent = [&c] {
    return profiles::subscriptionUserAgent(c.read(providers::patchKorvexConfigProvider).globalUa,
                                           panel::appVersion());
  };
  parts->client = std::make_unique<profiles::SubscriptionClient>(
      profiles::SubscriptionClient::Options{userAgent()});
  parts->uaSub = c.listen<KorvexConfig>(
      providers::patchKorvexConfigProvider,
      [parts = parts.get(), userAgent](const std::optional<KorvexConfig>&, const KorvexConfig&) {
        parts->client->setUserAgent(userAgent());
      });
  parts->core = home::coreCallsOf(
      runtime.controller(), [&runtime] { runtime.groups().scheduleUpdateGroups(); },
      [&runtime](bool on) {
        runtime.handleStatusChange(on).then([](const async::Future<void>& f) {
          if (f.failed()) f.ignoreFailure();
        });
      });
  profiles::ProfileServices profileServices{
      &c,
      &root.paths(),
      parts->client.get(),
      &parts->ids,
      [&runtime](std::string path) { return runtime.controller().validateConfig(std::move(path)); },
      [&controller](const Profile& p) { controller.addProfile(p); },
      [&controller](const Profile& p) { controller.setProfile(p); }};
  parts->check = std::make_unique<account::SubscriptionCheck>(account::SubscriptionCheck::Options{
      &c, &root.panel(), profileServices, parts->timers, wallClockMs,
      [&root](const std::string& text) { root.messages().showToast(text); },
      [&c, parts = parts.get(), &root] {
        home::scheduleAutoLatencyTest({&c, parts->timers, parts->core,
                                       [&root] { return root.currentRoute() == kHomeRoute; }});
      }});
  // The outermost layer over every route; none in a release, which every start of the app is.
  account::installPreReleaseBanner(&root.window(), globalState().isPreRelease);
  root.setSubscriptionCheck([parts = parts.get()](bool force, std::function<void()> done) {
    parts->check->run(force, std::move(done));
  });
}

}  // namespace tessik::app::root
