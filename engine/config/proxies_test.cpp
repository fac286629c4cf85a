#include "config/proxies.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/proxy_kinds.h"
#include "testing/proxy_stub.h"

namespace tessik::config {
namespace {

utils::Value Group(std::string name, std::vector<std::string> members) {
  utils::Value group = {{"name", std::move(name)}, {"type", "select"}};
  if (!members.empty()) group["proxies"] = std::move(members);
  return group;
}

std::vector<std::string> Names(const std::vector<utils::Value>& groups) {
  std::vector<std::string> names;
  for (const auto& group : groups) names.push_back(group["name"].get<std::string>());
  return names;
}

TEST(ProxyGroupsDagSortTest, GroupsComeAfterTheGroupsTheyList) {
  std::vector<utils::Value> groups = {Group("G1", {"G2", "DIRECT"}), Group("G2", {"G3"}),
                                      Group("G3", {"p1", "p2"})};
  ASSERT_TRUE(proxyGroupsDagSort(groups));
  EXPECT_EQ(Names(groups), (std::vector<std::string>{"G3", "G2", "G1"}));

  // A diamond: the shared member first, the group nobody lists last.
  groups = {Group("top", {"left", "right"}), Group("left", {"base"}), Group("right", {"base"}),
            Group("base", {})};
  ASSERT_TRUE(proxyGroupsDagSort(groups));
  const auto names = Names(groups);
  EXPECT_EQ(names.front(), "base");
  EXPECT_EQ(names.back(), "top");
}

TEST(ProxyGroupsDagSortTest, LoopsAreNamedWithoutTheGroupsLeadingIntoThem) {
  std::vector<utils::Value> groups = {Group("G1", {"G2"}), Group("G2", {"G1"}), Group("G4", {"G1"}),
                                      Group("G5", {"G4"})};
  auto st = proxyGroupsDagSort(groups);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "loop is detected in ProxyGroup, please check following ProxyGroups: [G1 G2]");
  // The caller's list still holds every group.
  auto names = Names(groups);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"G1", "G2", "G4", "G5"}));

  groups = {Group("A", {"B"}), Group("B", {"C"}), Group("C", {"A", "D"}), Group("D", {})};
  st = proxyGroupsDagSort(groups);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "loop is detected in ProxyGroup, please check following ProxyGroups: [A B C]");

  groups = {utils::Value{{"name", "N"}}};
  st = proxyGroupsDagSort(groups);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("ProxyGroup N: ")) << st.error().Text();
}

class ChainedProxy final : public testing::ProxyStub {
 public:
  ChainedProxy(std::string name, std::string dialerProxy)
      : name_(std::move(name)), dialerProxy_(std::move(dialerProxy)) {}
  std::string Addr() const override { return {}; }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr,
                                                            constant::MetadataPtr) override {
    co_return Fail("unused");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr, constant::MetadataPtr) override {
    co_return Fail("unused");
  }
  Result<std::string> MarshalJSON() const override { return "{}"; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo info;
    info.DialerProxy = dialerProxy_;
    return info;
  }
  bool SupportUDP() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Socks5; }
  Task<Result<uint16_t>> URLTest(context::ContextPtr, std::string,
                                 utils::IntRanges<uint16_t>) override {
    co_return Fail("unused");
  }

 private:
  std::string name_;
  std::string dialerProxy_;
};

tunnel::ProxyMap Chains(std::vector<std::pair<std::string, std::string>> links) {
  tunnel::ProxyMap proxies;
  for (auto& [name, dialer] : links) {
    proxies.emplace(name, std::make_shared<ChainedProxy>(name, dialer));
  }
  return proxies;
}

