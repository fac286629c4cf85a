#include "account/change_password_page.h"

#include <gtest/gtest.h>

#include "account/account_centre.h"
#include "account/account_testing.h"
#include "account/auth_widgets.h"
#include "controls/adaptive.h"
#include "model/providers.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::account {
namespace {

using testing::Bench;
using testing::waitFor;

constexpr const char* kChange = "POST /api/v1/user/changePassword";

class ChangePassword : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
  }
  std::unique_ptr<ChangePasswordPage> open() {
    ChangePasswordPage::Options o;
    o.services = b.account();
    o.endSession = [this] {
      ++ended;
      async::Promise<void> done;
      done.set();
      return done.future();
    };
    o.snack = [this](const std::string& text) { snacks.push_back(text); };
    o.leave = [this] { ++left; };
    auto page = std::make_unique<ChangePasswordPage>(std::move(o));
    page->resize(450, 640);
    page->show();
    return page;
  }
  static void fill(ChangePasswordPage& page, const char* current, const char* next,
                   const char* again) {
    page.currentField()->edit()->setText(QString::fromUtf8(current));
    page.newField()->edit()->setText(QString::fromUtf8(next));
    page.confirmField()->edit()->setText(QString::fromUtf8(again));
  }

  Bench b;
  std::vector<std::string> snacks;
  int ended = 0;
  int left = 0;
};

TEST_F(ChangePassword, TheFormsRulesStopTheChangeBeforeAnythingIsSent) {
  struct Case {
    const char *current, *next, *again;
    const char *currentMessage, *newMessage, *confirmMessage;
  };
  const Case cases[] = {
      {"", "", "", "Please input the current password", "Please input the new password",
       "Confirm new password"},
      {"old", "12345", "12345", "", "Password length cannot be less than 6", ""},
      {"old", "123456", "123457", "", "", "Two input passwords do not match"},
      // Blanks are characters: nothing is trimmed.
      {" ", "123456 ", "123456", "", "", "Two input passwords do not match"},
  };
  auto page = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + "/" + c.next + "/" + c.again);
    fill(*page, c.current, c.next, c.again);
    page->submitButton()->click();
    EXPECT_EQ(page->currentField()->message().toStdString(), c.currentMessage);
    EXPECT_EQ(page->newField()->message().toStdString(), c.newMessage);
    EXPECT_EQ(page->confirmField()->message().toStdString(), c.confirmMessage);
    EXPECT_FALSE(page->submitting());
  }
  ui::testing::screenshot(*page, "change_password_rules");
  EXPECT_TRUE(b.standIn->requests(kChange).empty());
}

TEST_F(ChangePassword, ATakenChangeEndsTheSessionAndARefusalKeepsTheForm) {
  b.standIn->route(kChange, Json{{"status", 400}, {"json", {{"message", "wrong password"}}}});
  auto page = open();
  fill(*page, "old secret", "new secret", "new secret");
  page->submitButton()->click();
  ASSERT_TRUE(waitFor([&] { return !snacks.empty(); }));
  EXPECT_EQ(snacks, std::vector<std::string>{"Failed to change password: wrong password"});
  EXPECT_TRUE(waitFor([&] { return !page->submitting(); }));
  EXPECT_EQ(page->newField()->text(), QStringLiteral("new secret"));
  EXPECT_EQ(ended + left, 0);

  snacks.clear();
  b.standIn->route(kChange, Json{{"json", {{"data", true}}}});
  page->submitButton()->click();
  ASSERT_TRUE(waitFor([&] { return left == 1; }));
  EXPECT_EQ(snacks, std::vector<std::string>{"Password changed successfully, please log in again"});
  EXPECT_EQ(ended, 1);
  const auto sent = b.standIn->requests(kChange);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["body"],
            (Json{{"old_password", "old secret"}, {"new_password", "new secret"}}));
}

// The page closed while the panel took the change: the session still ends (else the silent
// sign-in would keep the old password); no message and no route without the page.
TEST_F(ChangePassword, AChangeTakenAfterThePageClosedStillEndsTheSession) {
  b.standIn->route(kChange, Json{{"hold", true}, {"json", {{"data", true}}}});
  auto page = open();
  fill(*page, "old secret", "new secret", "new secret");
  page->submitButton()->click();
  ASSERT_TRUE(waitFor([&] { return b.standIn->requests(kChange).size() == 1; }));
  page.reset();
  b.standIn->release(kChange);
  ASSERT_TRUE(waitFor([&] { return ended == 1; }));
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(snacks.empty());
}

// The route: under a title bar whose arrow pops it, the header badge and the gradient button; a
// taken change removes the service profile, ends the session and leaves every route for "/",
// which shows the sign-in page.
TEST_F(ChangePassword, TheRouteEndsTheSessionAndLandsOnTheSignInPage) {
  b.storeSignIn(false, true);
  Profile service;
  service.id = kServiceProfileId;
  Profile own;
  own.id = 7;
  b.c.set(providers::profilesProvider, std::vector<Profile>{own, service});
  b.standIn->route(kChange, Json{{"json", {{"data", true}}}});
  b.open("/login");
  b.nav->push("/change_password");
  auto* frame = b.page<controls::SheetFrame>();
  ASSERT_NE(frame, nullptr);
  frame->backButton()->click();
  ASSERT_TRUE(b.routeIs("/login"));
  b.nav->push("/change_password");
  frame = b.page<controls::SheetFrame>();
  ASSERT_NE(frame, nullptr);
  auto* page = dynamic_cast<ChangePasswordPage*>(frame->body());
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->submitButton()->gradient());
  QApplication::processEvents();
  ui::testing::screenshot(*b.nav, "change_password_route");
  // The field's edge fades in with the focus and out when it leaves.
  QApplication::setActiveWindow(b.nav.get());
  page->newField()->edit()->setFocus();
  ASSERT_TRUE(waitFor([&] { return page->newField()->focusEdge() == 1.0; }));
  EXPECT_EQ(page->currentField()->focusEdge(), 0.0);
  page->currentField()->edit()->setFocus();
  ASSERT_TRUE(waitFor([&] { return page->currentField()->focusEdge() == 1.0; }));
  EXPECT_TRUE(waitFor([&] { return page->newField()->focusEdge() == 0.0; }));
  fill(*page, "old secret", "new secret", "new secret");
  page->submitButton()->click();
  ASSERT_TRUE(b.routeIs("/login"));
  EXPECT_EQ(b.nav->snackText(), "Password changed successfully, please log in again");
  EXPECT_FALSE(b.services->client().getToken());
  EXPECT_EQ(b.secret("auth_token"), "");
  EXPECT_EQ(b.trayUpdates, 1);
  const auto profiles = b.c.read(providers::profilesProvider);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].id, 7);
  // Unlike a logout, the sign-in history stays.
  EXPECT_EQ(b.prefs->getBool("hasLoggedInBefore"), std::optional<bool>(true));
}

}  // namespace
}  // namespace tessik::app::account
