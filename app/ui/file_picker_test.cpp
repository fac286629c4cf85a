#include "ui/file_picker.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QWidget>
#include <fstream>

#include "core/app_paths.h"

namespace tessik::app::ui {
namespace {

// Runs the event loop until the condition holds, within a bound.
bool spinUntilPickerDone(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return condition();
}

QFileDialog* openFileDialog() {
  QFileDialog* found = nullptr;
  spinUntilPickerDone([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) found = d;
    }
    return found != nullptr;
  });
  return found;
}

struct PickerFixture {
  QTemporaryDir downloads;
  AppPaths paths;
  DialogFilePicker picker{paths};
  QWidget window;
  PickerFixture() {
    paths.completeDownloads(downloads.path().toStdString());
    window.show();
  }
};

TEST(FilePicker, PicksAFileStartingInDownloads) {
  PickerFixture f;
  const std::string file = f.downloads.filePath("profile.yaml").toStdString();
  std::ofstream(file) << "proxies: []\n";
  auto chosen = f.picker.pickFile(&f.window, {"Import", {"Profiles (*.yaml)"}, {}});
  QFileDialog* dialog = openFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(f.downloads.path()).canonicalPath());
  EXPECT_EQ(dialog->windowTitle(), "Import");
  EXPECT_FALSE(chosen.ready());
  dialog->selectFile(QString::fromStdString(file));
  static_cast<QDialog*>(dialog)->accept();
  ASSERT_TRUE(spinUntilPickerDone([&] { return chosen.ready(); }));
  ASSERT_TRUE(chosen.get().has_value());
  EXPECT_EQ(QDir(QString::fromStdString(*chosen.get())).canonicalPath(),
            QDir(QString::fromStdString(file)).canonicalPath());
}

TEST(FilePicker, CancelAndAGoneParentAnswerNone) {
  PickerFixture f;
  auto cancelled = f.picker.saveFile(&f.window, {"Export", {}, "backup.zip"});
  QFileDialog* dialog = openFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  dialog->reject();
  ASSERT_TRUE(spinUntilPickerDone([&] { return cancelled.ready(); }));
  EXPECT_EQ(cancelled.get(), std::nullopt);

  auto* parent = new QWidget;
  parent->show();
  auto orphaned = f.picker.saveFile(parent, {"Export", {}, "backup.zip"});
  ASSERT_NE(openFileDialog(), nullptr);
  delete parent;
  ASSERT_TRUE(spinUntilPickerDone([&] { return orphaned.ready(); }));
  EXPECT_EQ(orphaned.get(), std::nullopt);
}

TEST(FilePicker, WithoutDownloadsTheDialogOpensAtHome) {
  AppPaths paths;
  paths.completeDownloads(std::nullopt);
  DialogFilePicker picker(paths);
  QWidget window;
  window.show();
  auto chosen = picker.pickFile(&window, {"Import", {}, {}});
  QFileDialog* dialog = openFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir::home().canonicalPath());
  dialog->reject();
  ASSERT_TRUE(spinUntilPickerDone([&] { return chosen.ready(); }));
}

// What a screen's test puts in place of the dialog.
class ScriptedPicker final : public FilePickerHelper {
 public:
  std::optional<std::string> answer;
  std::vector<QString> titles;
  async::Future<std::optional<std::string>> pickFile(QWidget*, FileRequest r) override {
    titles.push_back(r.title);
    return async::Future<std::optional<std::string>>::ready(answer);
  }
  async::Future<std::optional<std::string>> saveFile(QWidget*, FileRequest r) override {
    titles.push_back(r.title);
    return async::Future<std::optional<std::string>>::ready(std::nullopt);
  }
};

TEST(FilePicker, ATestReplacesTheAppsHelper) {
  FilePickerHelper& app = FilePickerHelper::instance();
  EXPECT_EQ(&app, &FilePickerHelper::instance());
  {
    ScriptedPicker scripted;
    scripted.answer = "/tmp/chosen.yaml";
    FilePickerHelper::Replacement replacement(scripted);
    auto chosen = FilePickerHelper::instance().pickFile(nullptr, {"Import", {}, {}});
    ASSERT_TRUE(chosen.ready());
    EXPECT_EQ(chosen.get(), "/tmp/chosen.yaml");
    EXPECT_EQ(scripted.titles, std::vector<QString>{"Import"});
  }
  EXPECT_EQ(&FilePickerHelper::instance(), &app);
}

}  // namespace
}  // namespace tessik::app::ui
