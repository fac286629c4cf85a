#include "core/channel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tessik::core {
namespace {

Task<void> Nothing() {
  co_return;
}

// What the app side reads up to and with the line "END" (less when the stream ends first).
std::string ReadThroughEnd(int fd) {
  std::string received;
  std::vector<char> chunk(1 << 16);
  while (received.size() < 4 || received.compare(received.size() - 4, 4, "END\n") != 0) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    EXPECT_GT(n, 0);
    if (n <= 0) break;
    received.append(chunk.data(), static_cast<size_t>(n));
  }
  return received;
}

// An app that does not read while the engine pushes three backlogs' worth of lines among its
// answers: every Queue returns at once, pushed lines past the backlog are dropped and counted,
// every answer arrives in order, and every line that arrives is whole.
TEST(ChannelWriter, AnAppThatStopsReadingLosesPushedLinesOnlyAndStallsNothing) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto executor = Workers::Default().Next();
  Channel ch(executor, fds[0]);
  const std::string filler(1000, 'p');
  const int pushedLines = static_cast<int>(3 * kPushedBacklog / filler.size());
  int answers = 0;
  for (int i = 0; i < pushedLines; ++i) {
    ch.Queue("P" + filler, true, nullptr);
    if (i % 10 == 0) ch.Queue("A" + std::to_string(answers++), false, nullptr);
  }
  std::promise<void> written;
  ch.Queue("END", false, [&written] { written.set_value(); });
  const uint64_t dropped = ch.Dropped();
  EXPECT_GT(dropped, 0u);

  const std::string received = ReadThroughEnd(fds[1]);
  written.get_future().wait();
  // The write loop finishes in the handler that ran `then`; this runs after it.
  BlockOn(executor, Nothing());

  int nextAnswer = 0;
  uint64_t pushedReceived = 0;
  size_t begin = 0;
  for (size_t end; (end = received.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string_view line(received.data() + begin, end - begin);
    if (line.front() == 'P') {
      ASSERT_EQ(line.size(), filler.size() + 1) << "a pushed line cut or interleaved";
      ++pushedReceived;
    } else if (line.front() == 'A') {
      ASSERT_EQ(line.substr(1), std::to_string(nextAnswer)) << "answers in order";
      ++nextAnswer;
    } else {
      ASSERT_EQ(line, "END");
    }
  }
  EXPECT_EQ(nextAnswer, answers);
  EXPECT_EQ(pushedReceived + dropped, static_cast<uint64_t>(pushedLines));
  // The backlog was kept up to its bound, not dropped early.
  EXPECT_GE(pushedReceived, kPushedBacklog / (filler.size() + 2));
  ::close(fds[1]);
}

// Threads queue answers at once while the app reads: whether a line goes out directly or
// through the write loop, every line arrives whole, and each thread's lines in its order.
TEST(ChannelWriter, LinesFromManyThreadsArriveWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto executor = Workers::Default().Next();
  Channel ch(executor, fds[0]);
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  // Lines of mixed sizes, some far beyond what one send takes.
  auto line = [](int thread, int i) {
    return fmt::format("{} {} {}", thread, i, std::string(i % 97 == 0 ? 300000 : i % 200, 'x'));
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&ch, &line, t] {
      for (int i = 0; i < kLines; ++i) ch.Queue(line(t, i), false, nullptr);
    });
  }
  std::vector<int> next(kThreads, 0);
  int total = 0;
  std::string pending;
  std::vector<char> chunk(1 << 16);
  while (total < kThreads * kLines) {
    const ssize_t n = ::read(fds[1], chunk.data(), chunk.size());
    ASSERT_GT(n, 0);
    pending.append(chunk.data(), static_cast<size_t>(n));
    size_t begin = 0;
    for (size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      const std::string got = pending.substr(begin, end - begin);
      const int t = got[0] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << got.substr(0, 20);
      ASSERT_EQ(got, line(t, next[t])) << "thread " << t << " line " << next[t];
      ++next[t];
      ++total;
    }
    pending.erase(0, begin);
  }
  for (auto& w : writers) w.join();
  // The channel goes only once its write loop, if one still runs, has finished.
  std::promise<void> written;
  ch.Queue("END", false, [&written] { written.set_value(); });
  while (pending != "END\n") {
    const ssize_t n = ::read(fds[1], chunk.data(), chunk.size());
    ASSERT_GT(n, 0);
    pending.append(chunk.data(), static_cast<size_t>(n));
  }
  written.get_future().wait();
  BlockOn(executor, Nothing());
  ::close(fds[1]);
}

