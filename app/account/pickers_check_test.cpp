// The sign-in toolbar's pickers on the stored settings, and the home page's subscription check
// against the stand-in panel: profile 999999 made from "subscribe_url" only through the core's
// check (a stand-in here), the plan check Start obeys, and bad answers that change nothing.
#include <gtest/gtest.h>

#include <QMenu>

#include "account/account_testing.h"
#include "account/login_page.h"
#include "account/pickers.h"
#include "account/subscription_check.h"
#include "controls/app_modal.h"
#include "core/app_paths.h"
#include "model/providers.h"

namespace tessik::app::account {
namespace {

using testing::Bench;
using testing::waitFor;

QAction* menuItem(QToolButton* button, const QString& value) {
  emit button->menu()->aboutToShow();
  for (QAction* a : button->menu()->actions())
    if (a->data().toString() == value) return a;
  return nullptr;
}

TEST(LoginPickers, ThemeModeDotPureBlackAndLanguage) {
  Bench b(false);
  b.open("/login");
  auto* page = b.page<LoginPage>();
  ASSERT_NE(page, nullptr);
  auto* theme = static_cast<ThemePickerButton*>(page->themePicker());
  EXPECT_FALSE(theme->dot());
  menuItem(theme, "dark")->trigger();
  EXPECT_EQ(b.c.read(providers::themeSettingProvider).themeMode, ThemeMode::dark);
  EXPECT_EQ(theme->dot(), QColor(0x3F, 0x51, 0xB5));
  const bool pure = b.c.read(providers::themeSettingProvider).pureBlack;
  menuItem(theme, "pureBlack")->trigger();
  menuItem(theme, "pureBlack")->trigger();
  EXPECT_EQ(b.c.read(providers::themeSettingProvider).pureBlack, pure);
  auto* language = static_cast<LanguagePickerButton*>(page->languagePicker());
  menuItem(language, "ja")->trigger();
  EXPECT_EQ(b.c.read(providers::appSettingProvider).locale, "ja");
  EXPECT_EQ(language->text(), "日本語");
  menuItem(language, "system")->trigger();
  EXPECT_EQ(b.c.read(providers::appSettingProvider).locale, std::nullopt);
  EXPECT_TRUE(language->text().isEmpty());
}

TEST(LoginPickers, TheColourGridFollowsTheWindowAndASwatchSetsTheColour) {
  EXPECT_EQ(colorGridShape(600).columns, 4);
  EXPECT_EQ(colorGridShape(600).height, 280);
  EXPECT_EQ(colorGridShape(601).columns, 8);
  EXPECT_EQ(colorGridShape(601).width, 440);
  Bench b(false);
  b.open("/login", 601);
  auto* page = b.page<LoginPage>();
  auto* theme = static_cast<ThemePickerButton*>(page->themePicker());
  b.c.update(providers::themeSettingProvider, [](ThemeProps t) {
    t.primaryColor = 0xFF1976D2;
    return t;
  });
  menuItem(theme, "color")->trigger();
  auto* dialog = page->findChild<ThemeColorDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->shape().columns, 8);
  const auto chips = dialog->chips();
  ASSERT_EQ(chips.size(), 1 + b.c.read(providers::themeSettingProvider).primaryColors.size());
  EXPECT_EQ(chips[0]->colour(), std::nullopt);
  for (auto* chip : chips) EXPECT_EQ(chip->selected(), chip->colour() == Int{0xFF1976D2});
  // The first swatch is "none": the system's accent colour.
  QTest::mouseClick(chips[0], Qt::LeftButton);
  EXPECT_EQ(b.c.read(providers::themeSettingProvider).primaryColor, std::nullopt);
  EXPECT_TRUE(dialog->isHidden());
}

TEST(LoginPickers, AClosedSchemeDialogChangesNothing) {
  Bench b(false);
  b.open("/login");
  auto* page = b.page<LoginPage>();
  auto* theme = static_cast<ThemePickerButton*>(page->themePicker());
  const auto before = b.c.read(providers::themeSettingProvider).schemeVariant;
  menuItem(theme, "schemeVariant")->trigger();
  controls::ModalOverlay* overlay = nullptr;
  ASSERT_TRUE(waitFor([&] { return (overlay = controls::ModalOverlay::topmost(page->window())); }));
  overlay->requestBack();
  QCoreApplication::processEvents();
  EXPECT_EQ(b.c.read(providers::themeSettingProvider).schemeVariant, before);
}

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
    paths.completeSupport(b.dir.path());
    paths.completeTemporary(b.dir.path());
    paths.completeDownloads(std::nullopt);
    profiles::ProfileServices s{
        &b.c,
        &paths,
        &client,
        &ids,
        [this](std::string path) {
          ++validations;
          const std::string text = app::testing::readFileText(path);
          return async::Future<std::string>::ready(
              text.find("proxies:") == std::string::npos ? "not a profile" : "");
        },
        [this](const Profile& p) { added.push_back(p); },
        [this](const Profile& p) { stored.push_back(p); }};
    check = std::make_unique<SubscriptionCheck>(SubscriptionCheck::Options{
        &b.c, b.services.get(), s, b.timers, [] { return Int{1'750'000'000'000}; },
        [this](const std::string& t) { toasts.push_back(t); }, [this] { ++latencyTests; }});
  }
  void subscription(Json data) {
    b.standIn->route("GET /api/v1/user/getSubscribe", Json{{"json", {{"data", std::move(data)}}}});
  }
  bool run(bool force) {
    bool done = false;
    check->run(force, [&] { done = true; });
    // The waits between the tries run on the fake clock.
    return waitFor([&] {
      b.timers->advance(100);
      return done;
    });
  }
  Bench b;
  AppPaths paths;
  IdGenerator ids;
  profiles::SubscriptionClient client{{"Ostrel/v0.1.0 quillor Platform/windows"}};
  std::unique_ptr<SubscriptionCheck> check;
  std::vector<Profile> added, stored;
  std::vector<std::string> toasts;
  int validations = 0;
  int latencyTests = 0;
};

