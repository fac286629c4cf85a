#include "more/more_page.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTest>

#include "account/account_testing.h"
#include "more/banner_carousel.h"
#include "panel/panel_services.h"
#include "ui/link_launcher.h"

namespace tessik::app::more {
namespace {

using account::testing::Bench;
using app::testing::waitFor;

Json item(const std::string& text, Json needConnected = true) {
  Json j{{"text", text}, {"icon", ""}, {"link", "https://example.test/" + text}};
  if (!needConnected.is_null()) j["needConnected"] = std::move(needConnected);
  return j;
}

Json document() {
  return Json{
      {"groups",
       Json::array(
           {Json{{"name", "Apps"},
                 {"list", Json::array({item("Mail"), item("Chat"), item("Hidden", false)})}},
            Json{{"name", "Quiet"}, {"list", Json::array({item("Off", false)})}}})}};
}

TEST(MoreLinksDocument, ReadsStrictly) {
  const MoreLinks links = parseMoreLinks(document());
  ASSERT_EQ(links.groups.size(), 2u);
  EXPECT_EQ(shownItems(links.groups[0]).size(), 2u);
  EXPECT_TRUE(shownItems(links.groups[1]).empty());
  // Without "needConnected" an item is read and not shown.
  Json absent = document();
  absent["groups"][0]["list"][0].erase("needConnected");
  EXPECT_FALSE(parseMoreLinks(absent).groups[0].list[0].needConnected);
  // Any of these makes the whole document unreadable.
  const std::vector<std::function<void(Json&)>> broken = {
      [](Json& d) { d["groups"][0]["list"][0].erase("icon"); },
      [](Json& d) { d["groups"][0]["list"][0]["icon"] = 3; },
      [](Json& d) { d["groups"][0]["list"][0]["needConnected"] = "yes"; },
      [](Json& d) { d["groups"][1].erase("name"); },
      [](Json& d) { d["groups"] = Json::object(); },
      [](Json& d) { d.erase("groups"); },
  };
  for (std::size_t i = 0; i < broken.size(); ++i) {
    Json d = document();
    broken[i](d);
    EXPECT_ANY_THROW(parseMoreLinks(d)) << i;
  }
}

TEST(MoreLinksGrid, ColumnsByWidth) {
  const std::pair<double, int> cases[] = {{1201, 8}, {1200, 7}, {960, 7}, {901, 7}, {900, 5},
                                          {601, 5},  {600, 4},  {381, 4}, {380, 3}, {200, 3}};
  for (const auto& [width, columns] : cases) EXPECT_EQ(moreLinkColumns(width), columns) << width;
  EXPECT_NEAR(moreTileWidth(960, 7), 130.3, 0.05);
  EXPECT_EQ(bannerHeightFor(400), 180);
  EXPECT_EQ(bannerHeightFor(399), 130);
}

class MorePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    // The same stores as the bench's, with both DNS-over-HTTPS resolvers on the stand-in.
    panel::PanelServices::Options o;
    o.preferences = b.prefs.get();
    o.secrets = &b.secrets;
    o.settings.configSources = {b.standIn->origin() + "/cfg"};
    o.settings.connectivityUrl = "http://127.0.0.1:9/generate_204";
    o.settings.aliDohBase = b.standIn->origin() + "/ali";
    o.settings.cloudflareDohBase = b.standIn->origin() + "/cf";
    b.services = std::make_unique<panel::PanelServices>(o);
  }
  // The remote configuration with its "More" value and banners, loaded.
  void configure(const std::string& more, Json carousel = Json::array()) {
    Json config = account::testing::remoteConfigFor(b.standIn->origin());
    config["More"] = more;
    config["Carousel"] = std::move(carousel);
    b.standIn->route("GET /cfg", Json{{"text", config.dump()}});
    auto f = b.services->config().loadRemoteConfig();
    ASSERT_TRUE(waitFor([&] { return f.ready(); }));
    ASSERT_TRUE(b.services->config().currentRemoteConfig().has_value());
  }
  std::unique_ptr<MorePage> open() {
    MorePage::Options o;
    o.services = b.account();
    o.services.nowMs = [this] { return now; };
    o.snack = [this](const std::string& text, int ms) {
      snacks.push_back(text);
      snackMs.push_back(ms);
    };
    auto page = std::make_unique<MorePage>(std::move(o));
    page->resize(960, 640);
    page->show();
    return page;
  }
  // Served the link document, with the launcher recording what it is handed.
  std::unique_ptr<MorePage> openRecordingLinks() {
    record.emplace([this](const QUrl& url) {
      opened.push_back(url.toString().toStdString());
      return true;
    });
    b.standIn->route("GET /more", Json{{"text", document().dump()}});
    configure(b.standIn->origin() + "/more");
    return open();
  }
  bool settled(MorePage& page) {
    return waitFor([&] { return page.shownView() != MorePage::loadingView; });
  }

