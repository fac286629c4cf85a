#include "common/utils/value.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tessik::utils {
namespace {

Result<Value> FromNode(const std::string& text) {
  try {
    return ValueFromYaml(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(e.what()));
  }
}

// The text read as events; a document yaml-cpp also reads must give the same value, or the
// same error, through its node tree.
Result<Value> FromText(const std::string& text) {
  Result<Value> events = ValueFromYamlText(text);
  Result<Value> nodes = FromNode(text);
  if (nodes || !nodes.error().Text().starts_with("yaml-cpp")) {
    EXPECT_EQ(events ? events->dump() : events.error().Text(),
              nodes ? nodes->dump() : nodes.error().Text())
        << text.substr(0, 200);
  }
  return events;
}

std::string Dump(const std::string& text) {
  auto value = FromText(text);
  if (!value) return "error: " + value.error().Text();
  return value->dump();
}

TEST(ValueFromYamlTest, ScalarFormsOfTheCoreSchema) {
  const std::pair<const char*, const char*> cases[] = {
      {"0123", "123"},  // no octal without 0o
      {"0o17", "15"},
      {"0x1F", "31"},
      {"-0x1F", "-31"},
      {"0b101", "5"},
      {"+42", "42"},
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808"},  // unsigned above the signed range
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},  // beyond every integer: real
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e5", "100000.0"},
      {".5", "0.5"},
      {"1.", "1.0"},
      {".inf", "null"},  // JSON writes infinity as null; the kind is checked below
      {"-.INF", "null"},
      {"yes", "\"yes\""},
      {"on", "\"on\""},
      {"True", "true"},
      {"~", "null"},
      {"1_000", "\"1_000\""},
      {"'42'", "\"42\""},
      {"\"true\"", "\"true\""},
      {"!!str 12", "\"12\""},
      {"!!int 12", "12"},
      {"1.1.1.1", "\"1.1.1.1\""},
      {"0x", "\"0x\""},
  };
  for (const auto& [scalar, json] : cases) {
    EXPECT_EQ(Dump(std::string("v: ") + scalar), std::string(R"({"v":)") + json + "}") << scalar;
  }
  EXPECT_TRUE(FromText("v: .inf").value()["v"].is_number_float());
  EXPECT_TRUE(FromText("v: 9223372036854775808").value()["v"].is_number_unsigned());
  EXPECT_TRUE(FromText("v: 9223372036854775807").value()["v"].is_number_integer());
}

TEST(ValueFromYamlTest, MergeKeysAddWhatTheMappingDoesNotWrite) {
  const std::string base =
      "a: &a {x: 1, y: 1, z: 1}\n"
      "b: &b {y: 2, w: 2}\n";
  const std::pair<const char*, const char*> cases[] = {
      // written keys win wherever they stand
      {"m: {x: 9, <<: *a}", R"({"x":9,"y":1,"z":1})"},
      {"m: {<<: *a, x: 9}", R"({"y":1,"z":1,"x":9})"},
      // earlier mappings win over later ones
      {"m: {<<: [*a, *b]}", R"({"x":1,"y":1,"z":1,"w":2})"},
      {"m: {<<: [*b, *a]}", R"({"y":2,"w":2,"x":1,"z":1})"},
      // an inline mapping merges too; a quoted "<<" is an ordinary key
      {"m: {<<: {q: 1}}", R"({"q":1})"},
      {"m: {'<<': *b}", R"({"<<":{"y":2,"w":2}})"},
      {"m: {\"<<\": 1}", R"({"<<":1})"},
      // a merged mapping's own merges are applied first
      {"c: &c {<<: *b, v: 3}\nm: {<<: *c}", R"({"y":2,"w":2,"v":3})"},
  };
  for (const auto& [doc, merged] : cases) {
    auto value = FromText(base + doc);
    ASSERT_TRUE(value) << doc << ": " << value.error().Text();
    EXPECT_EQ((*value)["m"].dump(), merged) << doc;
  }
  // Block style, as profiles write it.
  auto value = FromText(
      "defaults: &defaults\n  type: ss\n  cipher: aes-128-gcm\n  udp: true\n"
      "proxies:\n  - <<: *defaults\n    name: one\n    udp: false\n");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["proxies"][0].dump(),
            R"({"type":"ss","cipher":"aes-128-gcm","name":"one","udp":false})");
}

