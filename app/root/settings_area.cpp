// The settings screens on the root: their entries on the tools page (the loopback tool, the
// basic configuration, the application, the "Other" section with the developer page and
// About) and on the advanced configuration page (network, DNS), with the services the pages
// use: the manual update check, the core, the stores and the ordered exit.
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

#include "controls/message_layer.h"
#include "core/core_runtime.h"
#include "home/screens.h"
#include "model/providers.h"
#include "panel/app_http.h"
#include "panel/panel_services.h"
#include "root/app_root.h"
#include "root/areas.h"
#include "settings/settings_pages.h"
#include "shell/update_check.h"
#include "ui/app_messages.h"
#include "ui/main_window.h"
#include "ui/update_dialog.h"

namespace tessik::app::root {

namespace {

// What the area keeps alive with the root.
struct SettingsParts {
  std::unique_ptr<shell::UpdateChecker> checker;
  std::unique_ptr<ui::UpdateUi> updateUi;
};

// The manual check: every source's failure is an error with its reason; a source that answered
// without a newer version is "latest version".
async::Future<settings::ManualCheckResult> manualUpdateCheck(SettingsParts& parts) {
  const std::optional<Json> description = co_await parts.checker->fetchUpdateDescription();
  settings::ManualCheckResult result;
  if (!description) {
    result.reason = "no update source answered";
    co_return result;
  }
  result.answered = true;
  const auto offer = shell::offerFromDescription(
      *description, panel::appVersion(), ui::messages::text("newVersionAvailable").toStdString());
  result.newer = offer.has_value();
  if (offer) ui::handleUpdateInfo(offer, true, *parts.updateUi);
  co_return result;
}

}  // namespace

void installSettingsScreens(AppRoot& root) {
  auto parts = std::make_shared<SettingsParts>();
  root.keep(parts);
  SettingsParts* p = parts.get();
  p->checker = std::make_unique<shell::UpdateChecker>(root.panel().updateCheckerOptions());
  QWidget* window = &root.window();
  p->updateUi = std::make_unique<ui::UpdateUi>(ui::UpdateUi{
      [window](const shell::UpdateOffer& offer) -> std::optional<bool> {
        ui::UpdateDialog dialog(QString::fromStdString(offer.body), offer.forced,
                                QString::fromUtf8(shell::kUpdatePlatformLabel),
                                QString::fromStdString(offer.version), window);
        const int r = dialog.exec();
        if (r == QDialog::Accepted) return true;
        if (r == QDialog::Rejected) return false;
        return std::nullopt;
      },
      [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); },
      [&root](const QString& text) { root.messageLayer().showToast(text.toStdString()); },
      [window](const QString& title, const QString& text) {
        QMessageBox::information(window, title, text);
      }});

  settings::SettingsServices s;
  s.container = &root.container();
  s.version = panel::appVersion();
  s.toast = [&root](const QString& text) { root.messageLayer().showToast(text.toStdString()); };
  s.checkForUpdates = [p] { return manualUpdateCheck(*p); };
  s.showLatest = [window] {
    QMessageBox::information(window, ui::messages::text("checkUpdate"),
                             ui::messages::text("checkUpdateError"));
  };
  s.core = &root.runtime().controller();
  s.preferences = &root.preferences();
  s.database = std::shared_ptr<AppDatabase>(std::shared_ptr<void>{}, &root.database());
  s.credentials = &root.credentials();
  s.home = root.home().toStdString();
  s.exit = [&root] { root.requestExit(); };

  auto additions =
      std::make_shared<home::ToolsAdditions>(*root.container().read(home::toolsAdditionsProvider));
  for (auto& make : settings::toolsSettingsEntries(s)) {
    // The application entry follows the advanced configuration, which the tools page places
    // after these.
    additions->settings.push_back(std::move(make));
  }
  auto application = additions->settings.back();
  additions->settings.pop_back();
  additions->sections.push_back(application);
  additions->sections.push_back(
      [s](QWidget* parent) { return settings::makeOtherSection(s, parent); });
  for (auto& make : settings::advancedConfigEntries(root.container()))
    additions->advanced.push_back(std::move(make));
  root.container().set(home::toolsAdditionsProvider,
                       std::shared_ptr<const home::ToolsAdditions>(std::move(additions)));

  // The dashboard's TUN, system proxy and VPN cards open their sheets of network tiles.
  state::Container* c = &root.container();
  auto sheets = std::make_shared<home::DashboardSheets>();
  sheets->make = [c](DashboardWidget card) {
    return settings::makeDashboardSheet(
        *c, card == DashboardWidget::tunButton   ? settings::DashboardSheet::tun
            : card == DashboardWidget::vpnButton ? settings::DashboardSheet::vpn
                                                 : settings::DashboardSheet::systemProxy);
  };
  root.container().set(home::dashboardSheetsProvider,
                       std::shared_ptr<const home::DashboardSheets>(std::move(sheets)));
}

}  // namespace tessik::app::root
