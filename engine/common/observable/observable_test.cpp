#include "common/observable/observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tessik::observable {
namespace {

TEST(Observable, DeliversInOrderAndDropsWhenFull) {
  Observable<int> obs(3);
  auto fast = obs.Subscribe();
  auto slow = obs.Subscribe();
  ASSERT_TRUE(fast && slow);
  EXPECT_EQ(obs.SubscriberCount(), 2u);
  for (int i = 0; i < 10; ++i) {
    obs.Publish(i);
    auto got = (*fast)->TryPop();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, i);
  }
  EXPECT_EQ((*fast)->Dropped(), 0u);
  EXPECT_EQ((*slow)->Dropped(), 7u);
  for (int want : {0, 1, 2}) EXPECT_EQ((*slow)->TryPop(), want);
  EXPECT_FALSE((*slow)->TryPop());
}

TEST(Observable, UnsubscribeClosesOnceAndIgnoresStrangers) {
  Observable<int> obs;
  auto sub = *obs.Subscribe();
  int notified = 0;
  sub->SetNotify([&] { ++notified; });
  obs.Publish(1);
  EXPECT_EQ(notified, 1);
  obs.UnSubscribe(sub);
  EXPECT_TRUE(sub->Closed());
  EXPECT_EQ(notified, 2);  // the close is announced too
  obs.UnSubscribe(sub);
  obs.UnSubscribe(std::make_shared<Subscriber<int>>());
  obs.UnSubscribe(nullptr);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(obs.SubscriberCount(), 0u);
  // Queued items survive the close; then the queue reports its end.
  EXPECT_EQ(sub->Pop(), 1);
  EXPECT_FALSE(sub->Pop());
  obs.Publish(2);
  EXPECT_FALSE(sub->TryPop());
}

TEST(Observable, CloseEndsEverySubscriptionAndRefusesNewOnes) {
  Observable<int> obs;
  auto a = *obs.Subscribe();
  auto b = *obs.Subscribe();
  obs.Close();
  EXPECT_TRUE(obs.Done());
  EXPECT_TRUE(a->Closed());
  EXPECT_TRUE(b->Closed());
  auto late = obs.Subscribe();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "observable is closed");
  obs.Publish(1);  // ignored
  EXPECT_FALSE(a->TryPop());
}

TEST(Observable, BlockingReaderWakesOnPublishAndClose) {
  Observable<int> obs;
  auto sub = *obs.Subscribe();
  std::vector<int> got;
  std::thread reader([&] {
    while (auto item = sub->Pop()) got.push_back(*item);
  });
  for (int i = 0; i < 100; ++i) {
    while (sub->Size() >= sub->Capacity()) std::this_thread::yield();
    obs.Publish(i);
  }
  while (sub->Size() > 0) std::this_thread::yield();
  obs.UnSubscribe(sub);
  reader.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(sub->PopFor(std::chrono::milliseconds(1)));
}

TEST(Observable, ConcurrentPublishersAccountForEveryItem) {
  Observable<int> obs(16);
  auto sub = *obs.Subscribe();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (sub->PopFor(std::chrono::milliseconds(1))) received.fetch_add(1);
    }
    while (sub->TryPop()) received.fetch_add(1);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) obs.Publish(i);
    });
  }
  for (auto& w : writers) w.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(received.load() + sub->Dropped(), 8000u);
}

}  // namespace
}  // namespace tessik::observable
