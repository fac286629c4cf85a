#include "component/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace tessik::wildcard {
namespace {

TEST(WildcardTest, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"?", "", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"**", "anything", true},
      {"abc", "ABC", false},  // case-sensitive
      {"c:\\dir\\*", "c:\\dir\\app.exe", true},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace tessik::wildcard
