#include "common/net/burst_trim.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tessik::net {
namespace {

// A step opens (positive) or closes (negative) that many connections.
struct TrimCase {
  const char* name;
  std::vector<int> steps;
  int trims;
};

class BurstTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(BurstTrimTest, TrimsOncePerBurstThatHasGone) {
  int trims = 0;
  BurstTrim counter([&] { ++trims; });
  std::vector<std::optional<BurstTrim::Hold>> held;
  for (int step : GetParam().steps) {
    for (int i = 0; i < step; ++i) held.emplace_back(std::in_place, counter);
    for (int i = 0; i < -step; ++i) held.pop_back();
  }
  EXPECT_EQ(trims, GetParam().trims);
  EXPECT_EQ(counter.Live(), static_cast<int64_t>(held.size()));
}

constexpr int kBurst = static_cast<int>(BurstTrim::kMinBurst);

INSTANTIATE_TEST_SUITE_P(
    Cases, BurstTrimTest,
    ::testing::Values(
        TrimCase{"SmallBurstKeepsItsMemory", {kBurst - 1, -(kBurst - 1)}, 0},
        TrimCase{"BurstGoneTrimsOnce", {kBurst, -kBurst}, 1},
        TrimCase{"BurstHalfGoneWaits", {kBurst * 2, -kBurst}, 0},
        TrimCase{"QuarterLeftTrims", {kBurst * 4, -kBurst * 3}, 1},
        // Steady churn at one level trims no more than the first fall did.
        TrimCase{"ChurnAfterTrimDoesNotTrimAgain",
                 {kBurst, -kBurst, 10, -10, 10, -10, kBurst / 2, -kBurst / 2},
                 1},
        TrimCase{
            "EachNewBurstTrims", {kBurst, -kBurst, kBurst, -kBurst, kBurst * 3, -kBurst * 3}, 3},
        // Clients that stay keep the floor: the fall is measured from the peak over them.
        TrimCase{"FallOnTopOfHeldClients", {kBurst, kBurst * 3, -kBurst * 3}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Setups ask for a trim once per kMinBurst of them, whatever the live count does.
TEST(BurstTrimSetUps, TrimOncePerBurstOfSetups) {
  int trims = 0;
  BurstTrim counter([&] { ++trims; });
  for (int i = 0; i < kBurst - 1; ++i) counter.SetUp();
  EXPECT_EQ(trims, 0);
  counter.SetUp();
  EXPECT_EQ(trims, 1);
  for (int i = 0; i < kBurst - 1; ++i) counter.SetUp();
  EXPECT_EQ(trims, 1);
  counter.SetUp();
  EXPECT_EQ(trims, 2);
  // Setups do not count as live connections.
  EXPECT_EQ(counter.Live(), 0);
}

}  // namespace
}  // namespace tessik::net
