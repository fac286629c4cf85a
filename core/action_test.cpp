#include "core/action.h"

#include <gtest/gtest.h>

#include <string>

namespace tessik::core {
namespace {

TEST(ActionRecords, UpdateTimesKeepUpToNineFractionalDigitsWithoutTrailingZeros) {
  struct Case {
    int64_t nanos;
    int32_t offset;
    std::string want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1'700'000'000'000'000'000, 0, "2023-11-14T22:13:20Z"},
      {1'700'000'000'123'456'789, 0, "2023-11-14T22:13:20.123456789Z"},
      {1'700'000'000'120'000'000, 0, "2023-11-14T22:13:20.12Z"},
      {1'700'000'000'000'000'001, 0, "2023-11-14T22:13:20.000000001Z"},
      {1'700'000'000'500'000'000, 8 * 3600, "2023-11-15T06:13:20.5+08:00"},
      {1'700'000'000'000'000'000, -(3 * 3600 + 30 * 60), "2023-11-14T18:43:20-03:30"},
      // Before the epoch the fraction still counts forward from the whole second.
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RFC3339Nano(c.nanos, c.offset), c.want) << c.nanos << " " << c.offset;
  }
}

TEST(ActionRecords, LinesThatAreNoActionEndTheChannel) {
  struct Case {
    std::string line;
    bool action;
  } cases[] = {
      {R"({"id":"a","method":"getIsInit","data":false})", true},
      {"  {\"id\":\"a\",\"method\":\"x\"}\r", true},  // white space around the object
      {R"({})", true},                                // absent keys are empty
      {R"({"id":null,"method":"x"})", true},
      {"", false},
      {"[1]", false},
      {"\"text\"", false},
      {R"({"id":1,"method":"x"})", false},
      {R"({"id":"a","method":["x"]})", false},
      {R"({"id":"a")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeAction(c.line).has_value(), c.action) << c.line;
  }
  auto action = DecodeAction(R"({"id":"7","method":"m","data":{"k":[1,2]}})");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->Id, "7");
  EXPECT_EQ(action->Method, "m");
  EXPECT_EQ(action->Data["k"][1], 2);
}

TEST(ActionRecords, WideAndDeepLinesDecodeInOrder) {
  // 100,000 keys in the data, in their order, a repeated key keeping its place and taking the
  // later value; the reader's own tree insert searched every key before.
  std::string line = R"({"id":"w","method":"getIsInit","data":{)";
  for (int i = 0; i < 100000; ++i) line += fmt::format(R"({}"k{}":{})", i ? "," : "", i, i);
  line += R"(,"k3":"again"}})";
  auto wide = DecodeAction(line);
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->Data.size(), 100000u);
  EXPECT_EQ(std::next(wide->Data.begin(), 3).key(), "k3");
  EXPECT_EQ(wide->Data["k3"], "again");
  EXPECT_EQ(wide->Data.back(), 99999);
  // Nesting far deeper than any argument reads and is freed without recursion.
  auto deep = DecodeAction(R"({"id":"d","method":"getIsInit","data":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->Id, "d");
  // Argument objects: the first value is read, what follows it is not.
  auto init = DecodeInitParams(R"( {"home-dir":"/h","version":3} trailing)");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Version, 3);
  EXPECT_FALSE(DecodeInitParams(R"({"home-dir":"/h")"));
}

