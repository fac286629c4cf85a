#include "model/id_generator.h"

#include <gtest/gtest.h>

#include "model/bounded_list.h"

namespace tessik::app {
namespace {

TEST(IdGenerator, TimeOrderedWithSequenceAndClockChecks) {
  std::int64_t now = IdGenerator::kEpochMillis + 5;
  IdGenerator ids([&] { return now; });
  const auto a = ids.nextId();
  EXPECT_EQ(a, (std::int64_t{5} << 22) | 4096);
  EXPECT_EQ(ids.nextId(), a + 1);  // same millisecond: the sequence counts up
  now += 1;
  const auto b = ids.nextId();
  EXPECT_EQ(b, (std::int64_t{6} << 22) | 4096);
  // Ids of today pass 2^53 in a few years; they are exact 64-bit values throughout.
  now = IdGenerator::kEpochMillis + (std::int64_t{1} << 32);
  EXPECT_GT(ids.nextId(), std::int64_t{1} << 53);
  now -= 7;
  try {
    ids.nextId();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Clock moved backwards. Refusing to generate id for 7 milliseconds");
  }
  // A full millisecond waits for the next one.
  std::int64_t t = IdGenerator::kEpochMillis + 100;
  int reads = 0;
  IdGenerator busy([&] {
    ++reads;
    return reads > 4097 + 3 ? t + 1 : t;
  });
  std::int64_t last = 0;
  for (int i = 0; i < 4097; ++i) last = busy.nextId();
  EXPECT_EQ(last, ((std::int64_t{101}) << 22) | 4096);
}

TEST(BoundedList, DropsTheOldest) {
  std::vector<int> items{1, 2, 3, 4, 5};
  BoundedList<int> list(3, items.begin(), items.end());
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], 3);
  auto added = list.added(6);
  EXPECT_EQ(list.back(), 5);  // the original is unchanged
  EXPECT_EQ(added[0], 4);
  EXPECT_EQ(added.back(), 6);
  BoundedList<int> unlimited(0, items.begin(), items.end());
  EXPECT_EQ(unlimited.added(6).size(), 6u);
}

}  // namespace
}  // namespace tessik::app
