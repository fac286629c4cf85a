#include "component/trie/domain.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessik::trie {
namespace {

// The value of the pattern a name resolves to, or "-" when nothing matches.
std::string Find(const DomainTrie<std::string>& tr, std::string_view name) {
  const auto* node = tr.Search(name);
  return node ? node->Data() : "-";
}

TEST(DomainTrieTest, InsertValidation) {
  struct Case {
    const char* pattern;
    bool ok;
  };
  const Case cases[] = {
      {"example.com", true},
      {"Example.COM", true},
      {"*.example.com", true},
      {".example.com", true},
      {"+.example.com", true},
      {"a.*.example.com", true},
      {"localhost", true},
      {"example.com.", false},
      {" example.com", false},
      {"example.com\t", false},
      {"a..com", false},
      {"", false},
      {".", false},
      {"a.", false},
      {"\u3000example.com", false},
  };
  for (const auto& c : cases) {
    DomainTrie<std::string> tr;
    auto st = tr.Insert(c.pattern, "v");
    EXPECT_EQ(st.has_value(), c.ok) << c.pattern;
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "invalid domain") << c.pattern;
      EXPECT_TRUE(tr.IsEmpty()) << c.pattern;
    }
  }
  EXPECT_EQ(ValidAndSplitDomain("Example.COM"), (std::vector<std::string>{"example", "com"}));
  EXPECT_EQ(ValidAndSplitDomain(".a.b"), (std::vector<std::string>{"", "a", "b"}));
}

TEST(DomainTrieTest, SearchPrecedence) {
  DomainTrie<std::string> tr;
  for (const char* p : {"a.example.com", "*.example.com", ".example.com", "+.plus.org", "*.b.test",
                        "a.*.test", "exact.net", "*.*.multi.io", "Upper.CASE"}) {
    ASSERT_TRUE(tr.Insert(p, p).has_value()) << p;
  }
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"a.example.com", "a.example.com"},
      {"b.example.com", "*.example.com"},
      {"x.y.example.com", ".example.com"},
      {"example.com", "-"},
      {"A.EXAMPLE.com", "a.example.com"},  // names are lower-cased
      {"plus.org", "+.plus.org"},
      {"a.plus.org", "+.plus.org"},
      {"a.b.plus.org", "+.plus.org"},
      {"a.b.test", "*.b.test"},  // exact "b" first, then its "*"
      {"a.c.test", "a.*.test"},
      {"b.test", "-"},
      {"exact.net", "exact.net"},
      {"x.exact.net", "-"},
      {"p.q.multi.io", "*.*.multi.io"},
      {"q.multi.io", "-"},
      {"upper.case", "Upper.CASE"},
      {".example.com", "-"},  // a pattern is no name
      {"example.com.", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(tr, c.name), c.want) << c.name;
}

TEST(DomainTrieTest, SingleLabelWildcardDoesNotSpanLabels) {
  DomainTrie<std::string> tr;
  ASSERT_TRUE(tr.Insert("*.example.com", "w").has_value());
  EXPECT_EQ(Find(tr, "a.example.com"), "w");
  EXPECT_EQ(Find(tr, "a.b.example.com"), "-");
  EXPECT_EQ(Find(tr, "example.com"), "-");
}

TEST(DomainTrieTest, ReinsertReplacesValue) {
  DomainTrie<int> tr;
  ASSERT_TRUE(tr.Insert("a.com", 1).has_value());
  ASSERT_TRUE(tr.Insert("A.com", 2).has_value());
  ASSERT_NE(tr.Search("a.com"), nullptr);
  EXPECT_EQ(tr.Search("a.com")->Data(), 2);
}

TEST(DomainTrieTest, MapsAppearOnlyWithSecondChildAndOptimizeCollapses) {
  DomainTrie<int> tr;
  ASSERT_TRUE(tr.Insert("a.example.com", 1).has_value());
  EXPECT_FALSE(tr.Root().HasChildMap());
  ASSERT_TRUE(tr.Insert("b.example.org", 2).has_value());
  EXPECT_TRUE(tr.Root().HasChildMap());  // "com" and "org"

  // After Optimize a map remains only where a node has two or more children.
  ASSERT_TRUE(tr.Insert("c.example.org", 3).has_value());
  tr.Optimize();
  std::function<void(const Node<int>&)> check = [&](const Node<int>& n) {
    size_t children = 0;
    n.ForEachChild([&](std::string_view, const Node<int>& c) {
      ++children;
      check(c);
      return true;
    });
    EXPECT_EQ(n.HasChildMap(), children >= 2);
  };
  check(tr.Root());
  EXPECT_EQ(tr.Search("c.example.org")->Data(), 3);
  EXPECT_EQ(tr.Search("a.example.com")->Data(), 1);
}

TEST(DomainTrieTest, ForeachReportsPatterns) {
  DomainTrie<int> tr;
  for (const char* p : {"+.example.com", "*.a.net", "b.net", "localhost"}) {
    ASSERT_TRUE(tr.Insert(p, 0).has_value());
  }
  std::set<std::string> seen;
  tr.Foreach([&](const std::string& p) {
    seen.insert(p);
    return true;
  });
  EXPECT_EQ(seen, (std::set<std::string>{"example.com", "+.example.com", "*.a.net", "b.net",
                                         "localhost"}));
  int calls = 0;
  tr.Foreach([&](const std::string&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);  // false ends the whole walk
}

TEST(DomainTrieTest, IsEmpty) {
  DomainTrie<int> tr;
  EXPECT_TRUE(tr.IsEmpty());
  ASSERT_TRUE(tr.Insert("a.b", 1).has_value());
  EXPECT_FALSE(tr.IsEmpty());
}

}  // namespace
}  // namespace tessik::trie
