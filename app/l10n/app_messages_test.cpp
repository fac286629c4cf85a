#include "l10n/app_messages.h"

#include <gtest/gtest.h>

#include "l10n/message_loader.h"
#include "l10n/message_lookup.h"

namespace tessik::app::l10n {
namespace {

class Accessor : public ::testing::Test {
 protected:
  void SetUp() override { lookup::resetForTesting(); }
  void TearDown() override { lookup::resetForTesting(); }
};

TEST_F(Accessor, WorksBeforeAnyLoadWithTheEnglishTexts) {
  const AppMessages& m = currentMessages();
  EXPECT_EQ(m.tip(), "tip");
  EXPECT_EQ(m.more(), "More");
  EXPECT_EQ(m.delete_(), "Delete");
  EXPECT_EQ(m.daysAgo(3), "3 days ago");
  EXPECT_EQ(m.retryWithCount(2), "Retry (2/3)");
  EXPECT_EQ(m.requestFailedRetries(), "Request failed, retried 3 times");
}

TEST_F(Accessor, EnglishCatalogueGivesItsOwnTexts) {
  const AppMessages before;
  loadAppMessages(LocaleId{"en", {}, "US"});
  const struct {
    QString got;
    const char* want;
  } cases[] = {
      {before.more(), "More"},
      {before.HistoryDoc(), "My purchase history"},
      {before.zoom(), "Zoom"},
      {before.connectivity(), "Connectivity\uFF1A"},
      {before.proxyGuardIntervalDesc(), "Seconds between checks (5\u2013600). Default 30."},
      {before.checkinDesc(),
       "Tap the button below to complete today's check-in\nand get a random traffic reward!"},
      {before.ago(), " Ago"},
      {before.entries(), " entries"},
      {before.openPaymentPageFailed(), "Failed to open payment page:"},
      {before.themeDesc(), "Set dark mode,adjust the color"},
      {before.importFromURL(), "Import from URL"},
      {before.importUrl(), "Import from URL"},
      {before.expand(), "Standard"},
      {before.emptyTip(""), " cannot be empty"},
      {before.applyScriptFailed(""), "Failed to apply: "},
      {before.daysAgo(1), "1 days ago"},
      {before.selectedCountTitle(1200), "1200 items have been selected"},
      {before.retryWithCount(2), "Retry (2/3)"},
      {before.landingProxyDeleteConfirm("a \"b\" {0} %1"),
       "Are you sure you want to delete \"a \"b\" {0} %1\"?"},
      {before.campusOperatorSwitchAppliedLater("Line 1"),
       "Switched to \"Line 1\". It will apply after enabling campus mode."},
      {before.iHavePaidCountdown(9), "I have paid (9s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, QString::fromUtf8(c.want));
}

TEST_F(Accessor, ComputedKeysGiveTheTextOrComeBackUnchanged) {
  loadAppMessages(LocaleId{"en", {}, {}});
  EXPECT_EQ(computedText("dashboard"), "Home");
  EXPECT_EQ(computedText("zh_CN"), QString::fromUtf8("中文简体"));
  EXPECT_EQ(computedText("fruitSaladScheme"), "FruitSalad");
  // A key differing in case, a space or nothing is no key.
  EXPECT_EQ(computedText("historyDoc"), "historyDoc");
  EXPECT_EQ(computedText("more "), "more ");
  EXPECT_EQ(computedText(""), "");
  EXPECT_EQ(computedText("Default"), "Default");
}

}  // namespace
}  // namespace tessik::app::l10n