TEST(ValidateDialerProxiesTest, ChainsMustEndAtAnExistingProxy) {
  EXPECT_TRUE(validateDialerProxies(
      Chains({{"DIRECT", ""}, {"P1", "DIRECT"}, {"P2", "P1"}, {"P3", "P2"}, {"P4", "P2"}})));

  auto st = validateDialerProxies(Chains({{"P1", "P2"}, {"P2", "P1"}, {"P0", "P1"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "proxy [P0] has circular dialer-proxy dependency");
  st = validateDialerProxies(Chains({{"A", "A"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "proxy [A] has circular dialer-proxy dependency");
  st = validateDialerProxies(Chains({{"P1", "gone"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "proxy [P1] dialer-proxy [gone] not found");

  // A long chain is walked once, not once per member.
  std::vector<std::pair<std::string, std::string>> chain = {{"c0", ""}};
  for (int i = 1; i < 20000; ++i)
    chain.emplace_back(fmt::format("c{}", i), fmt::format("c{}", i - 1));
  EXPECT_TRUE(validateDialerProxies(Chains(std::move(chain))));
}

// Proxies and groups built as named stand-ins, so the parse's own checks run on real lists.
Result<constant::ProxyPtr> StandInProxy(const utils::Value& mapping) {
  const std::string name = mapping.value("name", "");
  if (name == "broken") return Fail("broken proxy");
  return NewStandInProxy(name, constant::AdapterType::Http);
}
Result<constant::ProxyPtr> StandInGroup(const utils::Value& mapping,
                                        const tunnel::ProxyMap& proxies) {
  std::vector<constant::ProxyPtr> members;
  for (const auto& member : mapping.value("proxies", utils::Value::array())) {
    auto it = proxies.find(member.get<std::string>());
    if (it == proxies.end()) return Fail(Errorf("'{}' not found", member.get<std::string>()));
    members.push_back(it->second);
  }
  return NewStandInProxy(mapping.value("name", ""), constant::AdapterType::Selector, members);
}

class ParseProxiesTest : public ::testing::Test {
 protected:
  ParseProxiesTest() { SetProxyBuilders(&StandInProxy, &StandInGroup); }
  ~ParseProxiesTest() override { SetProxyBuilders(nullptr, nullptr); }
};

TEST_F(ParseProxiesTest, NamesInDocumentOrderGroupsBuiltAfterTheirMembers) {
  auto config = Parse(
      "proxies: [{name: p2, type: http}, {name: p1, type: http}]\n"
      "proxy-groups: [{name: outer, type: select, proxies: [inner, p2]},\n"
      "  {name: inner, type: select, proxies: [p1]}]\n"
      "tunnels: [\"tcp,127.0.0.1:10001,192.0.2.1:80,outer\"]\n"
      "rules: [\"MATCH,outer\"]\n");
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(GetProxyNameList(),
            (std::vector<std::string>{"DIRECT", "REJECT", "p2", "p1", "outer", "inner"}));
  // The default provider holds the built-ins named in the list, the proxies and the groups.
  EXPECT_EQ(config->Providers.at("default")->Count(), 6);
  EXPECT_TRUE(config->Proxies.contains("GLOBAL"));
}

TEST_F(ParseProxiesTest, ErrorsNameTheEntry) {
  const std::pair<std::string, std::string> cases[] = {
      {"proxies: [{name: a, type: http}, {name: broken, type: http}]\n", "proxy 1: broken proxy"},
      {"proxies: [{name: a, type: http}, {name: a, type: http}]\n",
       "proxy a is the duplicate name"},
      {"proxies: [{name: DIRECT, type: http}]\n", "proxy DIRECT is the duplicate name"},
      // Counted in the sorted order: the first group written is built second.
      {"proxy-groups: [{name: top, type: select, proxies: [bottom, nowhere]},\n"
       "  {name: bottom, type: select, proxies: [DIRECT]}]\n",
       "proxy group[1]: 'nowhere' not found"},
      {"proxies: [{name: a, type: http}]\nproxy-groups: [{name: a, type: select}]\n",
       "proxy group a: the duplicate name"},
  };
  for (const auto& [document, message] : cases) {
    auto config = Parse(document);
    ASSERT_FALSE(config) << document;
    EXPECT_EQ(config.error().Text(), message) << document;
  }
}

}  // namespace
}  // namespace tessik::config
