// The update check's sources in their order: the remote configuration's "UpdateUrl", else its
// "appUpdate", else the built-in fallback (here a DNS name read over DNS-over-HTTPS), against
// the stand-in panel; and the app's version from the build.
#include <gtest/gtest.h>

#include <QByteArray>

#include "panel/app_http.h"
#include "panel/panel_test_support.h"
#include "panel/standin_testing.h"
#include "shell/update_check.h"

namespace tessik::app::panel {
namespace {

using testsupport::outcome;

TEST(UpdateSources, UpdateUrlThenAppUpdateThenTheFallbackThroughTxt) {
  auto standIn = app::testing::StandIn::start();
  ASSERT_NE(standIn, nullptr);
  const std::string txt =
      QByteArray::fromStdString(R"({"version":"7.0.0"})").toBase64().toStdString();
  Json record = Json::object();
  record["type"] = 16;
  record["data"] = "\"" + txt + "\"";
  Json answer = Json::object();
  answer["Status"] = 0;
  answer["Answer"] = Json::array({record});
  Json table = Json::object();
  table["GET /upd"] = Json{{"text", R"({"version":"9.0.0","download_url":"https://d.example/x"})"}};
  table["GET /resolve"] = Json{{"json", answer}};
  standIn->routes(table);

  HttpService http;
  std::optional<Json> config;
  shell::UpdateChecker::Options o;
  o.http = &http;
  o.currentVersion = appVersion();
  o.dohResolvers = {standIn->origin() + "/resolve"};
  o.remoteConfig = [&] { return async::Future<std::optional<Json>>::ready(config); };
  o.fallbackSource = "update.example.test";
  shell::UpdateChecker checker(o);
  auto version = [&] {
    return outcome(checker.fetchAppUpdateInfo(),
                   [](const std::optional<shell::UpdateOffer>& offer) {
                     return offer ? offer->version : std::string("none");
                   });
  };
  config =
      Json{{"UpdateUrl", " " + standIn->origin() + "/upd "}, {"appUpdate", {{"version", "8.0.0"}}}};
  EXPECT_EQ(version(), "9.0.0");
  config = Json{{"UpdateUrl", ""}, {"appUpdate", {{"version", "8.0.0"}}}};
  EXPECT_EQ(version(), "8.0.0");
  config = Json{{"UpdateUrl", ""}, {"appUpdate", Json::object()}};
  EXPECT_EQ(version(), "7.0.0");
  EXPECT_EQ(standIn->requests("GET /resolve")[0]["query"]["name"], "update.example.test");
  // Not newer than the build's own version: nothing offered.
  config = Json{{"appUpdate", {{"version", appVersion()}}}};
  EXPECT_EQ(version(), "none");
  EXPECT_NE(appVersion(), "");
}

}  // namespace
}  // namespace tessik::app::panel
