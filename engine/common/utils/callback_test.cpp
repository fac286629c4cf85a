#include "common/utils/callback.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "testing/barrier.h"

namespace tessik::utils {
namespace {

// Collects the calls made by subscriber tasks on worker threads.
class Calls {
 public:
  void Add(const std::string& who, int value) {
    std::lock_guard lock(mu_);
    seen_[who].push_back(value);
    cv_.notify_all();
  }
  // Waits until `total` calls were made. The bound only turns a lost call into a failure
  // instead of a hang: a loaded machine may take long to start the workers' tasks.
  bool WaitFor(size_t total) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return Count() >= total; });
  }
  std::map<std::string, std::vector<int>> Snapshot() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  size_t Count() const {
    size_t n = 0;
    for (const auto& [who, values] : seen_) n += values.size();
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<int>> seen_;
};

// Returns once every subscriber task posted so far has run to its end: each worker runs what
// was posted to it in order.
void DrainWorkers() {
  for (size_t i = 0; i < Workers::Default().Size(); ++i) {
    testing::Barrier(Workers::Default().At(i).get_executor());
  }
}

TEST(CallbackListTest, EmitReachesRegisteredFunctionsUntilClosed) {
  Callback<int> list;
  list.Emit(0);  // nothing registered: nothing runs, nothing fails

  Calls calls;
  auto first = list.Register([&calls](int v) { calls.Add("first", v); });
  auto second = list.Register([&calls](int v) { calls.Add("second", v); });
  list.Emit(1);
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(calls.Snapshot(),
            (std::map<std::string, std::vector<int>>{{"first", {1}}, {"second", {1}}}));

  // Closing twice removes the function once and never fails.
  EXPECT_TRUE(first->Close().has_value());
  EXPECT_TRUE(first->Close().has_value());
  list.Emit(2);
  ASSERT_TRUE(calls.WaitFor(3));
  // A wrongly kept function was posted to a worker by Emit: once every worker has run what was
  // posted to it before, it has run too.
  DrainWorkers();
  EXPECT_EQ(calls.Snapshot(),
            (std::map<std::string, std::vector<int>>{{"first", {1}}, {"second", {1, 2}}}));
}

TEST(CallbackListTest, EmitDoesNotWaitForSubscribers) {
  Callback<std::string> list;
  std::mutex gate;
  std::unique_lock hold(gate);
  Calls calls;
  auto closer = list.Register([&](std::string) {
    std::lock_guard wait(gate);
    calls.Add("slow", 1);
  });
  // The subscriber cannot finish while the gate is held, so an Emit that waited for it would
  // never return: Emit runs on a thread of its own and must return with the gate still held.
  std::promise<void> emitted;
  auto emit_returned = emitted.get_future();
  std::thread announcer([&] {
    list.Emit("value");
    emitted.set_value();
  });
  EXPECT_EQ(emit_returned.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "Emit waited for its subscriber";
  EXPECT_TRUE(calls.Snapshot().empty());
  // Unregistering while the subscriber's task is still running is safe.
  EXPECT_TRUE(closer->Close().has_value());
  hold.unlock();
  announcer.join();
  EXPECT_TRUE(calls.WaitFor(1));
  // The subscriber still releases `gate` after its call was counted; `gate` and `calls` must
  // outlive that.
  DrainWorkers();
}

}  // namespace
}  // namespace tessik::utils
