#include "service/hub/start_params.h"

#include <gtest/gtest.h>

namespace tessik::helper::hub {
namespace {

TEST(StartParams, ReadsTheObjectAndTheArrayForm) {
  struct Case {
    std::string body;
    std::string path;
    std::string arg;
    std::optional<std::string> homeDir;
  };
  const std::vector<Case> cases = {
      {R"({"path":"/p","arg":"7890","home_dir":"/h"})", "/p", "7890", "/h"},
      {R"( {"arg":"1","path":"/p"} )", "/p", "1", std::nullopt},
      {R"({"path":"/p","arg":"1","home_dir":null})", "/p", "1", std::nullopt},
      {R"({"path":"/p","x":{"a":[1,2.5e3,true,null,"s"]},"arg":"1","Path":7})", "/p", "1",
       std::nullopt},
      {R"(["/p","1",null])", "/p", "1", std::nullopt},
      {"[\"/p\" ,\n\"1\", \"/h\"]\r\n", "/p", "1", "/h"},
      {R"({"path":"\u00e9\ud83d\ude00\n\/","arg":""})", "\xc3\xa9\xf0\x9f\x98\x80\n/", "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto params = parseStartParams(c.body);
    ASSERT_TRUE(params) << c.body << ": " << params.error();
    EXPECT_EQ(params->path, c.path) << c.body;
    EXPECT_EQ(params->arg, c.arg) << c.body;
    EXPECT_EQ(params->homeDir, c.homeDir) << c.body;
  }
}

TEST(StartParams, NamesTheProblemAndWhereItIs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"path":"p","arg":7890})",
       "invalid type: integer `7890`, expected a string at line 1 column 22"},
      {R"({"path":"p","arg":-1.5})",
       "invalid type: floating point `-1.5`, expected a string at line 1 column 22"},
      {R"({"path":null,"arg":"1"})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"path":"p","arg":{}})", "invalid type: map, expected a string at line 1 column 20"},
      {R"({"path":"p","arg":"1","home_dir":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 37"},
      {R"({"arg":"1"})", "missing field `path` at line 1 column 11"},
      {R"({"path":"p"})", "missing field `arg` at line 1 column 12"},
      {R"({"path":"p","path":"q"})", "duplicate field `path` at line 1 column 18"},
      {R"(["p"])",
       "invalid length 1, expected struct StartParams with 3 elements at line 1 column 5"},
      {R"(["p","1",null,4])",
       "invalid length 4, expected struct StartParams with 3 elements at line 1 column 16"},
      {"7", "invalid type: integer `7`, expected struct StartParams at line 1 column 1"},
      {"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
      {R"({"path":"p","arg":"1"}x)", "trailing characters at line 1 column 23"},
      {R"({"path":"p",})", "trailing comma at line 1 column 13"},
      {R"({"path" "p"})", "expected `:` at line 1 column 9"},
      {R"({path:"p"})", "key must be a string at line 1 column 2"},
      {R"({"path":"p)", "EOF while parsing a string at line 1 column 10"},
      {"{\"path\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string "
       "at line 1 column 11"},
      {R"({"path":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"path":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"path\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
  };
  for (const auto& [body, text] : cases) {
    auto params = parseStartParams(body);
    ASSERT_FALSE(params) << body;
    EXPECT_TRUE(params.error().starts_with(text) || params.error() == text)
        << body << "\n  got:  " << params.error() << "\n  want: " << text;
  }
  // Deep nesting is refused, not recursed into without end.
  std::string deep = R"({"x":)" + std::string(100000, '[');
  auto params = parseStartParams(deep);
  ASSERT_FALSE(params);
  EXPECT_TRUE(params.error().starts_with("recursion limit exceeded")) << params.error();
}

}  // namespace
}  // namespace tessik::helper::hub
