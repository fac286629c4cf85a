#include "common/orderedmap/ordered_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utils/slice.h"

namespace tessik::orderedmap {
namespace {

using Map = OrderedMap<std::string, utils::Value>;

std::vector<std::string> Keys(const Map& map) {
  std::vector<std::string> keys;
  for (const Map::Pair* p = map.Oldest(); p != nullptr; p = p->Next()) keys.push_back(p->Key);
  return keys;
}

TEST(OrderedMapTest, SetKeepsFirstInsertionOrder) {
  OrderedMap<std::string, int> map;
  EXPECT_EQ(map.Len(), 0u);
  EXPECT_EQ(map.Oldest(), nullptr);
  EXPECT_EQ(map.Set("b", 1), std::make_pair(0, false));
  EXPECT_EQ(map.Set("a", 2), std::make_pair(0, false));
  EXPECT_EQ(map.Set("b", 3), std::make_pair(1, true));  // replaced in place
  EXPECT_EQ(map.Get("b"), std::make_pair(3, true));
  EXPECT_EQ(map.Get("zz"), std::make_pair(0, false));
  ASSERT_NE(map.Oldest(), nullptr);
  EXPECT_EQ(map.Oldest()->Key, "b");
  EXPECT_EQ(map.Oldest()->Next()->Key, "a");
  EXPECT_EQ(map.Oldest()->Next()->Next(), nullptr);

  OrderedMap<std::string, int> copy = map;
  map.Set("c", 4);
  EXPECT_EQ(copy.Len(), 2u);
  EXPECT_EQ(copy.Oldest()->Next()->Key, "a");
  OrderedMap<std::string, int> moved = std::move(map);
  EXPECT_EQ(moved.Oldest()->Next()->Next()->Key, "c");
}

// The DNS nameserver policy is matched in written order, so reading it from YAML and
// writing it as JSON must keep that order, not sort or hash the keys.
TEST(OrderedMapTest, NameserverPolicyKeepsWrittenOrderFromYamlToJson) {
  const YAML::Node config = YAML::Load(R"(
dns:
  nameserver-policy:
    "www.baidu.com": "114.114.114.114"
    "+.internal.crop.com": "10.0.0.1"
    "geosite:cn,private": [https://doh.pub/dns-query, "223.5.5.5"]
    zzz.example: 1.1.1.1
    aaa.example: tls://8.8.8.8
    "rule-set:ads&<x>": rcode://success
)");
  Map policy;
  ASSERT_TRUE(policy.UnmarshalYAML(config["dns"]["nameserver-policy"]).has_value());
  EXPECT_EQ(Keys(policy),
            (std::vector<std::string>{"www.baidu.com", "+.internal.crop.com", "geosite:cn,private",
                                      "zzz.example", "aaa.example", "rule-set:ads&<x>"}));
  EXPECT_EQ(policy.MarshalJSON(),
            R"({"www.baidu.com":"114.114.114.114","+.internal.crop.com":"10.0.0.1",)"
            R"("geosite:cn,private":["https://doh.pub/dns-query","223.5.5.5"],)"
            R"("zzz.example":"1.1.1.1","aaa.example":"tls://8.8.8.8",)"
            R"("rule-set:ads\u0026\u003cx\u003e":"rcode://success"})");

  std::vector<std::vector<std::string>> servers;
  for (const Map::Pair* p = policy.Oldest(); p != nullptr; p = p->Next()) {
    servers.push_back(utils::ToStringSlice(p->Value).value());
  }
  EXPECT_EQ(servers[2], (std::vector<std::string>{"https://doh.pub/dns-query", "223.5.5.5"}));

  // And back: JSON in, YAML out, order unchanged.
  Map again;
  ASSERT_TRUE(again.UnmarshalJSON(policy.MarshalJSON()).has_value());
  EXPECT_EQ(Keys(again), Keys(policy));
  const YAML::Node written = again.MarshalYAML();
  ASSERT_TRUE(written.IsMap());
  std::vector<std::string> yamlKeys;
  for (const auto& entry : written) yamlKeys.push_back(entry.first.as<std::string>());
  EXPECT_EQ(yamlKeys, Keys(policy));
  Map reread;
  ASSERT_TRUE(reread.UnmarshalYAML(YAML::Load(YAML::Dump(written))).has_value());
  EXPECT_EQ(reread.MarshalJSON(), policy.MarshalJSON());
}

TEST(OrderedMapTest, JsonReading) {
  Map map;
  ASSERT_TRUE(map.UnmarshalJSON(R"( {"a": 1, "b": {"x": [true, null]}, "a": "second"} trailing)")
                  .has_value());
  EXPECT_EQ(Keys(map), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(map.Get("a").first, "second");
  EXPECT_EQ(map.MarshalJSON(), R"({"a":"second","b":{"x":[true,null]}})");

  struct Bad {
    std::string text;
    std::string error;  // exact text, or empty when only failure matters
  };
  for (const Bad& bad : std::vector<Bad>{
           {"[1, 2]", "expect JSON object open with '{'"},
           {"", "expect JSON object open with '{'"},
           {"\"text\"", "expect JSON object open with '{'"},
           {R"({"a": 1)", ""},
           {R"({1: 2})", ""},
       }) {
    Map target;
    auto result = target.UnmarshalJSON(bad.text);
    ASSERT_FALSE(result.has_value()) << bad.text;
    if (!bad.error.empty()) {
      EXPECT_EQ(result.error().Text(), bad.error);
    }
  }
}

TEST(OrderedMapTest, YamlErrorsAndEmptyForms) {
  Map map;
  EXPECT_EQ(map.MarshalJSON(), "null");  // never filled
  EXPECT_TRUE(map.MarshalYAML().IsNull());
  auto result = map.UnmarshalYAML(YAML::Load("[a, b]"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "pipeline must contain YAML mapping, has 2");
  EXPECT_EQ(map.UnmarshalYAML(YAML::Load("plain")).error().Text(),
            "pipeline must contain YAML mapping, has 8");
  EXPECT_FALSE(map.UnmarshalYAML(YAML::Load("? [a, b]\n: c\n")).has_value());

  Map empty;
  ASSERT_TRUE(empty.UnmarshalJSON("{}").has_value());
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_EQ(empty.MarshalJSON(), "{}");
}

}  // namespace
}  // namespace tessik::orderedmap
