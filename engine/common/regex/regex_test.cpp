#include "common/regex/regex.h"

#include <gtest/gtest.h>

#include <optional>

namespace tessik::regex {
namespace {

TEST(RegexTest, SearchAndOptions) {
  struct Case {
    const char* pattern;
    Options options;
    const char* subject;
    bool match;
  };
  const Case cases[] = {
      {"^(a|b)\\.com$", {}, "a.com", true},
      {"^(a|b)\\.com$", {}, "c.com", false},
      {"oo", {}, "google.com", true},  // somewhere in the subject
      {"^CHROME", {.caseless = true}, "chrome.exe", true},
      {"^CHROME", {}, "chrome.exe", false},
      {"Ä.exe", {.caseless = true, .literal = true, .whole = true}, "ä.EXE", true},
      {"a.exe", {.literal = true, .whole = true}, "abexe", false},
      {"a.exe", {.literal = true, .whole = true}, "a.exe2", false},
      {"x", {}, "\xff\xfex\xc0", true},  // invalid UTF-8 in the subject is searched
      {"^$", {}, "", true},
  };
  for (const auto& c : cases) {
    auto re = Regex::Compile(c.pattern, c.options);
    ASSERT_TRUE(re.has_value()) << c.pattern;
    EXPECT_EQ((*re)->Search(c.subject), c.match) << c.pattern << " ~ " << c.subject;
  }
}

TEST(RegexTest, ReplaceAllWithGroupReferences) {
  const std::string longer = "0123456789abcdef0123456789";
  struct Case {
    std::string pattern, subject, replacement;
    std::optional<std::string> want;  // none: the replacement fails
  };
  const Case cases[] = {
      {"(\\w+)-(\\d+)", "hk-01 us-02", "$2-${1}", "01-hk 02-us"},
      {"(?<region>[a-z]+)", "hk1", "[${region}]", "[hk]1"},
      {"\\d", "a1b22", "", "ab"},
      {"x", "none here", "y", "none here"},
      {"a", "aaa", "$$", "$$$"},
      // A result longer than the first guess of its size.
      {"a", "aaaa", longer, longer + longer + longer + longer},
      {"(a)", "a", "$2", std::nullopt},  // no such group
  };
  for (const auto& c : cases) {
    auto re = Regex::Compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << c.pattern;
    auto out = (*re)->ReplaceAll(c.subject, c.replacement);
    if (!c.want) {
      EXPECT_FALSE(out) << c.pattern;
      continue;
    }
    ASSERT_TRUE(out) << c.pattern << ": " << out.error().Text();
    EXPECT_EQ(*out, *c.want) << c.pattern;
  }
}

TEST(RegexTest, CompileErrorNamesTheFault) {
  auto re = Regex::Compile("(a");
  ASSERT_FALSE(re.has_value());
  EXPECT_NE(re.error().Text().find("missing closing parenthesis"), std::string::npos)
      << re.error().Text();
}

TEST(RegexTest, CatastrophicBacktrackingHitsTheLimit) {
  // Exponential for a backtracking engine; the limit turns it into a quick "no match".
  auto re = Regex::Compile("^(a+)+$");
  ASSERT_TRUE(re.has_value());
  const std::string subject = std::string(40, 'a') + "!";
  EXPECT_FALSE((*re)->Search(subject));
  auto nested = Regex::Compile("^((a|aa)+)+(b|c)$");
  ASSERT_TRUE(nested.has_value());
  EXPECT_FALSE((*nested)->Search(std::string(60, 'a')));
}

}  // namespace
}  // namespace tessik::regex
