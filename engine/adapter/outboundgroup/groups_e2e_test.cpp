// Groups whose members are real "http" proxies, each a CONNECT fixture whose delay and health
// the test sets, in front of an nginx origin that answers 204.
#include <gtest/gtest.h>

#include <fstream>

#include "adapter/outboundgroup/parser.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/parser.h"
#include "adapter/provider/provider.h"
#include "testing/adapter_route.h"
#include "testing/log_capture.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::outboundgroup::groups_e2e_test {
namespace {

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

struct Member {
  std::string control;
  std::unique_ptr<testing::PeerProcess> process;
  uint16_t port = 0;

  void Set(const std::string& state) const { testing::ReplaceFile(control, state + "\n"); }
};

class GroupsOverHttpMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto origin = testing::NginxOrigin::Start();
    ASSERT_TRUE(origin) << origin.error().Text();
    origin_ = std::move(*origin);
    url_ = origin_->Url("/status/204");
    auto python = testing::FindProgram("python3");
    ASSERT_TRUE(python);
    for (const char* name : {"n1", "n2", "n3"}) {
      Member m;
      m.control = dir_.path() + "/" + name + ".control";
      m.Set("up 0");
      auto process = testing::PeerProcess::Start(
          {*python, TESSIK_ENGINE_DIR "/adapter/outboundgroup/testdata/connect_proxy.py",
           m.control},
          dir_.path() + "/" + name + ".log");
      ASSERT_TRUE(process) << process.error().Text();
      auto port = (*process)->WaitForPortLine("PORT ");
      ASSERT_TRUE(port) << port.error().Text();
      m.port = *port;
      m.process = std::move(*process);
      utils::Value map = {
          {"name", name}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", m.port}};
      proxies_[name] = testing::MustParse(map);
      members_[name] = std::move(m);
    }
  }

  std::shared_ptr<constant::ProxyAdapter> Group(const std::string& yaml) {
    auto entry = utils::ValueFromYamlText(yaml);
    EXPECT_TRUE(entry);
    auto group = ParseProxyGroup(*entry, proxies_, providers_, {}, {});
    EXPECT_TRUE(group) << group.error().Text();
    proxies_[(*group)->Name()] = adapter::NewProxy(*group);
    return *group;
  }
  // Runs the group's own provider's health check until `done` holds (a check within a second
  // of the last one is coalesced into it).
  bool CheckUntil(const std::string& group, const std::function<bool()>& done) {
    auto provider = providers_.at(group);
    return testing::WaitUntil(
        [&] {
          Await(provider->HealthCheck());
          return done();
        },
        std::chrono::seconds(15));
  }
  std::vector<std::string> Chains(const std::shared_ptr<constant::ProxyAdapter>& group) {
    auto conn = Await(group->DialContext(context::Background(),
                                         testing::Destination("127.0.0.1", origin_->port)));
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return {};
    std::vector<std::string> out((*conn)->Chains().begin(), (*conn)->Chains().end());
    (void)(*conn)->Close();
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::NginxOrigin> origin_;
  std::string url_;
  std::map<std::string, Member> members_;
  tunnel::ProxyMap proxies_;
  tunnel::ProviderMap providers_;
};

TEST_F(GroupsOverHttpMembers, UrlTestTakesTheFastestAndMovesWhenItDies) {
  // Delays well above a millisecond: a test that reads 0 ms counts as no delay at all.
  members_["n1"].Set("up 300");
  members_["n2"].Set("up 30");
  members_["n3"].Set("up 150");
  auto group =
      Group("{name: U, type: url-test, proxies: [n1, n2, n3], url: '" + url_ + "', tolerance: 50}");
  auto urltest = std::dynamic_pointer_cast<ProxyGroup>(group);
  // A first test through a fresh fixture may be slow on a busy machine: wait until the
  // measured order is the configured one.
  auto delay = [&](const char* name) { return proxies_[name]->LastDelayForTestUrl(url_); };
  ASSERT_TRUE(CheckUntil("U", [&] {
    return delay("n2") < delay("n3") && delay("n3") < delay("n1") && delay("n1") < 65535;
  }));
  std::dynamic_pointer_cast<SelectAble>(group)->ForceSet("");
  EXPECT_EQ(urltest->Now(), "n2");

  // Through a selector over the group, the connection names the whole chain.
  auto sel = Group("{name: Sel, type: select, proxies: [U]}");
  EXPECT_EQ(Chains(sel), (std::vector<std::string>{"n2", "U", "Sel"}));

  members_["n2"].Set("down");
  ASSERT_TRUE(CheckUntil("U", [&] { return !proxies_["n2"]->AliveForTestUrl(url_); }));
  std::dynamic_pointer_cast<SelectAble>(group)->ForceSet("");
  EXPECT_EQ(urltest->Now(), "n3");
}

TEST_F(GroupsOverHttpMembers, FallbackTakesTheFirstLiveMemberAndARefusalChecksAtOnce) {
  auto group = Group("{name: F, type: fallback, proxies: [n1, n2, n3], url: '" + url_ + "'}");
  auto fallback = std::dynamic_pointer_cast<ProxyGroup>(group);
  ASSERT_TRUE(CheckUntil("F", [&] { return proxies_["n1"]->LastDelayForTestUrl(url_) < 65535; }));
  EXPECT_EQ(fallback->Now(), "n1");

  // n1 stops: the next dial is refused, which starts the group's health check at once.
  members_["n1"].process.reset();
  std::string refusal;
  testing::LogCapture log;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto conn = Await(group->DialContext(context::Background(),
                                             testing::Destination("127.0.0.1", origin_->port)));
        if (!conn) refusal = conn.error().Text();
        return fallback->Now() == "n2";
      },
      std::chrono::seconds(15)));
  EXPECT_NE(refusal.find("onnection refused"), std::string::npos) << refusal;
  // The refusal started the check itself: no failure was counted towards the limit.
  EXPECT_FALSE(log.Contains("failed multiple times"));
  EXPECT_EQ(Chains(group), (std::vector<std::string>{"n2", "F"}));
}

TEST_F(GroupsOverHttpMembers, RoundRobinSkipsADeadMember) {
  auto group = Group(
      "{name: L, type: load-balance, strategy: round-robin, "
      "proxies: [n1, n2, n3], url: '" +
      url_ + "'}");
  members_["n2"].Set("down");
  ASSERT_TRUE(CheckUntil("L", [&] { return !proxies_["n2"]->AliveForTestUrl(url_); }));
  std::vector<std::string> used;
  for (int i = 0; i < 4; ++i) used.push_back(Chains(group).front());
  EXPECT_EQ(used, (std::vector<std::string>{"n1", "n3", "n1", "n3"}));
}

}  // namespace
}  // namespace tessik::outboundgroup::groups_e2e_test
