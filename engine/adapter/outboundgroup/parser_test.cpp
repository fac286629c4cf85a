#include "adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/urltest.h"
#include "adapter/provider/provider.h"
#include "common/utils/value.h"
#include "constant/test_url.h"
#include "testing/log_capture.h"
#include "testing/stub_provider.h"
#include "testing/stub_proxy.h"

namespace tessik::outboundgroup {
namespace {

using testing::StubProvider;
using testing::StubProxy;

struct Tables {
  tunnel::ProxyMap proxies;
  tunnel::ProviderMap providers;
  std::vector<std::string> proxyNames{"ab", "b1", "x"};
  std::vector<std::string> providerNames{"pa", "pb"};

  Tables() {
    for (const auto& n : {"DIRECT", "COMPATIBLE", "ab", "b1", "x"}) {
      proxies[n] = std::make_shared<StubProxy>(n);
    }
    auto pa = std::make_shared<StubProvider>("pa", std::vector<constant::ProxyPtr>{proxies["x"]});
    auto pb = std::make_shared<StubProvider>("pb", std::vector<constant::ProxyPtr>{proxies["b1"]});
    pb->url = "http://pb.test/";
    providers["pa"] = pa;
    providers["pb"] = pb;
  }
  Result<std::shared_ptr<constant::ProxyAdapter>> Parse(const std::string& yaml) {
    auto entry = utils::ValueFromYamlText(yaml);
    EXPECT_TRUE(entry) << yaml;
    return ParseProxyGroup(*entry, proxies, providers, proxyNames, providerNames);
  }
};

std::vector<std::string> Members(const std::shared_ptr<constant::ProxyAdapter>& adapter) {
  std::vector<std::string> out;
  for (const auto& p : std::dynamic_pointer_cast<ProxyGroup>(adapter)->Proxies()) {
    out.push_back(p->Name());
  }
  return out;
}

TEST(ParseProxyGroup, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"{type: select}", "format error"},
      {"{name: G}", "format error"},
      {"{name: G, type: select, interval: soon}", "format error"},
      {"{name: G, type: select}", "G: `use` or `proxies` missing"},
      {"{name: G, type: select, proxies: [nowhere]}", "G: 'nowhere' not found"},
      {"{name: G, type: select, use: [nowhere]}", "G: 'nowhere' not found"},
      {"{name: pa, type: select, proxies: [x]}", "pa: duplicate provider name"},
      {"{name: G, type: select, proxies: [x], expected-status: 'abc'}", nullptr},
      {"{name: G, type: relay, proxies: [x]}",
       "G: unsupported type: The group [G] with relay type was removed, please using "
       "dialer-proxy instead"},
      {"{name: G, type: Select, proxies: [x]}", "G: unsupported type: Select"},
      {"{name: G, type: load-balance, proxies: [x], strategy: random}",
       "unsupported strategy: random"},
      {"{name: G, type: select, proxies: [x], filter: '('}", nullptr},
  };
  for (const auto& [yaml, want] : cases) {
    Tables t;
    auto group = t.Parse(yaml);
    ASSERT_FALSE(group) << yaml;
    if (want != nullptr) {
      EXPECT_EQ(group.error().Text(), want) << yaml;
    } else {
      EXPECT_TRUE(group.error().Text().starts_with("G: ")) << group.error().Text();
    }
  }
  // A group's own provider cannot be used by another group.
  Tables t;
  ASSERT_TRUE(t.Parse("{name: own, type: select, proxies: [x]}"));
  auto used = t.Parse("{name: G, type: select, use: [own]}");
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().Text(), "G: proxy group own can't contains in `use`");
}

