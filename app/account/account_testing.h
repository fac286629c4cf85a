#pragma once

// The sign-in pages' test bench: the stand-in panel serving the remote configuration (its
// "hosts" naming itself) and the API under "/api/v1", the panel client's parts over fresh
// stores, a fake clock for the pages' countdowns, and a navigator whose "/home" is a label.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <memory>

#include "account/account_services.h"
#include "account/navigator.h"
#include "account/routes.h"
#include "model/qt_post.h"
#include "panel/standin_testing.h"
#include "testing/test_util.h"

namespace tessik::app::account::testing {

using app::testing::waitFor;

inline Json remoteConfigFor(const std::string& origin, std::string crisp = "") {
  return Json{{"host_source", "x"},        {"Customer", ""},  {"crisp", std::move(crisp)},
              {"InviteLink", ""},          {"UpdateUrl", ""}, {"hosts", Json::array({origin})},
              {"Carousel", Json::array()}, {"Store", 1}};
}

class Bench {
 public:
  explicit Bench(bool startStandIn = true) {
    if (startStandIn) {
      standIn = app::testing::StandIn::start();
      if (!standIn) return;
      serveConfig();
      standIn->route("GET /api/v1/guest/comm/config", Json{{"json", {{"data", Json::object()}}}});
      standIn->route("GET /api/v1/user/comm/config",
                     Json{{"json", {{"data", {{"currency_symbol", "$"}}}}}});
    }
    makeStores();
  }
  ~Bench() {
    nav.reset();
    services.reset();
  }
  void serveConfig(const std::string& crisp = "") {
    standIn->route("GET /cfg", Json{{"text", remoteConfigFor(standIn->origin(), crisp).dump()}});
  }
  void makeStores() {
    prefs = std::make_unique<Preferences>(dir.file("prefs.json"), eventLoopPost());
    panel::PanelServices::Options o;
    o.preferences = prefs.get();
    o.secrets = &secrets;
    o.settings.configSources = {standIn ? standIn->origin() + "/cfg" : "http://127.0.0.1:9/cfg"};
    o.settings.connectivityUrl = "http://127.0.0.1:9/generate_204";
    o.navigateToLogin = [this] {
      if (nav) nav->replaceAll("/login");
    };
    services = std::make_unique<panel::PanelServices>(o);
  }
  AccountServices account() {
    AccountServices s;
    s.container = &c;
    s.panel = services.get();
    s.timers = timers;
    s.updateTray = [this] { ++trayUpdates; };
    s.clipboardText = [this] { return clipboard; };
    s.nowMs = [] { return Int{1'750'000'000'000}; };
    return s;
  }
  // A navigator showing `route`, in a window `width` wide.
  Navigator& open(const std::string& route, int width = 800) {
    nav = std::make_unique<Navigator>(accountRoutes(account(),
                                                    [](Navigator&) {
                                                      auto* home =
                                                          new QLabel(QStringLiteral("HOME"));
                                                      home->setObjectName(QStringLiteral("home"));
                                                      return home;
                                                    }),
                                      timers);
    nav->resize(width, 620);
    nav->show();
    nav->push(route);
    return *nav;
  }
  template <class Page>
  Page* page() {
    return nav ? dynamic_cast<Page*>(nav->currentPage()) : nullptr;
  }
  bool routeIs(const std::string& route, int ms = 15000) {
    return waitFor([&] { return nav->currentRoute() == route; }, ms);
  }
  // The stored sign-in values, as the next start reads them.
  void storeSignIn(bool autoLogin, bool withToken) {
    prefs->setString("email", "me@example.test");
    prefs->setBool("autoLogin", autoLogin);
    prefs->setBool("rememberAccount", !autoLogin);
    prefs->setBool("hasLoggedInBefore", true);
    if (standIn) prefs->setString("api_base_url", standIn->origin() + "/api/v1");
    secrets.write("password", "secret12", [](auto) {});
    if (withToken) secrets.write("auth_token", "TOKEN", [](auto) {});
  }
  std::string secret(const std::string& key) {
    std::string value;
    bool done = false;
    secrets.read(key, [&](CredentialStore::ReadResult r) {
      if (r) value = r->value_or("");
      done = true;
    });
    waitFor([&] { return done; });
    return value;
  }
  void advance(std::int64_t ms) {
    for (std::int64_t t = 0; t < ms; t += 100) {
      timers->advance(100);
      QCoreApplication::processEvents();
    }
  }

  app::testing::TempDir dir;
  std::unique_ptr<app::testing::StandIn> standIn;
  MemoryCredentialStore secrets;
  std::unique_ptr<Preferences> prefs;
  state::Container c{{}, eventLoopPost()};
  std::unique_ptr<panel::PanelServices> services;
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  std::unique_ptr<Navigator> nav;
  std::string clipboard;
  int trayUpdates = 0;
};

// A drag with the left button from `from` by `by` over `w`, in a few steps as a hand moves.
inline void dragBy(QWidget* w, QPoint from, QPoint by) {
  QTest::mousePress(w, Qt::LeftButton, {}, from);
  for (int i = 1; i <= 4; ++i) QTest::mouseMove(w, from + by * i / 4);
  QTest::mouseRelease(w, Qt::LeftButton, {}, from + by);
  QCoreApplication::processEvents();
}

}  // namespace tessik::app::account::testing
