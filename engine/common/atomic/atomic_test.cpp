#include "common/atomic/atomic.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/atomic/typed_value.h"

namespace tessik::atomic {
namespace {

TEST(AtomicBool, TextAndCodecs) {
  Bool flag;
  EXPECT_FALSE(flag.Load());
  EXPECT_EQ(flag.String(), "false");
  EXPECT_TRUE(flag.CompareAndSwap(false, true));
  EXPECT_FALSE(flag.CompareAndSwap(false, true));
  EXPECT_EQ(flag.MarshalJSON(), "true");

  // A JSON number is not a boolean; the cell keeps its value.
  auto bad = flag.UnmarshalJSON("1");
  EXPECT_FALSE(bad.has_value());
  EXPECT_TRUE(flag.Load());
  EXPECT_FALSE(flag.UnmarshalJSON("tru").has_value());
  EXPECT_TRUE(flag.UnmarshalJSON(" false ").has_value());
  EXPECT_FALSE(flag.Load());

  EXPECT_TRUE(flag.UnmarshalYAML(YAML::Load("true")).has_value());
  EXPECT_TRUE(flag.Load());
  EXPECT_FALSE(flag.UnmarshalYAML(YAML::Load("maybe")).has_value());
  EXPECT_FALSE(flag.UnmarshalYAML(YAML::Load("[true]")).has_value());
  EXPECT_TRUE(flag.Load());
  EXPECT_EQ(flag.MarshalYAML().as<bool>(), true);
  EXPECT_TRUE(NewBool(true).Swap(false));
}

TEST(AtomicInt64, TextAndCodecs) {
  Int64 counter = NewInt64(-5);
  EXPECT_EQ(counter.String(), "-5");
  EXPECT_EQ(counter.MarshalJSON(), "-5");
  EXPECT_EQ(counter.Add(10), 5);
  for (const char* bad : {"1.5", "\"7\"", "true", "18446744073709551615", ""}) {
    EXPECT_FALSE(counter.UnmarshalJSON(bad).has_value()) << bad;
    EXPECT_EQ(counter.Load(), 5) << bad;
  }
  EXPECT_TRUE(counter.UnmarshalJSON("9223372036854775807").has_value());
  EXPECT_EQ(counter.Load(), INT64_MAX);
  EXPECT_TRUE(counter.UnmarshalYAML(YAML::Load("-42")).has_value());
  EXPECT_EQ(counter.Load(), -42);
  EXPECT_FALSE(counter.UnmarshalYAML(YAML::Load("forty")).has_value());
  EXPECT_EQ(counter.Load(), -42);
  EXPECT_EQ(counter.MarshalYAML().as<int64_t>(), -42);
}

TEST(AtomicInt32, Operations) {
  Int32 value(3);
  EXPECT_EQ(value.Add(-4), -1);
  EXPECT_EQ(value.Swap(7), -1);
  EXPECT_TRUE(value.CompareAndSwap(7, 8));
  EXPECT_EQ(value.Load(), 8);

  enum class Mode : int32_t { Rule, Global, Direct };
  Int32Enum<Mode> mode;
  EXPECT_EQ(mode.Load(), Mode::Rule);
  mode.Store(Mode::Direct);
  EXPECT_EQ(mode.Load(), Mode::Direct);
  EXPECT_EQ(NewInt32Enum(Mode::Global).Load(), Mode::Global);
}

TEST(TypedValue, ZeroCellAndStoredZero) {
  TypedValue<std::string> name;
  EXPECT_EQ(name.Load(), "");
  EXPECT_EQ(name.LoadOk(), std::make_pair(std::string(), false));
  name.Store("");
  EXPECT_EQ(name.LoadOk(), std::make_pair(std::string(), true));
  name.Store("eth0");
  EXPECT_EQ(name.Load(), "eth0");
}

TEST(TypedValue, CompareAndSwap) {
  TypedValue<std::string> never;
  EXPECT_FALSE(never.CompareAndSwap("x", "y"));
  EXPECT_FALSE(never.LoadOk().second);
  EXPECT_TRUE(never.CompareAndSwap("", "y"));
  EXPECT_EQ(never.Load(), "y");
  EXPECT_FALSE(never.CompareAndSwap("", "z"));
  EXPECT_TRUE(never.CompareAndSwap("y", "z"));

  // Pointer cells compare by identity, as interface values holding pointers do.
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(1);
  TypedValue<std::shared_ptr<int>> finder;
  EXPECT_TRUE(finder.CompareAndSwap(nullptr, a));
  EXPECT_FALSE(finder.CompareAndSwap(b, nullptr));
  EXPECT_TRUE(finder.CompareAndSwap(a, b));
  EXPECT_EQ(finder.Load(), b);
}

TEST(TypedValue, ConcurrentCompareAndSwapCountsEveryIncrement) {
  TypedValue<int> value(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        for (;;) {
          int current = value.Load();
          if (value.CompareAndSwap(current, current + 1)) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(value.Load(), 2000);
}

TEST(TypedValue, Codecs) {
  TypedValue<std::vector<int>> list;
  EXPECT_EQ(list.MarshalJSON(), "[]");
  EXPECT_TRUE(list.UnmarshalJSON("[1,2]").has_value());
  EXPECT_EQ(list.Load(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(list.UnmarshalJSON("{\"a\":1}").has_value());
  EXPECT_FALSE(list.UnmarshalJSON("[1,").has_value());
  EXPECT_EQ(list.Load(), (std::vector<int>{1, 2}));
  EXPECT_EQ(list.MarshalJSON(), "[1,2]");

  TypedValue<std::string> text;
  EXPECT_EQ(text.MarshalJSON(), "\"\"");
  EXPECT_TRUE(text.UnmarshalYAML(YAML::Load("eth1")).has_value());
  EXPECT_EQ(text.Load(), "eth1");
  EXPECT_FALSE(text.UnmarshalYAML(YAML::Load("[a]")).has_value());
  EXPECT_EQ(text.MarshalYAML().as<std::string>(), "eth1");

  TypedValue<std::shared_ptr<int>> none;
  EXPECT_EQ(none.MarshalJSON(), "null");
}

}  // namespace
}  // namespace tessik::atomic
