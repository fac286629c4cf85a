// The app's JSON reader builds the document the library's own reader builds, or declines where
// it declines.
#include "model/json.h"

#include <gtest/gtest.h>

namespace tessik::app {
namespace {

TEST(JsonReader, ReadsWhatTheLibraryReadsAndDeclinesWhatItDeclines) {
  std::string many = "{";
  for (int i = 0; i < 60; ++i)
    many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  many += "}";
  for (
      const std::string& text :
      {std::string(
           R"({"id":"","data":{"type":"request","data":{"metadata":{"a":null,"b":[1,"x",{}]}}},"code":0})"),
       many,
       // A repeated key takes the later value in the first one's place.
       std::string(R"({"a":1,"b":[1,2,{"c":null}],"a":{"x":true},"b":false})"),
       std::string(
           R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])"),
       std::string("  [] "), std::string("\"text\""), std::string("-0"), std::string("1.5e3"),
       std::string("18446744073709551615"), std::string("-9223372036854775808"),
       std::string("18446744073709551616"), std::string(R"("\u00e9\ud83d\ude00\u2028")"),
       std::string("\"\xc3\xa9\""),
       // Declined: broken, trailing, invalid UTF-8, a lone surrogate, out of range, empty.
       std::string("[1,2"), std::string(R"({"a":1} x)"), std::string("\"\xff\""),
       std::string(R"("\ud800")"), std::string("1e400"), std::string(""), std::string("{\"a\":1,}"),
       std::string("nul")}) {
    SCOPED_TRACE(text);
    const Json expected = Json::parse(text, nullptr, false);
    const auto read = parseJson(text);
    ASSERT_EQ(read.has_value(), !expected.is_discarded());
    if (!read) continue;
    EXPECT_EQ(dumpJson(*read), dumpJson(expected));
    EXPECT_EQ(read->type(), expected.type());
  }
}

}  // namespace
}  // namespace tessik::app
