// Waits that nothing can complete any more end their coroutines instead of keeping them.
#include "core/async.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessik::app {
namespace {

// Counts the frames alive.
struct Alive {
  int& count;
  explicit Alive(int& c) : count(c) { ++count; }
  ~Alive() { --count; }
};

async::Future<int> produced(async::Future<int> source) {
  co_return co_await source;
}

// Holds the futures it waits on in its own frame, as a task waiting for two calls does.
async::Future<void> waitsForBoth(int& frames, async::Future<int> a, async::Future<int> b) {
  Alive alive(frames);
  auto first = produced(a);
  auto second = produced(b);
  co_await async::whenAll(first, second);
  (void)first.get();
}

TEST(AsyncLifetime, AbandonedWaitsReleaseTheirFrames) {
  const struct {
    const char* name;
    bool completeFirst;
  } cases[] = {{"neither completes", false}, {"one completes, the other is abandoned", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int frames = 0;
    auto a = std::make_unique<async::Promise<int>>();
    auto b = std::make_unique<async::Promise<int>>();
    auto task = waitsForBoth(frames, a->future(), b->future());
    ASSERT_EQ(frames, 1);
    if (k.completeFirst) a->set(1);
    EXPECT_EQ(frames, 1);
    a.reset();
    b.reset();
    EXPECT_EQ(frames, 0);
    EXPECT_FALSE(task.ready());
  }
}

TEST(AsyncLifetime, ACopyOfThePromiseKeepsTheWaitAlive) {
  int frames = 0;
  auto a = std::make_unique<async::Promise<int>>();
  async::Promise<int> b;
  async::Promise<int> kept = *a;
  auto task = waitsForBoth(frames, a->future(), b.future());
  a.reset();
  EXPECT_EQ(frames, 1);
  kept.set(1);
  b.set(2);
  EXPECT_EQ(frames, 0);
  EXPECT_TRUE(task.ready());
}

// A value that counts its copies (a large reply stands behind it).
struct Counted {
  std::string text;
  int* copies;
  Counted(std::string t, int* c) : text(std::move(t)), copies(c) {}
  Counted(const Counted& o) : text(o.text), copies(o.copies) { ++*copies; }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted& o) {
    text = o.text;
    copies = o.copies;
    ++*copies;
    return *this;
  }
  Counted& operator=(Counted&&) noexcept = default;
};

async::Future<void> awaitMoved(async::Future<Counted> f, std::optional<Counted>& out) {
  Counted v = co_await std::move(f);
  out.emplace(std::move(v));
}

async::Future<void> awaitKept(async::Future<Counted> f, std::optional<Counted>& out) {
  Counted v = co_await f;
  out.emplace(std::move(v));
}

async::Future<void> awaitWithTimeout(Timers& timers, async::Future<Counted> f,
                                     std::optional<Counted>& out) {
  auto within = async::withTimeout(timers, std::move(f), 1000);
  auto v = co_await std::move(within);
  if (v) out.emplace(std::move(*v));
}

// A value crosses a wait by move when its waiter is its last reader, and by copy otherwise;
// every reader sees the whole value either way.
TEST(AsyncValues, TheLastReaderTakesTheValueOthersKeepTheirs) {
  const struct {
    const char* name;
    bool readyFirst;  // completed before anyone waits
    bool keepFuture;  // another future of it stays alive and is read afterwards
    int moved;        // waiters that await a future nobody else keeps
    int kept;         // waiters whose own future stays alive while they wait
    bool viaTimeout;  // waited through withTimeout
    bool slot;        // the producer may hand out futures later (set, not settle)
    int copies;
  } cases[] = {
      {"one waiter, nothing else keeps it", false, false, 1, 0, false, false, 0},
      {"completed first, awaited in place", true, false, 1, 0, false, false, 0},
      {"another future is kept and read afterwards", false, true, 1, 0, false, false, 1},
      {"the waiter keeps its own future", false, false, 0, 1, false, false, 1},
      {"two waiters: the first copies, the last takes", false, false, 2, 0, false, false, 1},
      {"through a time-out, nothing else keeps it", false, false, 0, 0, true, false, 0},
      {"through a time-out, another future is kept", false, true, 0, 0, true, false, 1},
      {"a slot read again later keeps its value", false, false, 1, 0, false, true, 1},
      {"a slot completed first keeps its value", true, false, 1, 0, false, true, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int copies = 0;
    FakeTimers timers;
    async::Promise<Counted> p;
    std::optional<async::Future<Counted>> kept;
    if (k.keepFuture) kept = p.future();
    const auto complete = [&] {
      if (k.slot) {
        p.set(Counted("reply", &copies));
      } else {
        p.settle(Counted("reply", &copies));
      }
    };
    if (k.readyFirst) complete();
    std::vector<std::optional<Counted>> outs(static_cast<std::size_t>(k.moved + k.kept + 1));
    std::vector<async::Future<void>> tasks;
    std::size_t n = 0;
    for (int i = 0; i < k.moved; ++i) tasks.push_back(awaitMoved(p.future(), outs[n++]));
    for (int i = 0; i < k.kept; ++i) tasks.push_back(awaitKept(p.future(), outs[n++]));
    if (k.viaTimeout) tasks.push_back(awaitWithTimeout(timers, p.future(), outs[n++]));
    if (!k.readyFirst) complete();
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(tasks[i].ready());
      ASSERT_TRUE(outs[i].has_value());
      EXPECT_EQ(outs[i]->text, "reply");
    }
    if (kept) {
      EXPECT_EQ(kept->get().text, "reply");
    }
    EXPECT_EQ(copies, k.copies);
    if (k.slot) {
      EXPECT_EQ(p.future().get().text, "reply");
    }
  }
}

}  // namespace
}  // namespace tessik::app
