// The shop on the root: the plans page in the home shell, the services of the purchase road
// (the panel, the link launcher, the clipboard, the save dialog, the shell's page and the
// account refresh) and the shop's entry points for the account centre and the home card.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFileDialog>
#include <QProcess>
#include <QStandardPaths>

#include "model/app_controller.h"
#include "model/providers.h"
#include "panel/panel_services.h"
#include "root/app_root.h"
#include "root/areas.h"
#include "shop/plan_pages.h"
#include "shop/shop_entry.h"
#include "ui/main_window.h"

namespace tessik::app::root {

namespace {

// Until the account area's link launcher is wired here: the desktop's opener, when one is on
// PATH; false (nothing launched) without one, so the in-app page takes over.
bool launchWithDesktopOpener(const QUrl& url) {
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) return false;
  return QProcess::startDetached(opener, {url.toString(QUrl::FullyEncoded)});
}

// The save dialog without a nested event loop: the answer arrives when the user is done.
async::Future<std::optional<QString>> chooseSavePath(QWidget* window, const QString& directory,
                                                     const QString& fileName) {
  async::Promise<std::optional<QString>> answer;
  auto* dialog = new QFileDialog(window, {}, QDir(directory).filePath(fileName));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                   [answer](const QString& path) mutable { answer.set(path); });
  QObject::connect(dialog, &QFileDialog::rejected, dialog,
                   [answer]() mutable { answer.set(std::nullopt); });
  dialog->open();
  return answer.future();
}

}  // namespace

void installShop(AppRoot& root) {
  state::Container& c = root.container();
  shop::ShopServices s;
  s.container = &c;
  s.panel = &root.panel();
  s.timers = makeEventLoopTimers();
  s.launchUrl = launchWithDesktopOpener;
  s.setClipboard = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
  QWidget* window = &root.window();
  s.chooseSavePath = [window](const QString& dir, const QString& name) {
    return chooseSavePath(window, dir, name);
  };
  s.downloadsDirPath = [] {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  };
  s.nowMs = [] { return Int{QDateTime::currentMSecsSinceEpoch()}; };
  s.setPageLabel = [](PageLabel label) { AppController::instance().setPageLabel(label); };
  s.toggleAccountRefresh = [&c] { app::toggleAccountRefresh(c); };
  shop::setShopServices(s);
  root.pages().add(PageLabel::plans,
                   [s](QWidget* parent) { return new shop::PlansPage(s, parent); });
}

}  // namespace tessik::app::root
