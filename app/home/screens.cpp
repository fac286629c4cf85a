#include "home/screens.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "controls/adaptive.h"
#include "controls/setting_item.h"
#include "home/chain_proxy_page.h"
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
#include "ui/language_change.h"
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
  std::function<void(bool)> setStarted = o_.setStarted;
  if (!setStarted) {
    setStarted = [runtime](bool on) {
      runtime->handleStatusChange(on).then([](const async::Future<void>& f) {
        if (f.failed()) f.ignoreFailure();
      });
    };
  }
  core_ = coreCallsOf(
      runtime->controller(), [runtime] { runtime->groups().scheduleUpdateGroups(); },
      std::move(setStarted));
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
                                      [this](QWidget* context) { openConnections(context); },
                                      [this](QWidget* context) { openChainProxy(context); }},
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

void Screens::openChainProxy(QWidget* context) {
  Preferences* prefs = o_.preferences;
  CredentialStore* secrets = o_.credentials;
  CoreRuntime* runtime = o_.runtime;
  if (!prefs || !secrets) return;
  ChainProxyActions actions{[prefs, secrets] { return loadLandingProxySettings(*prefs, *secrets); },
                            [prefs, secrets](LandingProxySettings s) {
                              return saveLandingProxySettings(*prefs, *secrets, std::move(s));
                            },
                            [runtime] { return runtime->restartCore(); },
                            [](QWidget* w, const QString& message) {
                              return controls::showMessageDialog(w, message, msg::text("delete"));
                            },
                            [](QWidget* w, std::optional<LandingProxy> entry) {
                              return openChainProxyEditor(w, std::move(entry));
                            }};
  openFramed<ChainProxyPage>(context, 400, msg::text("landingProxy"),
                             [actions] { return new ChainProxyPage(actions); });
}

void Screens::openConnections(QWidget* context) {
  state::Container* c = o_.container;
  CoreCalls* core = &core_;
  openPlain<ConnectionsPage>(context, 720, msg::text("connections"),
                             [c, core] { return new ConnectionsPage(*c, core); });
}

QWidget* sectionTitle(const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 24, 8, 8);
  auto* heading = new QLabel(text, row);
  heading->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(heading);
  return row;
}

namespace {

// The tools page's list: rebuilt whole when the language changes, so every entry takes the
// new texts while the page stays open.
class ToolsList : public QWidget {
 public:
  ToolsList(std::function<void(QWidget* list, QVBoxLayout* layout)> fill) : fill_(std::move(fill)) {
    body_ = controls::scrollingBody(this);
    rebuild();
    // After the event: the entry whose tap changed the language is still running it.
    ui::onLanguageChange(this, [this] { QTimer::singleShot(0, this, [this] { rebuild(); }); });
  }

 private:
  void rebuild() {
    delete body_->layout();
    for (QObject* child : body_->children())
      if (child->isWidgetType()) delete child;
    auto* layout = new QVBoxLayout(body_);
    layout->setContentsMargins(0, 8, 0, 16);
    layout->setSpacing(0);
    fill_(body_, layout);
    layout->addStretch(1);
  }
  std::function<void(QWidget*, QVBoxLayout*)> fill_;
  QWidget* body_;
};

}  // namespace

const state::Provider<std::shared_ptr<const ToolsAdditions>> toolsAdditionsProvider(
    "toolsAdditionsProvider", state::Lifetime::run,
    [](state::Ref&) { return std::make_shared<const ToolsAdditions>(); },
    state::differsAlways<std::shared_ptr<const ToolsAdditions>>);

controls::OpenPageDelegate openPageDelegate(QString title, int width,
                                            std::function<QWidget*()> make,
                                            std::function<QList<QWidget*>(QWidget*)> actions) {
  return {[title, make, actions](QWidget* parent, SheetType type,
                                 const controls::ModalAnswer<std::any>& a) {
            QWidget* page = make();
            auto* frame = new controls::SheetFrame(
                type, title, page, actions ? actions(page) : QList<QWidget*>{}, parent);
            frame->setOnBack([a] { a.dismiss(); });
            return frame;
          },
          width,
          false,
          {}};
}

