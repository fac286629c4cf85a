#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/utils/global_id.h"
#include "common/utils/hash.h"
#include "common/utils/slice.h"
#include "common/utils/uuid.h"
#include "common/utils/value.h"

namespace tessik::utils {
namespace {

TEST(HashTypeTest, DigestAndTextForms) {
  const HashType empty;
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(HashType::Len(), 16);

  const HashType hash = MakeHash("hello");
  EXPECT_TRUE(hash.IsValid());
  EXPECT_EQ(hash.String(), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(hash.MarshalText(), hash.String());
  EXPECT_EQ(hash.Bytes().size(), 16u);

  HashType parsed;
  ASSERT_TRUE(parsed.UnmarshalText("5D41402ABC4B2A76B9719D911017C592").has_value());
  EXPECT_TRUE(parsed.Equal(hash));
  EXPECT_EQ(parsed.String(), "5d41402abc4b2a76b9719d911017c592");

  HashType fromBytes;
  ASSERT_TRUE(fromBytes.UnmarshalBinary(hash.MarshalBinary()).has_value());
  EXPECT_EQ(fromBytes, hash);
}

TEST(HashTypeTest, BadInputFailsAndLeavesTheDigest) {
  const std::string good = "5d41402abc4b2a76b9719d911017c592";
  for (const std::string& text : {good.substr(0, 31), good + "ab", std::string()}) {
    HashType hash = MakeHash("x");
    const HashType before = hash;
    auto result = hash.UnmarshalText(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().Text(), "invalid hash length");
    EXPECT_EQ(hash, before);
  }
  for (const std::string& text : {good.substr(0, 31) + "g", good + "0"}) {
    HashType hash = MakeHash("x");
    const HashType before = hash;
    EXPECT_FALSE(hash.UnmarshalText(text).has_value()) << text;  // decoder error
    EXPECT_EQ(hash, before);
  }
  HashType hash;
  const std::vector<uint8_t> fifteen(15, 1);
  EXPECT_EQ(hash.UnmarshalBinary(fifteen).error().Text(), "invalid hash length");
}

TEST(GlobalIdTest, StableWithinARunAndLittleEndian) {
  EXPECT_EQ(MapHash("10.0.0.1:5353"), MapHash("10.0.0.1:5353"));
  EXPECT_NE(MapHash("a"), MapHash("b"));
  const uint64_t hash = MapHash("source");
  const auto id = GlobalID("source");
  uint64_t fromBytes = 0;
  for (int i = 7; i >= 0; --i) fromBytes = fromBytes << 8 | id[i];
  EXPECT_EQ(fromBytes, hash);
}

// Expected values from Python's uuid.uuid5.
TEST(UuidTest, VersionFiveMatchesTheStandard) {
  const std::vector<std::pair<std::string, std::string>> underNil = {
      {"", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
      {"alice", "ec61d669-fc85-586b-a097-822a49b51e7e"},
      {"user name with blank", "ed0d54fa-2469-5535-9547-47f50732a181"},
      {"\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9", "9c9875a2-71a0-5698-854c-d22dd88bbd11"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8x", "78149023-5d6f-58bf-a831-9540969e9e06"},
      {std::string(100, 'a'), "a65571e5-5186-5798-93d2-ec70ffa0d482"},
  };
  for (const auto& [name, want] : underNil) {
    EXPECT_EQ(NewUUIDV5(kNilUUID, name).String(), want) << name;
    EXPECT_EQ(UUIDMap(name).String(), want) << name;  // not UUID text, so name-based
  }
  const UUID dns = UUID::FromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value();
  EXPECT_EQ(NewUUIDV5(dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  const UUID url = UUID::FromString("6ba7b811-9dad-11d1-80b4-00c04fd430c8").value();
  EXPECT_EQ(NewUUIDV5(url, "https://example.com/a?b=c").String(),
            "c33ae727-a88e-54fd-83c1-eb80bc195938");
}

TEST(UuidTest, EveryTextFormIsAccepted) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const std::string& text : {
           canonical,
           std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
           std::string("6ba7b8109dad11d180b400c04fd430c8"),
           std::string("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"),
           std::string("{6ba7b8109dad11d180b400c04fd430c8}"),
           std::string("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
           std::string("urn:uuid:6ba7b8109dad11d180b400c04fd430c8"),
       }) {
    EXPECT_EQ(UUIDMap(text).String(), canonical) << text;
  }
  // Malformed texts of a right length are names, not UUIDs.
  for (const std::string& text : {
           std::string("6ba7b810-9dad-11d1-80b4+00c04fd430c8"),
           std::string("6ba7b810x9dad11d180b400c04fd430c8"),
           std::string("{6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
           std::string("urn:uuid6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
       }) {
    EXPECT_FALSE(UUID::FromString(text).has_value()) << text;
    EXPECT_EQ(UUIDMap(text), NewUUIDV5(kNilUUID, text)) << text;
  }
}

TEST(UuidTest, GeneratedVersionsAndOrder) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const UUID v4 = NewUUIDV4();
    EXPECT_EQ(v4.Version(), 4);
    EXPECT_EQ(v4.bytes[8] & 0xC0, 0x80);
    EXPECT_TRUE(seen.insert(v4.String()).second);
  }
  UUID previous = NewUUIDV6();
  for (int i = 0; i < 100; ++i) {
    const UUID next = NewUUIDV6();
    EXPECT_EQ(next.Version(), 6);
    EXPECT_EQ(next.bytes[8] & 0xC0, 0x80);
    EXPECT_LT(previous.String().substr(0, 18), next.String().substr(0, 18));  // time-ordered
    previous = next;
  }
}

TEST(ToStringSliceTest, TextsListsAndErrors) {
  EXPECT_EQ(ToStringSlice(Value("8.8.8.8")).value(), std::vector<std::string>{"8.8.8.8"});
  EXPECT_EQ(ToStringSlice(Value::array({1, 2})).value(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ToStringSlice(Value::array({"a", 1.5, true})).value(),
            (std::vector<std::string>{"a", "1.5", "true"}));
  const std::string formatError = "value format error, must be string or array";
  EXPECT_EQ(ToStringSlice(Value::object({{"a", 1}})).error().Text(), formatError);
  EXPECT_EQ(ToStringSlice(Value(nullptr)).error().Text(), formatError);
  EXPECT_EQ(ToStringSlice(Value(7)).error().Text(), formatError);

  const YAML::Node doc = YAML::Load("one: tls://1.1.1.1\nmany: [1, \"02\", 0x10]\nmap: {a: b}\n");
  EXPECT_EQ(ToStringSlice(doc["one"]).value(), std::vector<std::string>{"tls://1.1.1.1"});
  EXPECT_EQ(ToStringSlice(doc["many"]).value(), (std::vector<std::string>{"1", "02", "16"}));
  EXPECT_EQ(ToStringSlice(doc["map"]).error().Text(), formatError);
  EXPECT_EQ(ToStringSlice(doc["missing"]).error().Text(), formatError);
}

TEST(ValueTest, YamlScalarsAreTypedAsTheCoreSchemaReadsThem) {
  const YAML::Node doc = YAML::Load(
      "a: ~\nb: true\nc: 42\nd: -0x1F\ne: 1.5e3\nf: \"42\"\ng: 1.1.1.1\nh: .inf\ni: null\n"
      "j: 'true'\nk: !!str 12\n");
  const Value value = ValueFromYaml(doc).value();
  EXPECT_EQ(value.dump(),
            R"({"a":null,"b":true,"c":42,"d":-31,"e":1500.0,"f":"42","g":"1.1.1.1",)"
            R"("h":null,"i":null,"j":"true","k":"12"})");  // JSON writes infinity as null
  EXPECT_TRUE(value["h"].is_number_float());
}

}  // namespace
}  // namespace tessik::utils
