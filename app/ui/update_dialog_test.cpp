#include "ui/update_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QPushButton>

#include "ui/screenshot_testing.h"

namespace tessik::app::ui::update_dialog_test {
namespace {

using testing::screenshot;

TEST(UpdateDialog, AForcedOfferHasNoCancelAndCannotBeDismissed) {
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced" : "optional");
    UpdateDialog d("Faster start.\nFewer bugs.", forced, "Linux", "1.4.2");
    d.show();
    QApplication::processEvents();
    screenshot(d, forced ? "update-forced" : "update");
    EXPECT_EQ(d.findChild<QPushButton*>("cancelButton") != nullptr, !forced);
    EXPECT_EQ(d.findChild<QLabel*>("updateVersion")->text(), "1.4.2 (Linux)");
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&d, &escape);
    d.close();
    EXPECT_EQ(d.isVisible(), forced);
    if (forced) {
      d.findChild<QPushButton*>("downloadButton")->click();
      EXPECT_FALSE(d.isVisible());
      EXPECT_EQ(d.result(), QDialog::Accepted);
    }
  }
}

TEST(UpdateDialog, WhatFollowsTheAnswer) {
  struct Case {
    const char* what;
    std::optional<shell::UpdateOffer> offer;
    bool manual;
    std::optional<bool> answer;
    std::vector<std::string> expected;
  };
  const shell::UpdateOffer web{"2.0.0", "notes", "https://example.org/app.deb", false};
  const shell::UpdateOffer local{"2.0.0", "notes", "file:///etc/passwd", false};
  const shell::UpdateOffer noLink{"2.0.0", "notes", std::nullopt, true};
  const Case cases[] = {
      {"nothing offered, automatic", std::nullopt, false, {}, {}},
      {"nothing offered, asked",
       std::nullopt,
       true,
       {},
       {"dialog Check for updates: The current application is already the latest version"}},
      {"download", web, false, true, {"shown 2.0.0", "open https://example.org/app.deb"}},
      {"cancel", web, false, false, {"shown 2.0.0"}},
      {"dismissed", web, false, std::nullopt, {"shown 2.0.0"}},
      {"a link that is not a web link",
       local,
       false,
       true,
       {"shown 2.0.0", "snack Unable to open link"}},
      {"no link",
       noLink,
       true,
       true,
       {"shown 2.0.0", "snack Update API did not provide download link for Linux platform"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> seen;
    UpdateUi ui;
    ui.showDialog = [&](const shell::UpdateOffer& o) {
      seen.push_back("shown " + o.version);
      return c.answer;
    };
    ui.openUrl = [&](const QString& url) {
      seen.push_back("open " + url.toStdString());
      return true;
    };
    ui.snackBar = [&](const QString& text) { seen.push_back("snack " + text.toStdString()); };
    ui.messageDialog = [&](const QString& title, const QString& text) {
      seen.push_back("dialog " + title.toStdString() + ": " + text.toStdString());
    };
    handleUpdateInfo(c.offer, c.manual, ui);
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
}  // namespace tessik::app::ui::update_dialog_test
