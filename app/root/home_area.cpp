#include <QPointer>

#include "account/theme_page.h"
#include "controls/message_layer.h"
#include "controls/setting_item.h"
#include "core/core_runtime.h"
#include "home/screens.h"
#include "model/app_controller.h"
#include "model/providers.h"
#include "model/qt_post.h"
#include "panel/app_http.h"
#include "root/app_root.h"
#include "root/areas.h"
#include "ui/app_messages.h"
#include "ui/language_item.h"
#include "ui/theme.h"

namespace tessik::app::root {

using namespace providers;

namespace {

QString coreStatusText(CoreStatus st) {
  return ui::messages::text("coreStatus") + QStringLiteral(": ") +
         ui::messages::text(st == CoreStatus::connected    ? "connected"
                            : st == CoreStatus::connecting ? "connecting"
                                                           : "disconnected");
}

// The language in the tools page's settings: the options dialog of the languages. The tools
// page is rebuilt when the language changes, so the entry shows the new choice.
QWidget* languageEntry(state::Container& c, QWidget* parent) {
  const ui::LanguageItem item(c);
  auto* entry = new controls::SettingItem(ui::theme::glyphIcon(0xE894), item.title(),
                                          item.subtitle(), {}, parent);
  entry->setOnTap([&c, entry] {
    ui::LanguageItem language(c);
    ui::LanguageDialog dialog(language, entry->window());
    if (dialog.exec() == QDialog::Accepted && dialog.answer())
      language.choose(dialog.answer()->locale);
  });
  return entry;
}

// The theme settings after the language: the theme page in a sheet 350 wide.
QWidget* themeEntry(state::Container& c, QWidget* parent) {
  const QString title = ui::messages::text("theme");
  return new controls::SettingItem(
      ui::theme::glyphIcon(0xE40A), title, {},
      home::openPageDelegate(title, 350, [&c] { return new account::ThemePage(c, nullptr); }),
      parent);
}

// What the area keeps alive with the root.
struct HomeArea {
  std::unique_ptr<home::Screens> screens;
  QPointer<home::DashboardPage> dashboard;
  state::Subscription coreSub;
};

}  // namespace

void installHomeScreens(AppRoot& root) {
  state::Container& c = root.container();
  auto area = std::make_shared<HomeArea>();
  root.keep(area);
  area->screens = std::make_unique<home::Screens>(home::Screens::Options{
      &c,
      &AppController::instance(),
      &root.runtime(),
      &root.paths(),
      panel::appVersion(),
      [&root](const std::string& text) { root.messageLayer().showToast(text); },
      [&root](bool on) { root.requestStart(on); },
      {[&c](QWidget* parent) -> QWidget* { return languageEntry(c, parent); },
       [&c](QWidget* parent) -> QWidget* { return themeEntry(c, parent); }},
      &root.preferences(),
      &root.credentials()});
  home::Screens* screens = area->screens.get();
  HomeArea* a = area.get();

  root.pages().add(PageLabel::dashboard, [&root, &c, screens, a](QWidget* parent) -> QWidget* {
    auto* page = static_cast<home::DashboardPage*>(screens->makePage(PageLabel::dashboard, parent));
    a->dashboard = page;
    page->showCoreStatus(coreStatusText(c.read(coreStatusProvider)));
    page->showSystemProxyNote(root.systemProxyNote());
    return page;
  });
  for (PageLabel label : {PageLabel::logs, PageLabel::resources, PageLabel::proxies}) {
    root.pages().add(
        label, [screens, label](QWidget* parent) { return screens->makePage(label, parent); });
  }
  root.setOpenTools([screens](QWidget* context) { screens->openTools(context); });
  // Without a sign-in the subscription check only runs the home page's latency test.
  root.setSubscriptionCheck([&c, screens, a](bool, std::function<void()> done) {
    home::scheduleAutoLatencyTest(
        {&c, makeEventLoopTimers(), screens->core(), [a] { return !a->dashboard.isNull(); }});
    done();
  });
  root.onSystemProxyNote([&root, a] {
    if (a->dashboard) a->dashboard->showSystemProxyNote(root.systemProxyNote());
  });
  a->coreSub = c.listen<CoreStatus>(coreStatusProvider,
                                    [a](const std::optional<CoreStatus>&, const CoreStatus& st) {
                                      if (a->dashboard)
                                        a->dashboard->showCoreStatus(coreStatusText(st));
                                    });
}

}  // namespace tessik::app::root
