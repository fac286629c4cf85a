#include "home/screens.h"

#include <QVBoxLayout>

#include "controls/adaptive.h"
#include "controls/setting_item.h"
#include "home/connections_page.h"
#include "home/logs_page.h"
#include "home/proxies_page.h"
#include "model/providers.h"
#include "profiles/profiles_page.h"
#include "profiles/resources_page.h"
#include "profiles/rules_page.h"
#include "profiles/scripts_page.h"
#include "shell/navigation.h"
#include "shell/profile_helpers.h"
#include "ui/app_messages.h"
#include "ui/theme.h"

namespace tessik::app::home {

namespace msg = ui::messages;
using namespace providers;

namespace {

// Opens `page` (made by `make`) beside the content in a frame with its title and actions.
template <class Page>
void openFramed(QWidget* context, int width, const QString& title, std::function<Page*()> make) {
  controls::openAdaptive<int>(
      context, {width, false, std::nullopt},
      [&](QWidget* parent, SheetType type, const controls::ModalAnswer<int>& a) {
        Page* page = make();
        auto* frame = new controls::SheetFrame(type, title, page, page->actions(), parent);
        frame->setOnBack([a] { a.dismiss(); });
        return frame;
      })
      .then([](const auto& f) {
        if (f.failed()) f.ignoreFailure();
      });
}

template <class Page>
void openPlain(QWidget* context, int width, const QString& title, std::function<Page*()> make) {
  controls::openAdaptive<int>(
      context, {width, false, std::nullopt},
      [&](QWidget* parent, SheetType type, const controls::ModalAnswer<int>& a) {
        auto* frame = new controls::SheetFrame(type, title, make(), {}, parent);
        frame->setOnBack([a] { a.dismiss(); });
        return frame;
      })
      .then([](const auto& f) {
        if (f.failed()) f.ignoreFailure();
      });
}

}  // namespace

Screens::Screens(Options options)
    : o_(std::move(options)),
      client_({profiles::subscriptionUserAgent(
                   o_.container->read(patchKorvexConfigProvider).globalUa, o_.appVersion),
               profiles::kMaxProfileBytes, profiles::kDownloadDeadlineMs}),
      logSink_(*o_.container, *o_.controller) {
  CoreRuntime* runtime = o_.runtime;
  core_ = coreCallsOf(
      runtime->controller(), [runtime] { runtime->groups().scheduleUpdateGroups(); },
      [runtime](bool on) {
        runtime->handleStatusChange(on).then([](const async::Future<void>& f) {
          if (f.failed()) f.ignoreFailure();
        });
      });
  // The subscription User-Agent follows the engine's global-ua override.
  uaSub_ = o_.container->listen<KorvexConfig>(
      patchKorvexConfigProvider, [this](const auto&, const KorvexConfig& k) {
        client_.setUserAgent(profiles::subscriptionUserAgent(k.globalUa, o_.appVersion));
      });
}

Screens::~Screens() = default;

ChangeProxyContext Screens::changeContext() {
  return {o_.container, o_.controller, &Debouncer::instance(), &core_, o_.toast};
}

profiles::ProfileServices Screens::profileServices() {
  CoreRuntime* runtime = o_.runtime;
  AppController* controller = o_.controller;
  return {
      o_.container,
      o_.paths,
      &client_,
      &ids_,
      [runtime](std::string path) { return runtime->controller().validateConfig(std::move(path)); },
      [controller](const Profile& p) { controller->addProfile(p); },
      [controller](const Profile& p) { controller->setProfile(p); }};
}

QWidget* Screens::makePage(PageLabel label, QWidget* parent) {
  state::Container& c = *o_.container;
  switch (label) {
    case PageLabel::dashboard: {
      auto* page = new DashboardPage(c,
                                     {changeContext(), &core_, makeEventLoopTimers(),
                                      [this](QWidget* context) { openProfiles(context); },
                                      [this](QWidget* context) { openConnections(context); }},
                                     parent);
      dashboard_ = page;
      return page;
    }
    case PageLabel::logs:
      return new LogsPage(c, parent);
    case PageLabel::resources: {
      CoreRuntime* runtime = o_.runtime;
      return new profiles::ResourcesPage(
          c,
          [runtime](UpdateGeoDataParams p) {
            return runtime->controller().updateGeoData(std::move(p));
          },
          parent);
    }
    case PageLabel::proxies:
      return new ProxiesPage(c, {changeContext(), &core_}, parent);
    default:
      return nullptr;
  }
}

void Screens::openProfiles(QWidget* context) {
  AppPaths* paths = o_.paths;
  CoreRuntime* runtime = o_.runtime;
  state::Container* c = o_.container;
  profiles::ProfileActions actions{
      profileServices(),
      [c, paths, runtime](Int id) {
        return shell::removeProfileWithFiles(
            {c, paths, [runtime](std::string dir) { return runtime->controller().deleteFile(dir); },
             [runtime] {
               runtime->handleStatusChange(false).then([](const async::Future<void>& f) {
                 if (f.failed()) f.ignoreFailure();
               });
             }},
            id);
      },
      {}};
  openFramed<profiles::ProfilesPage>(context, 420, msg::text("profiles"), [c, actions] {
    return new profiles::ProfilesPage(*c, actions);
  });
}

void Screens::openProxies(QWidget* context) {
  state::Container* c = o_.container;
  auto change = changeContext();
  CoreCalls* core = &core_;
  openFramed<ProxiesPage>(context, 720, msg::text("proxies"), [c, change, core] {
    return new ProxiesPage(*c, {change, core});
  });
}

void Screens::openConnections(QWidget* context) {
  state::Container* c = o_.container;
  CoreCalls* core = &core_;
  openPlain<ConnectionsPage>(context, 720, msg::text("connections"),
                             [c, core] { return new ConnectionsPage(*c, core); });
}

void Screens::openRules(QWidget* context) {
  state::Container* c = o_.container;
  IdGenerator* ids = &ids_;
  openFramed<profiles::RulesPage>(context, 400, msg::text("addedRules"),
                                  [c, ids] { return new profiles::RulesPage(*c, *ids); });
}

void Screens::openScripts(QWidget* context) {
  state::Container* c = o_.container;
  AppController* controller = o_.controller;
  profiles::ScriptActions actions{o_.paths, &ids_,
                                  [controller](const Profile& p) { controller->setProfile(p); }};
  openFramed<profiles::ScriptsPage>(context, 400, msg::text("script"), [c, actions] {
    return new profiles::ScriptsPage(*c, actions);
  });
}

void Screens::openTools(QWidget* context) {
  state::Container* c = o_.container;
  controls::openAdaptive<int>(
      context, {350, false, std::nullopt},
      [this, c](QWidget* parent, SheetType type, const controls::ModalAnswer<int>& a) {
        auto* list = new QWidget;
        QWidget* body = controls::scrollingBody(list);
        auto* layout = new QVBoxLayout(body);
        layout->setContentsMargins(0, 8, 0, 8);
        auto entry = [&](char32_t glyph, const QString& title, const QString& subtitle,
                         std::function<void(QWidget*)> open) {
          auto* item =
              new controls::SettingItem(ui::theme::glyphIcon(glyph), title, subtitle, {}, body);
          // The entry's page opens over the tools page's window once the tools page is gone.
          QWidget* window = parent->window();
          item->setOnTap([a, open, window] {
            a.dismiss();
            open(window);
          });
          layout->addWidget(item);
        };
        entry(0xe873, msg::text("profiles"), {}, [this](QWidget* w) { openProfiles(w); });
        entry(0xe55b, msg::text("proxies"), {}, [this](QWidget* w) { openProxies(w); });
        entry(0xe8d4, msg::text("connections"), {}, [this](QWidget* w) { openConnections(w); });
        entry(0xe164, msg::text("addedRules"), {}, [this](QWidget* w) { openRules(w); });
        entry(0xe86f, msg::text("script"), {}, [this](QWidget* w) { openScripts(w); });
        // The navigation items that live on the tools page in this layout.
        const auto items = shell::moreToolItems(
            shell::buildNavigationItems(shell::navigationFlags(c->read(appSettingProvider), {})),
            c->read(viewModeProvider));
        for (const auto& item : items) {
          const PageLabel label = item.label;
          const QString title = msg::text(shell::itemTitleKey(item));
          entry(shell::itemIcon(item), title, msg::text(item.description.value_or("")),
                [this, label, title](QWidget* w) {
                  openPlain<QWidget>(w, 520, title, [this, label] {
                    QWidget* page = makePage(label, nullptr);
                    return page ? page : new QWidget;
                  });
                });
        }
        layout->addStretch(1);
        auto* frame = new controls::SheetFrame(type, msg::text("tools"), list, {}, parent);
        frame->setOnBack([a] { a.dismiss(); });
        return frame;
      })
      .then([](const auto& f) {
        if (f.failed()) f.ignoreFailure();
      });
}

}  // namespace tessik::app::home
