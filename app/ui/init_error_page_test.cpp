#include "ui/init_error_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>

#include "ui/screenshot_testing.h"

namespace tessik::app::ui {
namespace {

TEST(InitErrorPage, CopiesErrorThenStackWithOneBlankLine) {
  EXPECT_EQ(errorDetailsText("E", "S"), "=== ERROR ===\nE\n\n=== STACK TRACE ===\nS");
  const QString longError = QString("line\n").repeated(500);
  InitErrorPage page(longError, "#0 main");
  page.show();
  QApplication::processEvents();
  testing::screenshot(page, "init-failure");
  EXPECT_EQ(page.findChild<QLabel*>("initErrorTitle")->text(), "Init Failed");
  EXPECT_EQ(page.findChild<QLabel*>("initErrorText")->text(), longError);
  auto* copy = page.findChild<QPushButton*>("copyDetails");
  ASSERT_NE(copy, nullptr);
  copy->click();
  EXPECT_EQ(QApplication::clipboard()->text(), errorDetailsText(longError, "#0 main"));
  EXPECT_EQ(page.findChild<QLabel*>("snack")->text(), "Error details copied to clipboard");
}

}  // namespace
}  // namespace tessik::app::ui
