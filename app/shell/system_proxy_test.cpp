#include "shell/system_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "shell/desktop_session_testing.h"
#include "shell/proxy_guard.h"

namespace tessik::app::shell {
namespace {

using testing::DesktopSession;

TEST(SystemProxyForms, BypassPatternsInTheDesktopsForms) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"127.*"}, {"127.0.0.0/8"}},
      {{"192.168.*"}, {"192.168.0.0/16"}},
      {{"10.1.2.*"}, {"10.1.2.0/24"}},
      // Digits that end inside an octet: 2, 20-29 and 200-255.
      {{"172.2*"},
       {"172.2.0.0/16", "172.20.0.0/14", "172.24.0.0/14", "172.28.0.0/15", "172.200.0.0/13",
        "172.208.0.0/12", "172.224.0.0/11"}},
      {{"10.25*"}, {"10.25.0.0/16", "10.250.0.0/15", "10.252.0.0/14"}},
      {{"1.0*"}, {"1.0.0.0/16"}},
      {{"1.01*"}, {}},
      {{"localhost", "*.local", " example.com "}, {"localhost", "*.local", "example.com"}},
      {{"127.*", "127.*", ""}, {"127.0.0.0/8"}},
      // Quotes, separators and spaces would add entries to the desktop's list syntax.
      {{"a', 'evil.com", "x,y", "a b", "ok.org"}, {"ok.org"}},
      {{"300.*", "*"}, {"300.*", "*"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktopBypassList(c.in), c.out) << c.in.front();
  }
}

TEST(SystemProxyForms, DesktopFromEnvironment) {
  const std::pair<const char*, DesktopKind> cases[] = {
      {"GNOME", DesktopKind::gnome},
      {"ubuntu:GNOME", DesktopKind::gnome},
      {"GNOME-Flashback:GNOME", DesktopKind::gnome},
      {"KDE", DesktopKind::kde},
      {"XFCE", DesktopKind::none},
      {"", DesktopKind::none},
      {"gnome", DesktopKind::gnome},
      {"X-Cinnamon", DesktopKind::none},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(desktopFromEnvironment(text), kind) << text;
}

constexpr const char* kProxy = "org.gnome.system.proxy";
constexpr const char* kHttp = "org.gnome.system.proxy.http";

// One desktop's view of the same scenario: its user's own setting, what pointing at the app
// looks like, and a key the user may change.
struct Desktop {
  const char* name;
  DesktopKind kind;
  std::function<void(DesktopSession&)> userSetting;
  std::function<bool(DesktopSession&)> userSettingIsBack;
  std::function<bool(DesktopSession&, int)> pointsAtUs;
  std::function<void(DesktopSession&)> userChangesBypass;
  std::function<bool(DesktopSession&)> userBypassKept;
};

const Desktop kDesktops[] = {
    {"GNOME", DesktopKind::gnome,
     [](DesktopSession& s) {
       s.gset(kProxy, "mode", "auto");
       s.gset(kProxy, "autoconfig-url", "http://wpad.lan/proxy.pac");
     },
     [](DesktopSession& s) {
       return s.gget(kProxy, "mode") == "'auto'" &&
              s.gget(kProxy, "autoconfig-url") == "'http://wpad.lan/proxy.pac'" &&
              s.gget(kHttp, "host") == "''";
     },
     [](DesktopSession& s, int port) {
       return s.gget(kProxy, "mode") == "'manual'" && s.gget(kHttp, "host") == "'127.0.0.1'" &&
              s.gget(kHttp, "port") == std::to_string(port) &&
              s.gget("org.gnome.system.proxy.socks", "port") == std::to_string(port);
     },
     [](DesktopSession& s) { s.gset(kProxy, "ignore-hosts", "['mine.example']"); },
     [](DesktopSession& s) { return s.gget(kProxy, "ignore-hosts") == "['mine.example']"; }},
    {"KDE", DesktopKind::kde,
     [](DesktopSession& s) {
       s.kwrite("ProxyType", "2");
       s.kwrite("Proxy Config Script", "http://wpad.lan/proxy.pac");
     },
     [](DesktopSession& s) {
       return s.kread("ProxyType") == "2" && s.kread("httpProxy").empty() &&
              s.kread("Proxy Config Script") == "http://wpad.lan/proxy.pac";
     },
     [](DesktopSession& s, int port) {
       return s.kread("ProxyType") == "1" &&
              s.kread("httpProxy") == "http://127.0.0.1 " + std::to_string(port) &&
              s.kread("socksProxy") == "socks://127.0.0.1 " + std::to_string(port);
     },
     [](DesktopSession& s) { s.kwrite("NoProxyFor", "mine.example"); },
     [](DesktopSession& s) { return s.kread("NoProxyFor") == "mine.example"; }},
};

class SystemProxyDesktop : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    session_ = std::make_unique<DesktopSession>(GetParam().name);
    ASSERT_TRUE(session_->ok()) << "no private session bus";
    journal_ = session_->dir() + "/" + kProxyJournalName;
    GetParam().userSetting(*session_);
    ASSERT_TRUE(GetParam().userSettingIsBack(*session_));
  }
  SystemProxy make() {
    return SystemProxy(journal_, makeBackend(desktopFromEnvironment(GetParam().name)));
  }
  bool journalExists() const { return std::filesystem::exists(journal_); }

  std::unique_ptr<DesktopSession> session_;
  std::string journal_;
};

