#include "rules/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "rules/common/inbound.h"
#include "rules/parser.h"
#include "testing/run_task.h"

namespace tessik::rules::wrapper {
namespace {

bool MatchNet(constant::Rule& rule, constant::NetWork net) {
  constant::Metadata m;
  m.NetWork = net;
  constant::RuleMatchHelper helper;
  return testing::RunTask(rule.Match(m, helper)).matched;
}

TEST(RuleWrapperTest, CountsAndSwitch) {
  auto inner = *ParseRule("NETWORK", "udp", "P", {}, nullptr);
  RuleWrapper w(inner);
  EXPECT_EQ(w.HitAt(), std::chrono::system_clock::time_point{});  // the Unix epoch
  EXPECT_EQ(w.MissAt(), std::chrono::system_clock::time_point{});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(MatchNet(w, constant::NetWork::UDP));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(MatchNet(w, constant::NetWork::TCP));
  EXPECT_EQ(w.HitCount(), 3u);
  EXPECT_EQ(w.MissCount(), 2u);
  EXPECT_GT(w.HitAt(), std::chrono::system_clock::time_point{});

  w.SetDisabled(true);
  EXPECT_TRUE(w.IsDisabled());
  EXPECT_FALSE(MatchNet(w, constant::NetWork::UDP));
  EXPECT_FALSE(MatchNet(w, constant::NetWork::TCP));
  EXPECT_EQ(w.HitCount(), 3u);
  EXPECT_EQ(w.MissCount(), 2u);
  w.SetDisabled(false);
  EXPECT_TRUE(MatchNet(w, constant::NetWork::UDP));
  EXPECT_EQ(w.HitCount(), 4u);

  EXPECT_EQ(w.Unwrap(), inner);
  EXPECT_EQ(w.Payload(), "udp");
  EXPECT_EQ(w.RuleType(), constant::RuleType::Network);
  EXPECT_EQ(w.Adapter(), "P");
}

class AtomicTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(AtomicTimeTest, TextForms) {
  struct Case {
    const char* zone;
    int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {"UTC0", 1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
      {"CET-1", 1'500'000'000, "1970-01-01T01:00:01.5+01:00"},
      {"EST5", 1'700'000'000'123'456'789, "2023-11-14T17:13:20.123456789-05:00"},
      {"UTC0", -1, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    Zone(c.zone);
    atomicTime t;
    t.StoreNanos(c.nanos);
    EXPECT_EQ(t.MarshalText(), c.text) << c.zone;
    atomicTime back;
    ASSERT_TRUE(back.UnmarshalText(c.text).has_value()) << c.text;
    EXPECT_EQ(back.LoadNanos(), c.nanos) << c.text;
  }
}

TEST_F(AtomicTimeTest, StrictParsing) {
  atomicTime t;
  t.StoreNanos(42);
  for (const char* bad : {"", "1970-01-01", "1970-01-01T00:00:00", "1970-01-01 00:00:00Z",
                          "1970-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "1970-01-01T00:00:00.Z",
                          "1970-01-01T00:00:00+0100", "1970-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(t.UnmarshalText(bad).has_value()) << bad;
  }
  EXPECT_EQ(t.LoadNanos(), 42);
  ASSERT_TRUE(t.UnmarshalText("2024-02-29T12:00:00.25+02:00").has_value());
}

}  // namespace
}  // namespace tessik::rules::wrapper
