#include "ui/file_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>

#include "core/app_paths.h"

namespace tessik::app::ui {
namespace {

FilePickerHelper* replacedFilePicker = nullptr;

async::Future<std::string> filePickerStartDirectory(const AppPaths& paths) {
  auto downloads = paths.downloadsDirPath();
  try {
    co_return co_await std::move(downloads);
  } catch (const std::exception&) {
    // No Downloads folder: the dialog still opens, in the home folder.
    co_return QDir::homePath().toStdString();
  }
}

async::Future<std::optional<std::string>> runFileDialog(const AppPaths& paths, QWidget* parent,
                                                        FileRequest request, bool save) {
  QPointer<QWidget> owner = parent;
  auto dirFuture = filePickerStartDirectory(paths);
  const std::string dir = co_await std::move(dirFuture);
  // The parent went while the folder was being found: nobody is left to answer.
  if (parent != nullptr && owner.isNull()) co_return std::nullopt;

  auto* dialog = new QFileDialog(parent, request.title, QString::fromStdString(dir));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (!request.nameFilters.isEmpty()) dialog->setNameFilters(request.nameFilters);
  if (save && !request.suggestedName.isEmpty()) dialog->selectFile(request.suggestedName);

  async::Promise<std::optional<std::string>> chosen;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen](int result) {
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty()) {
      chosen.set(files.front().toStdString());
    } else {
      chosen.set(std::nullopt);
    }
  });
  // Closed with its parent before an answer: a cancel.
  QObject::connect(dialog, &QObject::destroyed, [chosen] { chosen.set(std::nullopt); });
  auto answer = chosen.future();
  dialog->open();
  co_return co_await std::move(answer);
}

}  // namespace

FilePickerHelper& FilePickerHelper::instance() {
  if (replacedFilePicker != nullptr) return *replacedFilePicker;
  static DialogFilePicker dialogs(AppPaths::instance());
  return dialogs;
}

FilePickerHelper::Replacement::Replacement(FilePickerHelper& replacement)
    : previous_(replacedFilePicker) {
  replacedFilePicker = &replacement;
}

FilePickerHelper::Replacement::~Replacement() {
  replacedFilePicker = previous_;
}

async::Future<std::optional<std::string>> DialogFilePicker::pickFile(QWidget* parent,
                                                                     FileRequest request) {
  return runFileDialog(paths_, parent, std::move(request), false);
}

async::Future<std::optional<std::string>> DialogFilePicker::saveFile(QWidget* parent,
                                                                     FileRequest request) {
  return runFileDialog(paths_, parent, std::move(request), true);
}

}  // namespace tessik::app::ui