  Bench b;
  Int now = 1'750'000'000'000;
  std::vector<std::string> snacks;
  std::vector<int> snackMs;
  std::vector<std::string> opened;
  std::optional<ui::LinkLauncher::Replacement> record;
};

TEST_F(MorePageTest, TheDocumentInBase64AndPlain) {
  const std::string text = document().dump();
  const std::string base64 = QByteArray::fromStdString(text).toBase64().toStdString();
  for (const std::string& body : {base64, text}) {
    b.standIn->route("GET /more", Json{{"text", body}});
    configure(b.standIn->origin() + "/more");
    auto page = open();
    ASSERT_TRUE(settled(*page));
    ASSERT_EQ(page->shownView(), MorePage::contentView) << body;
    ASSERT_TRUE(page->links().has_value());
    EXPECT_EQ(page->links()->groups.size(), 2u);
    // The shown items only: two tiles.
    EXPECT_EQ(page->findChildren<QWidget*>(QStringLiteral("moreLinkTile")).size(), 2);
  }
}

TEST_F(MorePageTest, FailuresEndInOneErrorText) {
  Json noIcon = document();
  noIcon["groups"][0]["list"][0].erase("icon");
  const std::vector<Json> routes = {Json{{"status", 404}, {"text", "gone"}},
                                    Json{{"text", noIcon.dump()}},
                                    Json{{"text", "not a document"}}};
  for (const Json& route : routes) {
    b.standIn->route("GET /more", route);
    configure(b.standIn->origin() + "/more");
    auto page = open();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(page->shownView(), MorePage::errorView) << route.dump();
    EXPECT_EQ(page->error().value_or(""), "Cannot get config, please try again later");
  }
}

TEST_F(MorePageTest, TheDocumentFromATxtRecordInTwoStrings) {
  // Quotes and blanks are taken out of the records, so a document travels in Base64.
  const std::string text = QByteArray::fromStdString(document().dump()).toBase64().toStdString();
  const std::string half = text.substr(0, text.size() / 2);
  const std::string rest = text.substr(text.size() / 2);
  Json dns{{"Status", 0},
           {"Answer", Json::array({Json{{"type", 16}, {"data", "\"" + half + "\""}},
                                   Json{{"type", 16}, {"data", "\"" + rest + "\""}}})}};
  b.standIn->route("GET /ali/resolve", Json{{"json", dns}});
  b.standIn->route("GET /cf/dns-query", Json{{"status", 500}, {"text", "down"}});
  configure("links.example.test");
  auto page = open();
  ASSERT_TRUE(settled(*page));
  ASSERT_EQ(page->shownView(), MorePage::contentView);
  EXPECT_EQ(page->links()->groups[0].name, "Apps");
  const auto asked = b.standIn->requests("GET /ali/resolve");
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked[0].dump().find("links.example.test"), std::string::npos);
}

TEST_F(MorePageTest, BannersWithoutMoreAskForNothing) {
  configure("", Json::array({Json{{"Carouselimages", b.standIn->origin() + "/a.png"},
                                  {"Carouseladdress", "https://example.test/a"}},
                             Json{{"Carouselimages", ""}, {"Carouseladdress", "x"}}}));
  auto page = open();
  ASSERT_TRUE(settled(*page));
  EXPECT_EQ(page->shownView(), MorePage::contentView);
  EXPECT_EQ(page->banners().size(), 1u);
  ASSERT_NE(page->carousel(), nullptr);
  // One banner: no dots, no moving on.
  EXPECT_FALSE(page->carousel()->showsDots());
  EXPECT_FALSE(page->carousel()->advances());
  EXPECT_TRUE(b.standIn->requests("GET /more").empty());
  // Neither banners nor links: the empty view.
  configure("");
  auto empty = open();
  ASSERT_TRUE(settled(*empty));
  EXPECT_EQ(empty->shownView(), MorePage::emptyView);
}

TEST_F(MorePageTest, RefreshAtMostOnceASecond) {
  b.standIn->route("GET /more", Json{{"text", document().dump()}});
  configure(b.standIn->origin() + "/more");
  auto page = open();
  ASSERT_TRUE(settled(*page));
  auto count = [&] { return b.standIn->requests("GET /more").size(); };
  ASSERT_EQ(count(), 1u);
  auto first = page->refreshMoreLinks();
  ASSERT_TRUE(waitFor([&] { return first.ready(); }));
  EXPECT_EQ(count(), 2u);
  now += 600;
  auto second = page->refreshMoreLinks();
  ASSERT_TRUE(waitFor([&] { return second.ready(); }));
  EXPECT_EQ(count(), 2u);
  ASSERT_EQ(snacks.size(), 1u);
  EXPECT_EQ(snacks[0], "Refresh too frequent, please try again later");
  EXPECT_EQ(snackMs[0], 1500);
  now += 600;
  auto third = page->refreshMoreLinks();
  ASSERT_TRUE(waitFor([&] { return third.ready(); }));
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(snacks.size(), 1u);
}

