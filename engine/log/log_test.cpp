#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "common/observable/observable.h"
#include "log/protocol_logger.h"

namespace tessik::log {
namespace {

using ::testing::MatchesRegex;

int formatCount = 0;
struct Counted {};

}  // namespace
}  // namespace tessik::log

template <>
struct fmt::formatter<tessik::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const tessik::log::Counted&, fmt::format_context& ctx) const {
    ++tessik::log::formatCount;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace tessik::log {
namespace {

// Captures printed lines in a temporary file and restores the logger's state afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::tmpfile();
    ASSERT_NE(capture_, nullptr);
    previous_ = SetOutput(capture_);
    SetLevel(LogLevel::INFO);
  }
  void TearDown() override {
    for (auto& sub : subs_) UnSubscribe(sub);
    SetOutput(previous_);
    std::fclose(capture_);
    SetLevel(LogLevel::INFO);
  }
  Subscription Sub() {
    subs_.push_back(Subscribe());
    return subs_.back();
  }
  std::string Printed() {
    std::fflush(capture_);
    std::rewind(capture_);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), capture_)) > 0) out.append(buffer, n);
    return out;
  }

  std::FILE* capture_ = nullptr;
  std::FILE* previous_ = nullptr;
  std::vector<Subscription> subs_;
};

TEST_F(LogTest, BelowLevelIsNotPrintedButStillPublished) {
  auto sub = Sub();
  SetLevel(LogLevel::WARNING);
  Infoln("[DNS] hello {}", 42);
  EXPECT_EQ(Printed(), "");
  auto event = sub->TryPop();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->LogLevel, LogLevel::INFO);
  EXPECT_EQ(event->Payload, "[DNS] hello 42");
  EXPECT_EQ(event->Type(), "info");

  SetLevel(LogLevel::SILENT);
  Errorln("quiet");
  Debugln("quieter");
  EXPECT_EQ(Printed(), "");
  EXPECT_EQ(sub->TryPop()->Payload, "quiet");
  EXPECT_EQ(sub->TryPop()->LogLevel, LogLevel::DEBUG);
}

TEST_F(LogTest, PrintedLineForm) {
  Warnln("[Provider] pull {} failed: {}", "p1", "x=\"y\"");
  std::string line = Printed();
  EXPECT_THAT(line, MatchesRegex("time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                 "\\.[0-9]{9}(Z|[+-][0-9]{2}:[0-9]{2})\" level=warning "
                                 "msg=\"\\[Provider\\] pull p1 failed: x=\\\\\"y\\\\\"\"\n"));
  Debugln("not printed at info");
  Infoln("plain");
  EXPECT_THAT(Printed(), ::testing::EndsWith(" level=info msg=plain\n"));
}

TEST_F(LogTest, DebugFormattingIsSkippedWhenNobodyListens) {
  formatCount = 0;
  EXPECT_FALSE(Wanted(LogLevel::DEBUG));
  EXPECT_TRUE(Wanted(LogLevel::INFO));
  Debugln("{}", Counted{});
  EXPECT_EQ(formatCount, 0);
  EXPECT_EQ(Printed(), "");

  auto sub = Sub();
  EXPECT_TRUE(Wanted(LogLevel::DEBUG));
  Debugln("{}", Counted{});
  EXPECT_EQ(formatCount, 1);
  EXPECT_EQ(sub->TryPop()->Payload, "counted");
  UnSubscribe(sub);
  EXPECT_FALSE(Wanted(LogLevel::DEBUG));
  SetLevel(LogLevel::DEBUG);
  EXPECT_TRUE(Wanted(LogLevel::DEBUG));
}

TEST_F(LogTest, StalledSubscriberNeverBlocksLogging) {
  auto stalled = Sub();
  auto active = Sub();
  SetLevel(LogLevel::SILENT);
  // A logger that waited on the stalled queue would hang at the 201st call; run the calls on
  // their own thread and bound the wait.
  std::promise<void> done;
  auto finished = done.get_future();
  std::vector<std::string> seen;
  std::thread logger([&] {
    for (int i = 0; i < 1000; ++i) {
      Infoln("event {}", i);
      if (auto e = active->TryPop()) seen.push_back(e->Payload);
    }
    done.set_value();
  });
  bool inTime = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!inTime) {
    ADD_FAILURE() << "a log call blocked on a stalled subscriber";
    std::_Exit(1);
  }
  logger.join();
  ASSERT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen.front(), "event 0");
  EXPECT_EQ(seen.back(), "event 999");
  EXPECT_EQ(active->Dropped(), 0u);
  EXPECT_EQ(stalled->Size(), 200u);
  EXPECT_EQ(stalled->Dropped(), 800u);
  EXPECT_EQ(stalled->TryPop()->Payload, "event 0");
}

TEST_F(LogTest, NotifyHookWakesAnAsynchronousReader) {
  auto sub = Sub();
  std::atomic<int> wakeups{0};
  sub->SetNotify([&] { wakeups.fetch_add(1); });
  Errorln("a");
  Errorln("b");
  EXPECT_EQ(wakeups.load(), 2);
  EXPECT_EQ(sub->TryPop()->Payload, "a");
  UnSubscribe(sub);
  EXPECT_EQ(wakeups.load(), 3);
  UnSubscribe(sub);  // a second time does nothing
  EXPECT_EQ(wakeups.load(), 3);
  EXPECT_EQ(sub->TryPop()->Payload, "b");
  EXPECT_FALSE(sub->Pop());
}