// The app's polls are read without a document; whatever the line, the action must be the one
// the full JSON reading gives (or none where it gives none).
TEST(ActionRecords, FlatLinesReadAsTheFullParserReadsThem) {
  const std::string lines[] = {
      R"({"id":"a","method":"getIsInit","data":""})",
      R"({"id":"a","method":"getIsInit","data":false,"code":0})",
      " \t{ \"method\" : \"getTraffic\" , \"id\" : \"9\" , \"data\" : true }\r\n",
      R"({"id":"a","method":"getIsInit","data":null,"code":-1.5e+3,"x":"y"})",
      R"({"id":null,"method":"m"})",
      R"({"id":"a","method":"m","data":"a\"b"})",  // escapes: the full path
      R"({"id":"a","method":"m","data":"\u00e9"})",
      "{\"id\":\"a\",\"method\":\"m\",\"data\":\"\xc3\xa9\"}",  // UTF-8
      "{\"id\":\"a\",\"method\":\"m\",\"data\":\"\xff\"}",      // not UTF-8
      "{\"id\":\"a\",\"method\":\"m\",\"data\":\"\t\"}",        // a raw control byte
      R"({"id":"a","method":"m","data":7})",
      R"({"id":"a","method":"m","data":-0})",
      R"({"id":"a","method":"m","code":01})",
      R"({"id":"a","method":"m","code":1.})",
      R"({"id":"a","method":"m","code":-})",
      R"({"id":"a","method":"m","data":[1]})",
      R"({"id":"a","id":"b","method":"m"})",  // a repeated key
      R"({"id":"a","method":"m","data":"x","data":true})",
      R"({"id":"a","method":"m",})",
      R"({"id":"a","method":"m"} x)",
      R"({"id":"a","method":"m"}})",
      R"({"id":"a" "method":"m"})",
      R"({"id":"a","method":"m","data":tru})",
      R"({"id":"a","method":"m","data":truex})",
      R"({"id":1,"method":"m"})",
      R"({"id":"a","method":false})",
      R"({"id":"a","method":"m)",
      R"({"id":"a","method":"m","data":"x"})"
      "\x0b",
      R"({})",
      "",
  };
  for (const auto& line : lines) {
    auto want = utils::Value::parse(line, nullptr, false);
    bool valid = !want.is_discarded() && want.is_object();
    for (const char* key : {"id", "method"}) {
      if (valid && want.contains(key) && !want[key].is_null() && !want[key].is_string()) {
        valid = false;
      }
    }
    auto got = DecodeAction(line);
    ASSERT_EQ(got.has_value(), valid) << line;
    if (!valid) continue;
    auto text = [&want](const char* key) {
      return want.contains(key) && want[key].is_string() ? want[key].get<std::string>() : "";
    };
    EXPECT_EQ(got->Id, text("id")) << line;
    EXPECT_EQ(got->Method, text("method")) << line;
    EXPECT_EQ(got->Data, want.contains("data") ? want["data"] : utils::Value()) << line;
    EXPECT_EQ(got->Data.type(), (want.contains("data") ? want["data"] : utils::Value()).type())
        << line;
  }
}

TEST(ActionRecords, ResultsEscapeMarkupAndKeepTheirKeyOrder) {
  ActionResult result{"<id>", "a&b", R"("x\u003cy")", -1};
  EXPECT_EQ(result.Json(),
            R"({"id":"\u003cid\u003e","method":"a\u0026b","data":"x\u003cy","code":-1})");
  EXPECT_EQ(Json(Delay{"http://h/?a=1&b=2", "P", -1}),
            R"({"url":"http://h/?a=1\u0026b=2","name":"P","value":-1})");
  EXPECT_EQ(TrafficJson(1, 2), R"({"down":2,"up":1})");
}

TEST(ActionRecords, UpdateParamsTakeOnlyPresentKeysAndRejectWrongValues) {
  auto full = DecodeUpdateParams(
      R"({"mixed-port":7891,"mode":"global","log-level":"debug","allow-lan":true,)"
      R"("tun":{"enable":true,"stack":"mixed"}})");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->MixedPort, 7891);
  EXPECT_EQ(full->Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(full->LogLevel, log::LogLevel::DEBUG);
  EXPECT_EQ(full->AllowLan, true);
  ASSERT_TRUE(full->Tun);
  EXPECT_TRUE(full->Tun->Enable);
  EXPECT_FALSE(full->Tun->Device);
  EXPECT_FALSE(full->IPv6);

  auto none = DecodeUpdateParams("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Mode || none->MixedPort || none->Tun || none->AllowLan);

  struct Case {
    std::string text;
    std::string error;
  } bad[] = {
      {R"({"mode":"none"})", "invalid mode"},
      {R"({"log-level":"loud"})", "invalid log-level"},
      {R"({"mixed-port":"1"})", "json: cannot unmarshal string into field mixed-port"},
      {R"({"mixed-port":1.5})", "json: cannot unmarshal number into field mixed-port"},
      {R"({"allow-lan":1})", "json: cannot unmarshal number into field allow-lan"},
      {"5", ""},  // not an object: its own decoding failure
  };
  for (const auto& c : bad) {
    auto decoded = DecodeUpdateParams(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_NE(decoded.error().Text().find(c.error), std::string::npos)
        << c.text << ": " << decoded.error().Text();
  }
}

}  // namespace
}  // namespace tessik::core