TEST(ValueFromYamlTest, MergeValuesMustBeMappings) {
  const std::pair<const char*, const char*> cases[] = {
      {"m:\n  <<: 1\n", "yaml: line 2: map merge requires map or sequence of maps as the value"},
      {"a: &a [1]\nm:\n  x: 1\n  <<: *a\n",
       "yaml: line 4: map merge requires map or sequence of maps as the value"},
      {"a: &a {x: 1}\nm: {<<: [*a, 2]}\n",
       "yaml: line 2: map merge requires map or sequence of maps as the value"},
      {"m:\n  <<:\n", "yaml: line 2: map merge requires map or sequence of maps as the value"},
  };
  for (const auto& [doc, error] : cases) {
    auto value = FromText(doc);
    ASSERT_FALSE(value) << doc;
    EXPECT_EQ(value.error().Text(), error) << doc;
  }
}

TEST(ValueFromYamlTest, AliasBombsAndDeepNestingFailInsteadOfExhaustingTheMachine) {
  // Nine levels of nine aliases: 9^9 values from a few hundred bytes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  auto value = FromText(bomb);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Text(), "yaml: too many alias expansions");

  // The same with mappings.
  std::string merges = "m0: &m0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8}\n";
  for (int i = 1; i <= 9; ++i) {
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {";
    for (int j = 0; j < 8; ++j) {
      merges +=
          (j ? ", " : "") + std::string("k") + std::to_string(j) + ": *m" + std::to_string(i - 1);
    }
    merges += "}\n";
  }
  value = FromText(merges);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Text(), "yaml: too many alias expansions");

  // Moderate reuse, as profiles do it, is fine.
  std::string reuse = "all: &all [";
  for (int i = 0; i < 200; ++i) reuse += (i ? ", p" : "p") + std::to_string(i);
  reuse += "]\ngroups:\n";
  for (int i = 0; i < 100; ++i) reuse += "  - {name: g" + std::to_string(i) + ", proxies: *all}\n";
  EXPECT_TRUE(FromText(reuse));

  // Nesting the reader accepts but no configuration needs, and nesting the reader refuses.
  value = FromText("v: " + std::string(300, '[') + std::string(300, ']'));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Text(), "yaml: exceeded max depth of 256");
  EXPECT_FALSE(FromText("v: " + std::string(5000, '[') + std::string(5000, ']')));
  const std::string fine = "v: " + std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(FromText(fine));
}

TEST(ValueFromYamlTest, AnAliasInsideItsOwnAnchorStops) {
  auto value = FromText("a: &a [1, *a]\n");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Text(), "yaml: exceeded max depth of 256");
  value = FromText("a: &a {x: 1, <<: *a}\n");
  EXPECT_FALSE(value);
}