TEST_F(LogTest, ProtocolLoggersMapLevelsAndJoinOperands) {
  auto sub = Sub();
  SetLevel(LogLevel::SILENT);
  ProtocolLogger().Info("a", 1, 2, "b", 3.5);
  auto e = sub->TryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->LogLevel, LogLevel::INFO);
  EXPECT_EQ(e->Payload, "a1 2b3.5");

  struct Case {
    const ContextLogger* logger;
    ContextLogger::Op op;
    LogLevel want;
  };
  using Op = ContextLogger::Op;
  const Case cases[] = {
      {&ProtocolLogger(), Op::Trace, LogLevel::DEBUG},
      {&ProtocolLogger(), Op::Debug, LogLevel::DEBUG},
      {&ProtocolLogger(), Op::Info, LogLevel::INFO},
      {&ProtocolLogger(), Op::Warn, LogLevel::WARNING},
      {&ProtocolLogger(), Op::Error, LogLevel::ERROR},
      {&QuietProtocolLogger(), Op::Trace, LogLevel::DEBUG},
      {&QuietProtocolLogger(), Op::Info, LogLevel::DEBUG},
      {&QuietProtocolLogger(), Op::Warn, LogLevel::WARNING},
      {&QuietProtocolLogger(), Op::Error, LogLevel::ERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(c.logger->LevelOf(c.op), c.want);

  int context = 0;
  QuietProtocolLogger().InfoContext(context, "100% {braces}");
  e = sub->TryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->LogLevel, LogLevel::DEBUG);
  EXPECT_EQ(e->Payload, "100% {braces}");
  ProtocolLogger().Warn(std::string("x"), std::string_view("y"), 'z');
  EXPECT_EQ(sub->TryPop()->Payload, "xyz");
}

TEST(LogLevelText, ParseAndWrite) {
  struct Case {
    std::string_view text;
    std::optional<LogLevel> want;
  };
  const Case cases[] = {
      {"debug", LogLevel::DEBUG}, {"INFO", LogLevel::INFO},     {"WaRnInG", LogLevel::WARNING},
      {"error", LogLevel::ERROR}, {"Silent", LogLevel::SILENT}, {"warn", std::nullopt},
      {"", std::nullopt},         {"fatal", std::nullopt},
  };
  for (const auto& c : cases) {
    LogLevel level = LogLevel::INFO;
    auto status = UnmarshalText(c.text, level);
    if (c.want) {
      ASSERT_TRUE(status) << c.text;
      EXPECT_EQ(level, *c.want);
    } else {
      ASSERT_FALSE(status) << c.text;
      EXPECT_EQ(status.error().Text(), "invalid log-level");
      EXPECT_EQ(level, LogLevel::INFO);
    }
  }
  EXPECT_EQ(String(LogLevel::WARNING), "warning");
  EXPECT_EQ(String(static_cast<LogLevel>(7)), "unknown");
  EXPECT_EQ(fmt::format("{}", LogLevel::SILENT), "silent");
  EXPECT_EQ((Event{LogLevel::ERROR, "x"}.MarshalJSON()), R"({"LogLevel":"error","Payload":"x"})");
}

TEST(LogLine, FormatAndQuoting) {
  const int64_t nanos = 1704164645000000007;  // 2024-01-02T03:04:05.000000007Z
  EXPECT_EQ(detail::FormatLine("info", "ok", nanos, 0, false),
            "time=\"2024-01-02T03:04:05.000000007Z\" level=info msg=ok");
  EXPECT_EQ(detail::FormatLine("error", "a b", nanos, 8 * 3600, false),
            "time=\"2024-01-02T11:04:05.000000007+08:00\" level=error msg=\"a b\"");
  EXPECT_EQ(detail::FormatLine("debug", "x", nanos, -(5 * 3600 + 1800), false),
            "time=\"2024-01-01T21:34:05.000000007-05:30\" level=debug msg=x");
  EXPECT_EQ(detail::FormatLine("warning", "m", nanos, 0, true),
            "\x1b[33mWARN\x1b[0m[2024-01-02T03:04:05.000000007Z] m");

  const std::pair<std::string_view, std::string_view> quotes[] = {
      {"abc", "abc"},
      {"", ""},
      {"+-./@^_09AZ", "+-./@^_09AZ"},
      {"a b", "\"a b\""},
      {"x\ny\"\\", "\"x\\ny\\\"\\\\\""},
      {"tab\there", "\"tab\\there\""},
      {"\x01", "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"a:b", "\"a:b\""},
  };
  for (const auto& [in, want] : quotes) EXPECT_EQ(detail::QuoteValue(in), want) << in;
}

TEST(LogFatal, PrintsAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetOutput(stderr);
        SetLevel(LogLevel::SILENT);
        Fatalln("restarting: {}", "boom");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"restarting: boom\"");
}

}  // namespace
}  // namespace tessik::log