TEST_F(MorePageTest, APullLoadsAgainWithoutTheRefreshLimitAndIsNoTap) {
  auto page = openRecordingLinks();
  ASSERT_TRUE(settled(*page));
  auto count = [&] { return b.standIn->requests("GET /more").size(); };
  auto refreshed = page->refreshMoreLinks();
  ASSERT_TRUE(waitFor([&] { return refreshed.ready(); }));
  ASSERT_EQ(count(), 2u);
  // At once after the refresh, and started on a tile: the page loads again, the tile opens
  // nothing, and nothing is refused.
  auto tiles = page->findChildren<QWidget*>(QStringLiteral("moreLinkTile"));
  ASSERT_FALSE(tiles.empty());
  account::testing::dragBy(tiles[0], {tiles[0]->width() / 2, 10}, {3, 120});
  ASSERT_TRUE(waitFor([&] { return count() == 3u && page->shownView() == MorePage::contentView; }));
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(snacks.empty());
  // A plain tap still opens its link.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  tiles = page->findChildren<QWidget*>(QStringLiteral("moreLinkTile"));
  ASSERT_FALSE(tiles.empty());
  QTest::mouseClick(tiles[0], Qt::LeftButton);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(count(), 3u);
}

TEST_F(MorePageTest, LinksLeaveOnlyThroughTheLauncher) {
  auto page = openRecordingLinks();
  ASSERT_TRUE(settled(*page));
  auto tiles = page->findChildren<QWidget*>(QStringLiteral("moreLinkTile"));
  ASSERT_FALSE(tiles.empty());
  QTest::mouseClick(tiles[0], Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://example.test/Mail");
  for (const char* link : {"file:///etc/passwd", "smb://host/share", "relative/path"}) {
    page->openMoreLink(MoreLinkItem{"x", "", link, true});
  }
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(snacks.size(), 3u);
  for (const auto& s : snacks) EXPECT_EQ(s, "Unable to open link");
  for (int ms : snackMs) EXPECT_EQ(ms, 4000);
}

}  // namespace
}  // namespace tessik::app::more

namespace tessik::app::more {
namespace {

TEST_F(MorePageTest, TwoBannersWrapWithDotsAndWarnOnARefusedLink) {
  ui::LinkLauncher::Replacement record([](const QUrl&) { return true; });
  b.standIn->route("GET /gone.png", Json{{"status", 404}, {"text", "gone"}});
  std::vector<std::string> warned;
  BannerCarousel carousel({CarouselItem{b.standIn->origin() + "/gone.png", "file:///etc/passwd"},
                           CarouselItem{"file:///etc/hosts.png", ""}},
                          [&](const std::string& text) { warned.push_back(text); });
  carousel.resize(500, 180);
  carousel.show();
  EXPECT_TRUE(carousel.showsDots());
  EXPECT_TRUE(carousel.advances());
  EXPECT_EQ(carousel.height(), 180);
  // In a window narrower than 400 (here the carousel is its own window) the lower banner.
  carousel.resize(360, 180);
  EXPECT_TRUE(waitFor([&] { return carousel.height() == 130; }));
  // A picture the server refuses, and one that is not a web address: both their fallback.
  EXPECT_TRUE(waitFor([&] { return carousel.pictureState(0) == 2; }));
  EXPECT_EQ(carousel.pictureState(1), 2);
  QTest::mouseClick(&carousel, Qt::LeftButton);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "Unable to open link");
  // Past the last banner the first again; a banner without a link does nothing.
  carousel.showIndex(3);
  EXPECT_EQ(carousel.currentIndex(), 1);
  QTest::mouseClick(&carousel, Qt::LeftButton);
  EXPECT_EQ(warned.size(), 1u);
  carousel.showIndex(2);
  EXPECT_EQ(carousel.currentIndex(), 0);
  // A drag to the left turns to the next banner, one to the right back; neither opens a link.
  QTest::mousePress(&carousel, Qt::LeftButton, {}, QPoint(300, 60));
  QTest::mouseRelease(&carousel, Qt::LeftButton, {}, QPoint(200, 60));
  EXPECT_EQ(carousel.currentIndex(), 1);
  QTest::mousePress(&carousel, Qt::LeftButton, {}, QPoint(100, 60));
  QTest::mouseRelease(&carousel, Qt::LeftButton, {}, QPoint(250, 60));
  EXPECT_EQ(carousel.currentIndex(), 0);
  EXPECT_EQ(warned.size(), 1u);
}

}  // namespace
}  // namespace tessik::app::more
