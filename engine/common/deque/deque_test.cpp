#include "common/deque/deque.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessik::deque {
namespace {

// Pops everything from the front.
template <typename T>
std::vector<T> Drain(Deque<T>& d) {
  std::vector<T> out;
  while (d.Len() > 0) out.push_back(d.PopFront());
  return out;
}

TEST(DequeTest, RingGrowsFromEightAndKeepsOrder) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8);
  for (int i = 1; i < 9; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 16);
  EXPECT_EQ(Drain(d), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(DequeTest, FrontGivesTheOldestAndBackTheNewest) {
  Deque<std::string> d;
  for (const char* s : {"a", "b", "c"}) d.PushBack(s);
  EXPECT_EQ(d.PopBack(), "c");
  EXPECT_EQ(d.PopFront(), "a");
  EXPECT_EQ(d.Len(), 1);
}

TEST(DequeTest, WrappedTailThenGrowthKeepsOrder) {
  Deque<int> d;
  for (int i = 0; i < 8; ++i) d.PushBack(i);
  for (int i = 0; i < 3; ++i) d.PopFront();
  for (int i = 8; i < 11; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 8);  // tail wrapped around, ring full
  d.PushBack(11);
  EXPECT_EQ(d.Cap(), 16);
  EXPECT_EQ(Drain(d), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(DequeTest, ShrinksAtAQuarterButNeverBelowEight) {
  Deque<int> d;
  for (int i = 0; i < 9; ++i) d.PushBack(i);
  ASSERT_EQ(d.Cap(), 16);
  for (int i = 0; i < 4; ++i) d.PopBack();  // 5 left
  EXPECT_EQ(d.Cap(), 16);
  d.PopFront();  // 4 left: a quarter of 16
  EXPECT_EQ(d.Cap(), 8);
  EXPECT_EQ(Drain(d), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(d.Cap(), 8);

  Deque<int> small;
  for (int i = 0; i < 4; ++i) small.PushBack(i);
  for (int i = 0; i < 4; ++i) small.PopFront();
  EXPECT_EQ(small.Cap(), 8);
}

TEST(DequeTest, ClearEmptiesSlotsAndKeepsTheRing) {
  auto tracked = std::make_shared<int>(1);
  Deque<std::shared_ptr<int>> d;
  for (int i = 0; i < 12; ++i) d.PushBack(tracked);
  ASSERT_EQ(tracked.use_count(), 13);
  d.Clear();
  EXPECT_EQ(d.Len(), 0);
  EXPECT_EQ(d.Cap(), 16);
  EXPECT_EQ(tracked.use_count(), 1);  // no slot keeps an item alive

  d.PushBack(tracked);
  d.PushBack(tracked);
  d.PopFront();
  d.PopBack();
  EXPECT_EQ(tracked.use_count(), 1);
}

TEST(DequeTest, CallerErrorsThrowWithTheirMessagesAndChangeNothing) {
  Deque<int> d;
  auto message = [](auto&& fn) {
    try {
      fn();
    } catch (const std::out_of_range& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { d.PopFront(); }), "deque: PopFront() called on empty queue");
  EXPECT_EQ(message([&] { d.PopBack(); }), "deque: PopBack() called on empty queue");
  EXPECT_EQ(d.Len(), 0);

  for (int i : {10, 20, 30}) d.PushBack(i);
  d.Swap(1, 1);
  d.Swap(0, 2);
  EXPECT_EQ(message([&] { d.Swap(0, 3); }), "deque: index out of range 3 with length 3");
  EXPECT_EQ(message([&] { d.Swap(-1, 0); }), "deque: index out of range -1 with length 3");
  EXPECT_EQ(Drain(d), (std::vector<int>{30, 20, 10}));
}

}  // namespace
}  // namespace tessik::deque
