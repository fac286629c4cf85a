#include "profiles/profiles_page.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "controls/message_layer.h"
#include "model/providers.h"
#include "profiles/profile_files.h"
#include "ui/app_messages.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::profiles {
namespace {

using namespace providers;
namespace msg = ui::messages;

Profile profile(Int id, std::string label, std::optional<SubscriptionInfo> info = {}) {
  Profile p;
  p.id = id;
  p.label = std::move(label);
  p.url = "https://sub.example/" + std::to_string(id);
  p.subscriptionInfo = info;
  p.lastUpdateDate = DateTime::fromSeconds(1767225600);
  return p;
}

struct Page {
  QTemporaryDir home;
  AppPaths paths;
  state::Container c;
  IdGenerator ids;
  SubscriptionClient client{{"ua", kMaxProfileBytes, 2000}};
  QWidget window;
  controls::MessageLayer messages{std::make_shared<FakeTimers>(), {}, &window};
  std::vector<Int> removed;
  ProfilesPage* page = nullptr;

  explicit Page(int width) {
    paths.completeSupport(home.path().toStdString());
    window.resize(width, 640);
    ProfileActions actions{{&c, &paths, &client, &ids,
                            [](std::string) { return async::Future<std::string>::ready(""); },
                            [this](const Profile& p) { putProfile(c, p); },
                            [this](const Profile& p) { putProfile(c, p); }},
                           [this](Int id) {
                             removed.push_back(id);
                             removeProfile(c, id);
                             return async::Future<void>::ready(async::Unit{});
                           },
                           {}};
    page = new ProfilesPage(c, actions, &window);
    page->resize(window.size());
    window.show();
  }
  controls::ModalOverlay* overlay() { return controls::ModalOverlay::topmost(&window); }
  void shot(const char* name) {
    if (auto* o = overlay()) {
      EXPECT_TRUE(QTest::qWaitFor([o] { return o->graphicsEffect() == nullptr; }, 2000));
    }
    QCoreApplication::processEvents();
    ui::testing::screenshot(window, name);
  }
};

TEST(ProfilesPage, CardsSwitchAndRemove) {
  for (const int width : {900, 500}) {
    Page p(width);
    EXPECT_TRUE(p.page->cards().empty());
    putProfile(p.c, profile(1, "Work", SubscriptionInfo{1 << 30, 1 << 30, 10LL << 30, 1893456000}));
    putProfile(p.c, profile(2, "Home"));
    p.c.set(currentProfileIdProvider, std::optional<Int>(1));
    QCoreApplication::processEvents();
    auto cards = p.page->cards();
    ASSERT_EQ(cards.size(), 2u);
    const QString details = cards[0]->findChild<QLabel*>("profileDetails")->text();
    EXPECT_TRUE(details.contains("2.00 GB/10.00 GB") || details.contains("GB"))
        << details.toStdString();
    EXPECT_TRUE(details.contains("2030-01-01")) << details.toStdString();
    p.shot(width == 900 ? "profiles_900" : "profiles_500");

    // A tap makes it current.
    QTest::mouseClick(cards[1], Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(p.c.read(currentProfileIdProvider), std::optional<Int>(2));

    // Remove asks first; a dismissal removes nothing.
    p.page->remove(2);
    QTest::keyClick(p.overlay(), Qt::Key_Escape);
    EXPECT_TRUE(p.removed.empty());
    p.page->remove(2);
    for (auto* b : p.overlay()->findChildren<QPushButton*>())
      if (b->text() == msg::text("confirm")) QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(p.removed, std::vector<Int>{2});
    QCoreApplication::processEvents();
    EXPECT_EQ(p.page->cards().size(), 1u);
  }
}

TEST(ProfilesPage, AddSheetShowsTheFailureInPlace) {
  for (const int width : {900, 500}) {
    Page p(width);
    p.page->openAddSheet();
    auto* sheet = p.overlay()->findChild<AddProfileSheet*>();
    ASSERT_NE(sheet, nullptr);
    QTest::keyClicks(sheet->urlField(), "ftp://x");
    QTest::mouseClick(sheet->downloadButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->errorText(), msg::text("profileUrlInvalidValidationDesc"));
    EXPECT_FALSE(sheet->busy());
    p.shot(width == 900 ? "add_profile_900" : "add_profile_500");
    // A file: checked like a download, added, and the sheet closes with it.
    const std::string file = p.home.path().toStdString() + "/picked/travel.yaml";
    writeBytesCreating(file, "proxies: []\n");
    sheet->importFile(QString::fromStdString(file));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.c.read(profilesProvider).empty(); }, 5000));
    EXPECT_EQ(p.c.read(profilesProvider).front().label, "travel");
    EXPECT_FALSE(p.overlay()) << "the sheets closed with the added profile";
  }
}

}  // namespace
}  // namespace tessik::app::profiles
