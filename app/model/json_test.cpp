// The app's JSON reader builds the document the library's own reader builds, or declines where
// it declines.
#include "model/json.h"

#include <gtest/gtest.h>

#include <functional>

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
       // Around the edges of what the app reads without the library: whole numbers of 18 and
       // 19 digits, escapes, UTF-8 of each length, white space, a BOM, deep nesting.
       std::string("[999999999999999999,-999999999999999999,1000000000000000000,0,-1]"),
       std::string(R"(["\"\\\/\b\f\n\r\t", "a\u0041b\u0000\u00E9\u07ff\u0800\uFFFF")"
                   R"(\uD800\uDC00\udbff\udfff"])"),
       std::string("\"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xef\xbf\xbf"
                   "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""),
       std::string(" \t\r\n{ \"a\" :\t[ 1 , { } , [ ] ] ,\"b\":\"\"}\n"),
       std::string("\xef\xbb\xbf[1]"), std::string(200, '[') + std::string(200, ']'),
       std::string("[1.0,2e1,-0.5]"),
       // Declined: broken, trailing, invalid UTF-8, a lone surrogate, out of range, empty.
       std::string("[1,2"), std::string(R"({"a":1} x)"), std::string("\"\xff\""),
       std::string(R"("\ud800")"), std::string("1e400"), std::string(""), std::string("{\"a\":1,}"),
       std::string("nul"), std::string("01"), std::string("-"), std::string("[1,]"),
       std::string("truex"), std::string("1 2"), std::string("\"a\x01\""), std::string(R"("\x")"),
       std::string("\"\xc0\x80\""), std::string("\"\xe0\x80\x80\""),
       std::string("\"\xed\xa0\x80\""), std::string("\"\xf4\x90\x80\x80\""),
       std::string("\"\xe2\x82\""), std::string("\"\xe2\x82"), std::string("{\"a\" 1}"),
       std::string("{\"a\":1"), std::string("[\xc3\xa9]"), std::string(R"("\udc00")"),
       std::string(R"("\ud800\u0041")"), std::string(R"("\ud800x")"), std::string(R"("\u12")"),
       std::string(R"("\u12g4")")}) {
    SCOPED_TRACE(text);
    const Json expected = Json::parse(text, nullptr, false);
    const auto read = parseJson(text);
    ASSERT_EQ(read.has_value(), !expected.is_discarded());
    if (!read) continue;
    EXPECT_EQ(dumpJson(*read), dumpJson(expected));
    // Every value of the same kind too (a whole number read signed or unsigned, say).
    std::function<void(const Json&, const Json&)> sameKinds = [&](const Json& a, const Json& b) {
      ASSERT_EQ(a.type(), b.type()) << dumpJson(a);
      if (!a.is_structured()) return;
      ASSERT_EQ(a.size(), b.size());
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) sameKinds(*i, *j);
    };
    sameKinds(*read, expected);
  }
}

}  // namespace
}  // namespace tessik::app
