// The fast column readers take what the general reader takes, or decline.
#include "model/flat_json.h"

#include <gtest/gtest.h>

#include "model/record.h"

namespace tessik::app {
namespace {

TEST(FlatJson, AgreesWithTheGeneralReaderOrDeclines) {
  using Map = OrderedMap<std::string, std::string>;
  for (const char* text :
       {R"({})", R"( { "a" : "1" , "b":"2" } )", R"({"q\"uote":"back\\slash\/\n\t\u0041"})",
        R"({"emoji":"\ud83d\ude00"})", R"({"dup":"first","dup":"second"})", R"({"a":1})",
        R"({"a":"1",})", R"({"a":"1"} x)", R"({"a":"\ud800"})", "{\"ü\":\"ö\"}", R"(["x"])"}) {
    SCOPED_TRACE(text);
    Map fast;
    const bool took = readFlatTextMap(text, fast);
    auto general = parseJson(text);
    std::optional<Map> expected;
    if (general && general->is_object()) {
      try {
        expected = readValue<Map>(*general);
      } catch (const ReadError&) {
      }
    }
    if (took) {
      ASSERT_TRUE(expected);
      EXPECT_EQ(valueText(fast), valueText(*expected));
    }
  }
  // What the app writes is taken.
  Map written;
  EXPECT_TRUE(readFlatTextMap(R"({"GLOBAL":"Auto","Pick":"HK 01"})", written));
  EXPECT_EQ(written.size(), 2u);
  OrderedSet<std::string> set;
  EXPECT_TRUE(readFlatTextList(R"(["a","b","a"])", set));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_FALSE(readFlatTextList(R"(["a",1])", set));
  OrderedMap<std::string, std::int64_t> numbers;
  EXPECT_TRUE(readFlatIntMap(R"({"upload":-1,"total":107374182400})", numbers));
  EXPECT_EQ(*numbers.find("total"), 107374182400);
  EXPECT_FALSE(readFlatIntMap(R"({"upload":1.5})", numbers));
  EXPECT_FALSE(readFlatIntMap(R"({"upload":99999999999999999999})", numbers));
}

}  // namespace
}  // namespace tessik::app
