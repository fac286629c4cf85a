#include "ui/update_dialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "l10n/message_loader.h"
#include "ui/theme.h"

namespace tessik::app::ui {

namespace {
const l10n::AppMessages& updateTexts() {
  return l10n::currentMessages();
}
}  // namespace

UpdateDialog::UpdateDialog(const QString& body, bool forced, const QString& platformLabel,
                           const QString& version, QWidget* parent)
    : QDialog(parent), forced_(forced) {
  setObjectName("updateDialog");
  setModal(true);
  setWindowTitle((forced ? updateTexts().forceUpdateTitle() : updateTexts().discoverNewVersion()));
  if (forced) setWindowFlag(Qt::WindowCloseButtonHint, false);

  auto* badge = new QLabel(this);
  badge->setPixmap(theme::glyphIcon(forced ? 0xE636 : 0xE637,
                                    forced ? QColor(0xb3, 0x26, 0x1e) : QColor(0x1a, 0x73, 0xe8))
                       .pixmap(36, 36));
  auto* title =
      new QLabel((forced ? updateTexts().forceUpdateTitle() : updateTexts().discoverNewVersion()), this);
  title->setObjectName("updateTitle");
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  auto* subtitle =
      new QLabel(version + QStringLiteral(" (") + platformLabel + QStringLiteral(")"), this);
  subtitle->setObjectName("updateVersion");
  auto* notes = new QLabel(this);
  notes->setObjectName("updateNotes");
  notes->setTextFormat(Qt::PlainText);
  notes->setText(body);
  notes->setWordWrap(true);
  notes->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  auto* scroll = new QScrollArea(this);
  scroll->setWidget(notes);
  scroll->setWidgetResizable(true);
  scroll->setMaximumHeight(200);
  scroll->setFrameShape(QFrame::NoFrame);

  auto* header = new QHBoxLayout();
  header->addWidget(badge);
  auto* titles = new QVBoxLayout();
  titles->addWidget(title);
  titles->addWidget(subtitle);
  header->addLayout(titles, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  if (!forced) {
    auto* cancel = new QPushButton(updateTexts().cancel(), this);
    cancel->setObjectName("cancelButton");
    connect(cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    buttons->addWidget(cancel);
  }
  auto* download = new QPushButton(theme::glyphIcon(0xE201), updateTexts().goDownload(), this);
  download->setObjectName("downloadButton");
  download->setDefault(true);
  connect(download, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  buttons->addWidget(download);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(header);
  layout->addWidget(scroll, 1);
  layout->addLayout(buttons);
  resize(420, 300);
}

void UpdateDialog::reject() {
  // Escape and the window manager's close: a forced update stays.
  if (forced_) return;
  done(2);  // dismissed, told apart from Cancel
}

void UpdateDialog::closeEvent(QCloseEvent* event) {
  if (forced_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void handleUpdateInfo(const std::optional<shell::UpdateOffer>& offer, bool manual,
                      const UpdateUi& ui) {
  if (!offer) {
    if (manual && ui.messageDialog)
      ui.messageDialog(updateTexts().checkUpdate(), updateTexts().checkUpdateError());
    return;
  }
  const std::optional<bool> result = ui.showDialog ? ui.showDialog(*offer) : std::nullopt;
  if (result != true) return;
  if (!offer->downloadUrl || offer->downloadUrl->empty()) {
    if (ui.snackBar)
      ui.snackBar(updateTexts().updateApiNoDownloadLink(QString::fromUtf8(shell::kUpdatePlatformLabel)));
    return;
  }
  // Only web links go to the system's handler: a description from the network must not make
  // the desktop open a local file or run a handler of another scheme.
  if (!shell::isOpenableLink(*offer->downloadUrl) || !ui.openUrl ||
      !ui.openUrl(QString::fromStdString(*offer->downloadUrl))) {
    if (ui.snackBar) ui.snackBar(updateTexts().unableToOpenLink());
  }
}

}  // namespace tessik::app::ui
