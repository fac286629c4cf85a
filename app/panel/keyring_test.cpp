// The protected values on the desktop's real Secret Service (gnome-keyring in a private D-Bus
// session, started by tests/panel/keyring.sh): the token and the password never reach the
// preferences file, another reader finds them, a logout removes them, and without a Secret
// Service the start is signed out and the preferences are still cleared.
#include <gtest/gtest.h>

#include <cstdlib>

#include "panel/panel_session.h"
#include "panel/panel_test_support.h"
#include "panel/secrets.h"
#include "panel/standin_testing.h"
#include "testing/peers.h"

namespace tessik::app::panel {
namespace {

using testsupport::outcome;

constexpr const char* kService = "tessik-keyring-test";

std::string phase() {
  const char* p = std::getenv("TESSIK_KEYRING_PHASE");
  return p ? p : "";
}

std::string secretToolLookup(const std::string& key) {
  const auto run = app::testing::runProgram(
      "secret-tool", {"lookup", "server", kService, "user", QString::fromStdString(key)}, 20000);
  return run.out;
}

TEST(PanelKeyring, SecretsLiveInTheSecretServiceOnly) {
  if (phase() != "with") GTEST_SKIP() << "run by tests/panel/keyring.sh";
  auto standIn = app::testing::StandIn::start();
  ASSERT_NE(standIn, nullptr);
  standIn->route("POST /api/v1/passport/auth/login",
                 Json{{"json", {{"data", {{"auth_data", "TOKEN-abc123"}}}}}});
  app::testing::TempDir dir;
  auto prefs = std::make_unique<Preferences>(dir.file("prefs.json"));
  auto secrets = makeSystemCredentialStore(kService);
  PanelApiClient panel({prefs.get(), secrets.get(), nullptr, nullptr, {}, {}});
  panel.setApiBaseUrl(standIn->origin() + "/api/v1");
  prefs->setString("email", "me@example.test");
  ASSERT_EQ(outcome(writeSecret(*secrets, kPasswordKey, "pass-xyz789"),
                    [](bool b) { return std::string(b ? "stored" : "not stored"); }),
            "stored");
  ASSERT_EQ(outcome(panel.login("me@example.test", "pass-xyz789"),
                    [](const Json&) { return std::string("ok"); }),
            "ok");
  ASSERT_TRUE(prefs->flush());
  const std::string file = app::testing::readFileText(prefs->path());
  EXPECT_EQ(file.find("TOKEN-abc123"), std::string::npos);
  EXPECT_EQ(file.find("pass-xyz789"), std::string::npos);
  // Another reader of the store, and another instance as a second run would make it.
  EXPECT_EQ(secretToolLookup("auth_token"), "TOKEN-abc123");
  auto again = makeSystemCredentialStore(kService);
  EXPECT_EQ(outcome(readSecret(*again, kAuthTokenKey), [](const std::string& s) { return s; }),
            "TOKEN-abc123");
  EXPECT_EQ(outcome(readSecret(*again, kPasswordKey), [](const std::string& s) { return s; }),
            "pass-xyz789");
  // A second session starts signed in from the store.
  PanelApiClient second({prefs.get(), again.get(), nullptr, nullptr, {}, {}});
  PanelSession session({&second, nullptr, {}, {}, {}, {}});
  EXPECT_EQ(
      outcome(session.startPanelSession(), [](bool b) { return std::string(b ? "in" : "out"); }),
      "in");
  // The logout removes both.
  EXPECT_EQ(outcome(session.logoutAndGoToLogin()), "OK");
  EXPECT_EQ(secretToolLookup("auth_token"), "");
  EXPECT_EQ(secretToolLookup("password"), "");
  EXPECT_EQ(prefs->getString("email"), "");
}

TEST(PanelKeyring, WithoutASecretServiceTheStartIsSignedOutAndLogoutStillClears) {
  if (phase() != "without") GTEST_SKIP() << "run by tests/panel/keyring.sh";
  app::testing::TempDir dir;
  Preferences prefs(dir.file("prefs.json"));
  prefs.setString("email", "me@example.test");
  prefs.setBool("autoLogin", true);
  auto secrets = makeSystemCredentialStore(kService);
  PanelApiClient panel({&prefs, secrets.get(), nullptr, nullptr, {}, {}});
  PanelSession session({&panel, nullptr, {}, {}, {}, {}});
  EXPECT_EQ(
      outcome(session.startPanelSession(), [](bool b) { return std::string(b ? "in" : "out"); }),
      "out");
  EXPECT_EQ(outcome(session.logoutAndGoToLogin()), "OK");
  EXPECT_EQ(prefs.getString("email"), "");
  EXPECT_EQ(prefs.getBool("autoLogin"), false);
}

}  // namespace
}  // namespace tessik::app::panel
