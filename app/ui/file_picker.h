#pragma once

// The file dialog of the screens: pick a file to open or a place to save one, starting in the
// Downloads folder. The app has one FilePickerHelper, which shows the toolkit's dialog; a test
// puts its own in its place for as long as it needs.
//
// Threads: the event loop's thread.

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "core/async.h"

class QWidget;

namespace tessik::app {
class AppPaths;
}

namespace tessik::app::ui {

struct FileRequest {
  QString title;
  // The dialog's filters ("Profiles (*.yaml *.yml)"); empty: every file.
  QStringList nameFilters;
  // Save only: the file name offered.
  QString suggestedName;
};

class FilePickerHelper {
 public:
  virtual ~FilePickerHelper() = default;
  // The chosen file's path; none when the user cancels or the dialog's parent goes first.
  virtual async::Future<std::optional<std::string>> pickFile(QWidget* parent,
                                                             FileRequest request) = 0;
  virtual async::Future<std::optional<std::string>> saveFile(QWidget* parent,
                                                             FileRequest request) = 0;

  // The app's one helper: the toolkit's dialog, created at first use, unless replaced.
  static FilePickerHelper& instance();

  // Puts `replacement` in place of the app's helper until this object goes.
  class Replacement {
   public:
    explicit Replacement(FilePickerHelper& replacement);
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

   private:
    FilePickerHelper* previous_;
  };
};

// The toolkit's file dialog, opened without blocking the event loop, in the Downloads folder
// of `paths` (the home folder when the platform has none).
class DialogFilePicker final : public FilePickerHelper {
 public:
  explicit DialogFilePicker(const AppPaths& paths) : paths_(paths) {}
  async::Future<std::optional<std::string>> pickFile(QWidget* parent, FileRequest request) override;
  async::Future<std::optional<std::string>> saveFile(QWidget* parent, FileRequest request) override;

 private:
  const AppPaths& paths_;
};

}  // namespace tessik::app::ui