TEST_F(Check, MakesTheServiceProfileFromTheSubscriptionAddress) {
  subscription(Json{{"plan", {{"id", 1}}}, {"subscribe_url", b.standIn->origin() + "/sub/x"}});
  b.standIn->route("GET /sub/x", Json{{"text", "proxies: []\nrules:\n  - MATCH,DIRECT\n"}});
  ASSERT_TRUE(run(true));
  ASSERT_EQ(added.size(), 1u) << (toasts.empty() ? "" : toasts[0]);
  EXPECT_EQ(added[0].id, kServiceProfileId);
  EXPECT_EQ(added[0].url, b.standIn->origin() + "/sub/x");
  EXPECT_TRUE(b.c.read(home::planStatusProvider).valid);
  EXPECT_EQ(latencyTests, 1);
  const auto fetches = b.standIn->requests("GET /sub/x");
  ASSERT_EQ(fetches.size(), 1u);
  std::string ua;
  for (const auto& [name, value] : fetches[0]["headers"].items())
    if (QString::fromStdString(name).compare("user-agent", Qt::CaseInsensitive) == 0)
      ua = value.get<std::string>();
  EXPECT_EQ(ua, "Ostrel/v0.1.0 quillor Platform/windows");
}

TEST_F(Check, AFailingPanelIsAskedThreeTimesTwoSecondsApartAndChangesNothing) {
  b.standIn->route("GET /api/v1/user/getSubscribe",
                   Json{{"status", 500}, {"json", {{"message", "boom"}}}});
  ASSERT_TRUE(run(true));
  EXPECT_EQ(b.standIn->requests("GET /api/v1/user/getSubscribe").size(), 3u);
  EXPECT_TRUE(added.empty());
  EXPECT_TRUE(stored.empty());
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].rfind("Check error: ", 0), 0u) << toasts[0];
}

TEST_F(Check, ASubscriptionThatIsNoProfileIsRefusedByTheCheck) {
  subscription(Json{{"plan", {{"id", 1}}}, {"subscribe_url", b.standIn->origin() + "/sub/x"}});
  b.standIn->route("GET /sub/x", Json{{"text", "just: words\n"}});
  ASSERT_TRUE(run(true));
  EXPECT_EQ(validations, 1);
  EXPECT_TRUE(added.empty());
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_NE(toasts[0].find("not a profile"), std::string::npos) << toasts[0];
}

TEST_F(Check, NoPlanRefusesStartAndFetchesNothing) {
  subscription(Json{{"plan", {{"id", 0}}}, {"subscribe_url", b.standIn->origin() + "/sub/x"}});
  ASSERT_TRUE(run(true));
  const auto plan = b.c.read(home::planStatusProvider);
  EXPECT_FALSE(plan.valid);
  EXPECT_EQ(plan.warning,
            "You currently do not have a valid subscription package, please purchase after use");
  EXPECT_TRUE(b.standIn->requests("GET /sub/x").empty());
  EXPECT_TRUE(added.empty());
}

TEST_F(Check, AFreshServiceProfileIsKeptUnlessForced) {
  Profile p;
  p.id = kServiceProfileId;
  p.url = b.standIn->origin() + "/sub/x";
  p.lastUpdateDate = DateTime::fromMillis(1'750'000'000'000 - 3600'000);
  b.c.set(providers::profilesProvider, std::vector<Profile>{p});
  subscription(Json{{"plan", {{"id", 1}}}, {"subscribe_url", p.url}});
  b.standIn->route("GET /sub/x", Json{{"text", "proxies: []\n"}});
  ASSERT_TRUE(run(false));
  EXPECT_TRUE(b.standIn->requests("GET /sub/x").empty());
  ASSERT_TRUE(run(true));
  EXPECT_EQ(b.standIn->requests("GET /sub/x").size(), 1u);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(added.empty());
}

TEST_F(Check, WithoutATokenItAsksToSignIn) {
  b.services->client().setTokenValue(std::nullopt);
  ASSERT_TRUE(run(true));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], "Please login first");
  EXPECT_TRUE(b.standIn->requests("GET /api/v1/user/getSubscribe").empty());
}

}  // namespace
}  // namespace tessik::app::account