TEST(ParseProxyGroup, MemberLists) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"{name: G, type: select, proxies: [x, DIRECT]}", {"x", "DIRECT"}},
      // Every configured proxy, matched per expression: "ab" twice.
      {"{name: G, type: select, include-all-proxies: true, filter: 'a`b'}", {"ab", "ab", "b1"}},
      {"{name: G, type: select, include-all-proxies: true}", {"ab", "b1", "x"}},
      {"{name: G, type: select, use: [pb, pa]}", {"b1", "x"}},
      // All providers replace the listed ones.
      {"{name: G, type: select, use: [pb], include-all-providers: true}", {"x", "b1"}},
      {"{name: G, type: select, proxies: [DIRECT], use: [pa]}", {"DIRECT", "x"}},
  };
  for (const auto& [yaml, want] : cases) {
    Tables t;
    auto group = t.Parse(yaml);
    ASSERT_TRUE(group) << yaml << ": " << group.error().Text();
    EXPECT_EQ(Members(*group), want) << yaml;
  }
  // Nothing configured at all: COMPATIBLE alone.
  Tables empty;
  empty.proxyNames.clear();
  empty.providerNames.clear();
  auto only = empty.Parse("{name: G, type: select, include-all: true}");
  ASSERT_TRUE(only) << only.error().Text();
  EXPECT_EQ(Members(*only), std::vector<std::string>{"COMPATIBLE"});
}

TEST(ParseProxyGroup, OptionsTable) {
  Tables t;
  auto tolerance = [&](const char* yaml) {
    auto group = t.Parse(yaml);
    EXPECT_TRUE(group) << yaml;
    return std::dynamic_pointer_cast<URLTestGroup>(*group)->tolerance();
  };
  EXPECT_EQ(tolerance("{name: U1, type: url-test, proxies: [x], tolerance: '50'}"), 0);
  EXPECT_EQ(tolerance("{name: U2, type: url-test, proxies: [x], tolerance: 50}"), 50);
  EXPECT_EQ(tolerance("{name: U3, type: url-test, proxies: [x], tolerance: 65586}"), 50);

  // The own provider's health check: "select" has no interval by default, the others 300 s.
  ASSERT_TRUE(t.Parse("{name: S, type: select, proxies: [x]}"));
  ASSERT_TRUE(t.Parse("{name: F, type: fallback, proxies: [x]}"));
  auto interval = [&](const char* name) {
    auto own = std::dynamic_pointer_cast<provider::baseProvider>(t.providers.at(name));
    return own->GetHealthCheck()->interval().count();
  };
  EXPECT_EQ(interval("S"), 0);
  EXPECT_EQ(interval("F"), 300);
  EXPECT_EQ(t.providers.at("S")->HealthCheckURL(), constant::DefaultTestURL());

  // "use" without "url": the first provider's own test URL.
  auto json = [&](const char* yaml) {
    auto group = t.Parse(yaml);
    EXPECT_TRUE(group) << yaml << ": " << group.error().Text();
    return nlohmann::json::parse(*(*group)->MarshalJSON());
  };
  EXPECT_EQ(json("{name: F2, type: fallback, use: [pa, pb]}")["testUrl"], "http://pb.test/");
  EXPECT_EQ(json("{name: F3, type: fallback, use: [pa]}")["testUrl"], constant::DefaultTestURL());
  EXPECT_EQ(json("{name: F4, type: fallback, proxies: [x], expected-status: ' 200/204 '}")
                ["expectedStatus"],
            "200/204");
  EXPECT_EQ(json("{name: F5, type: fallback, proxies: [x], expected-status: ''}")["expectedStatus"],
            "*");
  // A group URL is registered on the used providers.
  ASSERT_TRUE(t.Parse("{name: F6, type: fallback, use: [pa], url: 'http://g.test/'}"));
  auto pa = std::dynamic_pointer_cast<StubProvider>(t.providers.at("pa"));
  EXPECT_EQ(pa->registeredUrls, std::vector<std::string>{"http://g.test/"});
  // Load balancing defaults to consistent hashing.
  ASSERT_TRUE(t.Parse("{name: L, type: load-balance, proxies: [x]}"));
}

TEST(ParseProxyGroup, RemovedKeysAreLoggedNotRefused) {
  testing::LogCapture log;
  Tables t;
  ASSERT_TRUE(
      t.Parse("{name: G, type: select, proxies: [x], routing-mark: 1, "
              "interface-name: eth0, dialer-proxy: x}"));
  EXPECT_TRUE(
      log.Contains("The group [G] with routing-mark configuration was removed, please "
                   "set it directly on the proxy instead"));
  EXPECT_TRUE(log.Contains("The group [G] with interface-name configuration was removed"));
  EXPECT_TRUE(log.Contains("The group [G] with dialer-proxy configuration is not allowed"));
}

}  // namespace
}  // namespace tessik::outboundgroup
