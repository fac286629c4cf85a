#pragma once

// The offer of a newer version: release notes, "Go to download", and "Cancel" unless the update
// is forced. A forced offer cannot be dismissed (no Cancel, Escape and the close button do
// nothing). What happens after "Go to download" is `handleUpdateInfo`'s.

#include <QDialog>
#include <QLabel>
#include <functional>
#include <optional>

#include "shell/update_check.h"

namespace tessik::app::ui {

class UpdateDialog : public QDialog {
 public:
  UpdateDialog(const QString& body, bool forced, const QString& platformLabel,
               const QString& version, QWidget* parent = nullptr);
  bool forced() const { return forced_; }

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  bool forced_;
};

struct UpdateUi {
  // Shows the dialog; true: download, false: cancel, none: dismissed.
  std::function<std::optional<bool>(const shell::UpdateOffer&)> showDialog;
  std::function<bool(const QString& url)> openUrl;
  std::function<void(const QString& text)> snackBar;
  std::function<void(const QString& title, const QString& text)> messageDialog;
};
// Acts on an offer (none: nothing, or "latest version" when the user asked).
void handleUpdateInfo(const std::optional<shell::UpdateOffer>& offer, bool manual,
                      const UpdateUi& ui);

}  // namespace tessik::app::ui