TEST(ValueFromYamlTest, AliasesOfLongScalarsAreCountedByTheirBytes) {
  // One long scalar repeated: few values, but every alias copies the whole text.
  auto repeated = [](size_t scalarBytes, int aliases) {
    std::string doc = "a: &big " + std::string(scalarBytes, 'x') + "\nb: [";
    for (int i = 0; i < aliases; ++i) doc += i ? ", *big" : "*big";
    return doc + "]\n";
  };
  for (const auto& [bytes, aliases] : {std::pair{256u << 10, 1000}, std::pair{1u << 20, 2000}}) {
    auto value = FromText(repeated(bytes, aliases));
    ASSERT_FALSE(value) << bytes;
    EXPECT_EQ(value.error().Text(), "yaml: too many alias expansions");
  }
  // Ten times the document's bytes pass, and small documents may repeat up to a mebibyte.
  EXPECT_TRUE(FromText(repeated(256 << 10, 9)));
  EXPECT_TRUE(FromText(repeated(50 << 10, 19)));
  EXPECT_FALSE(FromText(repeated(50 << 10, 40)));
  // A list of long scalars named by aliases counts the same as the scalars.
  std::string list = "l: &l [" + std::string(100 << 10, 'y') + ", " + std::string(100 << 10, 'z') +
                     "]\nm: [*l, *l, *l, *l, *l, *l, *l, *l, *l, *l, *l, *l]\n";
  auto value = FromText(list);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Text(), "yaml: too many alias expansions");
}

TEST(ValueFromYamlTest, LargeMappingsKeepOrderAndTheirLastValue) {
  // 100,000 keys: inserting into the ordered value one by one searched every key before.
  std::string doc;
  std::string json = "{";
  constexpr int kKeys = 100000;
  for (int i = 0; i < kKeys; ++i) {
    doc += fmt::format("k{}: {}\n", i, i);
    json += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  }
  doc += "k7: last\nk0: again\n";
  json += ",\"k7\":\"last\",\"k0\":\"again\"}";
  auto fromYaml = ValueFromYamlText(doc);
  auto fromJson = ValueFromJson(json);
  for (const Result<Value>* value : {&fromYaml, &fromJson}) {
    ASSERT_TRUE(*value) << (*value).error().Text();
    ASSERT_EQ((*value)->size(), static_cast<size_t>(kKeys));
    auto it = (*value)->begin();
    EXPECT_EQ(it.key(), "k0");
    EXPECT_EQ(*it, "again");
    EXPECT_EQ((**value)["k7"], "last");
    EXPECT_EQ(std::next(it, 7).key(), "k7");
    EXPECT_EQ((*value)->back(), kKeys - 1);
  }
  // Small mappings are searched rather than indexed, with the same outcome.
  EXPECT_EQ(Dump("{b: 1, a: 2, b: 3}"), R"({"b":3,"a":2})");
  EXPECT_EQ(ValueFromJson(R"({"b":1,"a":2,"b":3})")->dump(), R"({"b":3,"a":2})");
}

TEST(ValueFromYamlTest, MergesIntoLargeMappings) {
  std::string doc = "base: &base {";
  for (int i = 0; i < 20000; ++i) doc += fmt::format("{}m{}: {}", i ? ", " : "", i, i);
  doc += "}\nuse:\n  m5: own\n  <<: *base\n  extra: 1\n";
  auto value = FromText(doc);
  ASSERT_TRUE(value) << value.error().Text();
  const Value& use = (*value)["use"];
  EXPECT_EQ(use.size(), 20001u);
  EXPECT_EQ(use["m5"], "own");
  EXPECT_EQ(use.begin().key(), "m5");
  EXPECT_EQ(use.back(), 1);
}

TEST(ValueFromJsonTest, WholeTextOrFirstValue) {
  EXPECT_EQ(ValueFromJson(R"( {"a":[1,2.5,"x",null,true]} )")->dump(),
            R"({"a":[1,2.5,"x",null,true]})");
  EXPECT_EQ(ValueFromJson("18446744073709551615")->dump(), "18446744073709551615");
  auto trailing = ValueFromJson(R"({"a":1} x)");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().Text().starts_with("[json.exception.parse_error.101]"))
      << trailing.error().Text();
  EXPECT_EQ(ValueFromJson(R"({"a":1} x)", false)->dump(), R"({"a":1})");
  EXPECT_FALSE(ValueFromJson(R"({"a":)"));
  EXPECT_FALSE(ValueFromJson("\"\xff\""));
  // Deep nesting reads without recursion and is freed the same way.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(ValueFromJson(deep));
}

}  // namespace
}  // namespace tessik::utils