QWidget* Screens::makeAdvancedConfigPage() {
  state::Container* c = o_.container;
  IdGenerator* ids = &ids_;
  AppController* controller = o_.controller;
  profiles::ScriptActions scripts{o_.paths, &ids_,
                                  [controller](const Profile& p) { controller->setProfile(p); }};
  auto* page = new QWidget;
  QWidget* body = controls::scrollingBody(page);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 16);
  layout->setSpacing(0);
  auto* rules = new controls::SettingItem(
      ui::theme::glyphIcon(0xe164), msg::text("addedRules"), msg::text("controlGlobalAddedRules"),
      openPageDelegate(
          msg::text("addedRules"), 400, [c, ids] { return new profiles::RulesPage(*c, *ids); },
          [](QWidget* p) { return static_cast<profiles::RulesPage*>(p)->actions(); }),
      body);
  auto* script = new controls::SettingItem(
      ui::theme::glyphIcon(0xe86f), msg::text("script"), msg::text("overrideScript"),
      openPageDelegate(
          msg::text("script"), 400, [c, scripts] { return new profiles::ScriptsPage(*c, scripts); },
          [](QWidget* p) { return static_cast<profiles::ScriptsPage*>(p)->actions(); }),
      body);
  for (const auto& make : c->read(toolsAdditionsProvider)->advanced) layout->addWidget(make(body));
  layout->addWidget(rules);
  layout->addWidget(script);
  layout->addStretch(1);
  return page;
}

void Screens::openTools(QWidget* context) {
  state::Container* c = o_.container;
  controls::openAdaptive<int>(
      context, {350, false, std::nullopt},
      [this, c](QWidget* parent, SheetType type, const controls::ModalAnswer<int>& a) {
        QWidget* window = parent->window();
        auto* list = new ToolsList([this, c, a, window](QWidget* body, QVBoxLayout* layout) {
          // The pages of the home screens, each opened over the window once the tools page
          // is gone.
          auto entry = [&](char32_t glyph, const QString& title,
                           std::function<void(QWidget*)> open) {
            auto* item =
                new controls::SettingItem(ui::theme::glyphIcon(glyph), title, {}, {}, body);
            item->setOnTap([a, open, window] {
              a.dismiss();
              open(window);
            });
            layout->addWidget(item);
          };
          entry(0xe873, msg::text("profiles"), [this](QWidget* w) { openProfiles(w); });
          entry(0xe55b, msg::text("proxies"), [this](QWidget* w) { openProxies(w); });
          entry(0xe8d4, msg::text("connections"), [this](QWidget* w) { openConnections(w); });
          // "More": the navigation items without a place in this layout's rail or bar.
          const auto more = c->read(moreToolsSelectorStateProvider).navigationItems;
          if (!more.empty()) layout->addWidget(sectionTitle(msg::text("more"), body));
          for (const auto& item : more) {
            const PageLabel label = item.label;
            const QString title = msg::text(shell::itemTitleKey(item));
            layout->addWidget(new controls::SettingItem(
                ui::theme::glyphIcon(shell::itemIcon(item)), title,
                msg::text(item.description.value_or("")),
                openPageDelegate(title, 400,
                                 [this, label] {
                                   QWidget* page = makePage(label, nullptr);
                                   return page ? page : new QWidget;
                                 }),
                body));
          }
          // "Settings": what the areas add (the language first), then the way to the
          // configuration pages.
          layout->addWidget(sectionTitle(msg::text("settings"), body));
          const auto added = c->read(toolsAdditionsProvider);
          for (const auto& make : o_.settingsEntries) layout->addWidget(make(body));
          for (const auto& make : added->settings) layout->addWidget(make(body));
          layout->addWidget(new controls::SettingItem(
              ui::theme::glyphIcon(0xe8b8), msg::text("advancedConfig"),
              msg::text("advancedConfigDesc"),
              openPageDelegate(msg::text("advancedConfig"), 400,
                               [this] { return makeAdvancedConfigPage(); }),
              body));
          for (const auto& make : added->sections) layout->addWidget(make(body));
        });
        auto* frame = new controls::SheetFrame(type, msg::text("tools"), list, {}, parent);
        ui::onLanguageChange(frame, [frame] { frame->setTitle(msg::text("tools")); });
        frame->setOnBack([a] { a.dismiss(); });
        return frame;
      })
      .then([](const auto& f) {
        if (f.failed()) f.ignoreFailure();
      });
}

}  // namespace tessik::app::home
