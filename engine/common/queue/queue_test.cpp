#include "common/queue/queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace tessik::queue {
namespace {

struct DelayHistory {
  int64_t time = 0;
  uint16_t delay = 0;
  bool operator==(const DelayHistory&) const = default;
};

TEST(Queue, EmptyPopAndLastGiveTheEmptyItem) {
  Queue<DelayHistory> q(10);
  EXPECT_EQ(q.Pop(), DelayHistory{});
  EXPECT_EQ(q.Last(), DelayHistory{});
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_TRUE(q.Copy().empty());
  q.Put();
  EXPECT_EQ(q.Len(), 0u);
}

TEST(Queue, KeepsTheNewestTenAsTheAdapterDoes) {
  auto q = New<DelayHistory>(10);
  for (int i = 1; i <= 11; ++i) {
    q->Put(DelayHistory{i, static_cast<uint16_t>(i * 10)});
    if (q->Len() > 10) q->Pop();
  }
  auto items = q->Copy();
  ASSERT_EQ(items.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(items[i].time, i + 2);
  EXPECT_EQ(q->Last().time, 11);
  // The copy is detached from the queue.
  q->Pop();
  EXPECT_EQ(items.size(), 10u);
  EXPECT_EQ(q->Len(), 9u);
}

TEST(Queue, PutSeveralInOrder) {
  Queue<std::string> q;
  q.Put(std::string("a"), std::string("b"), std::string("c"));
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), "b");
  EXPECT_EQ(q.Last(), "c");
}

// Taken items are dropped in batches: every mix of puts and pops, across those drops and
// through empty, keeps the order, the newest item and the length of a plain list.
TEST(Queue, PutsAndPopsInAnyMixMatchAPlainList) {
  Queue<int> q;
  std::deque<int> model;
  int next = 0;
  // Runs of puts and pops of changing lengths, emptying the queue now and then.
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < round % 7; ++i) {
      q.Put(next);
      model.push_back(next++);
    }
    for (int i = 0; i < (round * 5) % 9; ++i) {
      const int want = model.empty() ? 0 : model.front();
      if (!model.empty()) model.pop_front();
      ASSERT_EQ(q.Pop(), want) << "round " << round;
    }
    ASSERT_EQ(q.Len(), model.size()) << "round " << round;
    ASSERT_EQ(q.Last(), model.empty() ? 0 : model.back()) << "round " << round;
    ASSERT_EQ(q.Copy(), std::vector<int>(model.begin(), model.end())) << "round " << round;
  }
}

}  // namespace
}  // namespace tessik::queue
