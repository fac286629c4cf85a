#include <gtest/gtest.h>

#include <random>

#include "component/geodata/strmatcher/ac_automaton.h"
#include "component/geodata/strmatcher/matchers.h"
#include "component/geodata/strmatcher/mph_matcher.h"

namespace tessik::strmatcher {
namespace {

TEST(StrMatcher, SingleMatchers) {
  struct Case {
    Type type;
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {Type::Full, "example.com", "example.com", true},
      {Type::Full, "example.com", "a.example.com", false},
      {Type::Substr, "amp", "example.com", true},
      {Type::Substr, "AMP", "example.com", false},
      {Type::Domain, "example.com", "example.com", true},
      {Type::Domain, "example.com", "a.example.com", true},
      {Type::Domain, "example.com", "aexample.com", false},
      {Type::Regex, "^a+\\.test$", "aaa.test", true},
      {Type::Regex, "b\\.test", "a.b.test.example", true},
      {Type::Regex, "^b", "ab", false},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->Match(c.text), c.match) << c.pattern << " / " << c.text;
  }
  EXPECT_EQ((*New(Type::Domain, "x.test"))->String(), "domain:x.test");
  EXPECT_EQ((*New(Type::Regex, "a+"))->String(), "regexp:a+");
  EXPECT_FALSE(New(Type::Regex, "(unclosed"));
  EXPECT_EQ(New(static_cast<Type>(7), "x").error().Text(), "Unknown type");
}

TEST(StrMatcher, AutomatonFindsKeywordsReachedThroughFailureLinks) {
  ACAutomaton ac;
  ac.Add("xamp");
  ac.Add("am");
  ac.Build();
  EXPECT_TRUE(ac.Match("damp.test"));
  EXPECT_TRUE(ac.Match("XAMP.test"));  // letters fold
  EXPECT_FALSE(ac.Match("dmp.test"));
  // Bytes above the table are class 0 (the letter a's class) and never fault.
  ACAutomaton high;
  high.Add("\xc3\xa9t");
  high.Build();
  EXPECT_TRUE(high.Match("caf\xc3\xa9t"));
  EXPECT_FALSE(high.Match("cafet"));
}

TEST(StrMatcher, AutomatonAgreesWithSubstringSearch) {
  std::mt19937 rng(7);
  // Letters of one case, digits and the punctuation with a class of its own, so that the
  // classes do not merge characters and plain substring search is the reference.
  const std::string alphabet = "abcd.-_019";
  auto word = [&](int maxLen) {
    std::string w(std::uniform_int_distribution<int>(1, maxLen)(rng), ' ');
    for (char& c : w) c = alphabet[rng() % alphabet.size()];
    return w;
  };
  for (int round = 0; round < 200; ++round) {
    ACAutomaton ac;
    std::vector<std::string> keys;
    for (int k = 0; k < 8; ++k) keys.push_back(word(4));
    for (const auto& k : keys) ac.Add(k);
    ac.Build();
    for (int t = 0; t < 100; ++t) {
      const std::string text = word(20);
      bool expected = false;
      for (const auto& k : keys) expected = expected || text.find(k) != std::string::npos;
      ASSERT_EQ(ac.Match(text), expected) << text;
    }
  }
}

TEST(StrMatcher, HashGroup) {
  MphMatcherGroup g;
  ASSERT_EQ(*g.AddPattern("Example.com", Type::Domain), 1u);
  ASSERT_TRUE(g.AddPattern("full.test", Type::Full));
  ASSERT_TRUE(g.AddPattern("oo", Type::Substr));
  ASSERT_TRUE(g.AddPattern("^re[0-9]+\\.test$", Type::Regex));
  EXPECT_FALSE(g.AddPattern("(", Type::Regex));
  g.Build();
  for (auto yes : {"example.com", "a.example.com", "full.test", "google.test", "re42.test"}) {
    EXPECT_EQ(g.Match(yes), std::vector<uint32_t>{1}) << yes;
  }
  for (auto no : {"badexample.com", "a.full.test", "re.test", "example.co"}) {
    EXPECT_TRUE(g.Match(no).empty()) << no;
  }

  // Table sizes: n/4 buckets (1 up to n = 7) and a slot table above n.
  MphMatcherGroup eight;
  for (auto d : {"a.test", "b.test", "c.test", "d.test"}) eight.AddPattern(d, Type::Domain);
  eight.Build();
  EXPECT_EQ(eight.Level0Size(), 4u);
  EXPECT_EQ(eight.Level1Size(), 16u);
  MphMatcherGroup three;
  three.AddPattern("a.test", Type::Domain);
  three.AddPattern("b.test", Type::Full);
  three.Build();
  EXPECT_EQ(three.Level0Size(), 1u);
  EXPECT_EQ(three.Level1Size(), 4u);

  // No full or domain pattern: a placeholder key keeps the tables usable.
  MphMatcherGroup keywords;
  keywords.AddPattern("zz", Type::Substr);
  keywords.Build();
  EXPECT_TRUE(keywords.Match("example.com").empty());
  EXPECT_FALSE(keywords.Lookup(RollingHash("example.com"), "example.com"));
}

TEST(StrMatcher, HashGroupPlacesEveryKey) {
  std::mt19937 rng(11);
  MphMatcherGroup g;
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    names.push_back("n" + std::to_string(rng()) + ".test");
    g.AddPattern(names.back(), Type::Full);
  }
  g.Build();
  for (const auto& n : names) ASSERT_TRUE(g.Lookup(RollingHash(n), n)) << n;
  EXPECT_FALSE(g.Lookup(RollingHash("absent.test"), "absent.test"));
}

}  // namespace
}  // namespace tessik::strmatcher