// Threads push lines each built in the room the channel handed back for the previous one, as
// the engine's per-connection messages are: the room comes back empty and only once its line
// has gone (a room still being written would corrupt the stream), every line arrives whole and
// each thread's in its order, and only lines past the backlog are missing.
TEST(ChannelWriter, PushedLinesBuiltInHandedBackRoomArriveWhole) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto executor = Workers::Default().Next();
  Channel ch(executor, fds[0]);
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  // Mostly the size of a connection's record, now and then one too large to be kept.
  auto line = [](int thread, int i) {
    return fmt::format("{} {} {}", thread, i, std::string(i % 50 == 0 ? 9000 : 600 + i % 300, 'r'));
  };
  std::atomic<int> dirty{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string spare;
      for (int i = 0; i < kLines; ++i) {
        std::string next = std::move(spare);
        if (!next.empty()) dirty.fetch_add(1);
        next.clear();
        next += line(t, i);
        ch.Queue(std::move(next), true, nullptr, &spare);
      }
    });
  }
  for (auto& w : writers) w.join();
  std::promise<void> written;
  ch.Queue("END", false, [&written] { written.set_value(); });
  const std::string received = ReadThroughEnd(fds[1]);
  written.get_future().wait();
  BlockOn(executor, Nothing());

  std::vector<int> next(kThreads, 0);
  uint64_t got = 0;
  size_t begin = 0;
  for (size_t end; (end = received.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string_view text(received.data() + begin, end - begin);
    if (text == "END") break;
    const int t = text[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << text.substr(0, 20);
    const int i = std::stoi(std::string(text.substr(2, text.find(' ', 2) - 2)));
    ASSERT_GE(i, next[t]) << "thread " << t << " out of order";
    ASSERT_EQ(text, line(t, i)) << "thread " << t << " line " << i;
    next[t] = i + 1;
    ++got;
  }
  EXPECT_EQ(dirty.load(), 0);
  EXPECT_EQ(got + ch.Dropped(), static_cast<uint64_t>(kThreads * kLines));
  ::close(fds[1]);
}

// A pushed line longer than the whole backlog while nothing else waits: it still goes out whole
// (a dropped rest would leave half a line on the stream). And a channel whose app stopped reading
// goes at once: its writer's wait for room ends with it.
TEST(ChannelWriter, APartlySentLineIsFinishedAndAStalledWriterEndsWithTheChannel) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto executor = Workers::Default().Next();
  {
    Channel ch(executor, fds[0]);
    const std::string big(kPushedBacklog + (1 << 20), 'b');
    ch.Queue(big, true, nullptr);
    std::promise<void> written;
    ch.Queue("END", false, [&written] { written.set_value(); });
    const std::string received = ReadThroughEnd(fds[1]);
    EXPECT_EQ(received, big + "\nEND\n");
    EXPECT_EQ(ch.Dropped(), 0u);
    written.get_future().wait();

    // Nobody reads any more: the writer waits for room when the channel goes.
    for (int i = 0; i < 64; ++i) ch.Queue(std::string(1 << 16, 'a'), false, nullptr);
  }
  BlockOn(executor, Nothing());
  ::close(fds[1]);
}

}  // namespace
}  // namespace tessik::core