TEST_P(SystemProxyDesktop, PointsAtThePortAndGivesTheUsersSettingBack) {
  auto proxy = make();
  ASSERT_TRUE(proxy.startProxy(7890, {"localhost", "127.*"})) << proxy.lastError();
  EXPECT_TRUE(GetParam().pointsAtUs(*session_, 7890));
  EXPECT_TRUE(journalExists());
  // A later start (new port, new bypass) keeps the user's values as the ones to restore.
  ASSERT_TRUE(proxy.startProxy(7891, {"localhost"})) << proxy.lastError();
  EXPECT_TRUE(GetParam().pointsAtUs(*session_, 7891));
  ASSERT_TRUE(proxy.stopProxy(7891)) << proxy.lastError();
  EXPECT_TRUE(GetParam().userSettingIsBack(*session_));
  EXPECT_FALSE(journalExists());
  // Nothing left to take back: a second stop changes nothing and succeeds.
  EXPECT_TRUE(proxy.stopProxy(7891));
  EXPECT_TRUE(GetParam().userSettingIsBack(*session_));
}

TEST_P(SystemProxyDesktop, AKeyTheUserChangedMeanwhileStays) {
  auto proxy = make();
  ASSERT_TRUE(proxy.startProxy(7890, {"localhost"})) << proxy.lastError();
  GetParam().userChangesBypass(*session_);
  ASSERT_TRUE(proxy.stopProxy(7890)) << proxy.lastError();
  EXPECT_TRUE(GetParam().userBypassKept(*session_));
  EXPECT_FALSE(GetParam().pointsAtUs(*session_, 7890));
}

TEST_P(SystemProxyDesktop, WithoutAJournalOnlyOurPortIsSwitchedOff) {
  {
    auto proxy = make();
    ASSERT_TRUE(proxy.startProxy(7890, {})) << proxy.lastError();
  }
  // As if the journal were lost: the setting still points at a port.
  std::filesystem::remove(journal_);
  auto proxy = make();
  ASSERT_TRUE(proxy.stopProxy(9999));
  EXPECT_TRUE(GetParam().pointsAtUs(*session_, 7890)) << "another port is not ours to clear";
  ASSERT_TRUE(proxy.stopProxy(7890));
  EXPECT_FALSE(GetParam().pointsAtUs(*session_, 7890));
}

TEST_P(SystemProxyDesktop, GuardRestoresUnlessTheAppSaidClean) {
  struct sigaction oldInt {
  }, oldHup{}, oldPipe{};
  ::sigaction(SIGINT, nullptr, &oldInt);
  ::sigaction(SIGHUP, nullptr, &oldHup);
  ::sigaction(SIGPIPE, nullptr, &oldPipe);
  for (const char* said : {"clean\n", "clean\narmed\n", ""}) {
    auto proxy = make();
    ASSERT_TRUE(proxy.startProxy(7890, {})) << proxy.lastError();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], said, std::strlen(said)), static_cast<ssize_t>(std::strlen(said)));
    ::close(fds[1]);
    EXPECT_EQ(runProxyGuard(journal_, fds[0]), 0);
    ::close(fds[0]);
    const bool clean = std::string(said) == "clean\n";
    EXPECT_EQ(GetParam().pointsAtUs(*session_, 7890), clean) << said;
    EXPECT_EQ(journalExists(), clean) << said;
    ASSERT_TRUE(proxy.stopProxy(7890));
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
}

TEST_P(SystemProxyDesktop, ABrokenJournalIsPutAside) {
  // A broken journal is put aside, not replayed, and does not block the next start.
  { std::ofstream(journal_) << "{not json"; }
  auto proxy = make();
  EXPECT_FALSE(proxy.startProxy(7890, {}));
  EXPECT_TRUE(std::filesystem::exists(journal_ + ".broken"));
  ASSERT_TRUE(proxy.startProxy(7890, {})) << proxy.lastError();
  ASSERT_TRUE(proxy.stopProxy(7890));
  EXPECT_TRUE(GetParam().userSettingIsBack(*session_));
}

INSTANTIATE_TEST_SUITE_P(Desktops, SystemProxyDesktop, ::testing::ValuesIn(kDesktops),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SystemProxyNeither, AnswersFalseAndWritesNothing) {
  DesktopSession session("XFCE");
  ASSERT_TRUE(session.ok());
  const std::string journal = session.dir() + "/" + kProxyJournalName;
  SystemProxy proxy(journal, makeBackend(desktopFromEnvironment("XFCE")));
  EXPECT_FALSE(proxy.hasBackend());
  EXPECT_FALSE(proxy.startProxy(7890, {}));
  EXPECT_FALSE(proxy.stopProxy(7890));
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(session.gget(kProxy, "mode"), "'none'");
}

}  // namespace
}  // namespace tessik::app::shell
