#include "model/record.h"

#include <gtest/gtest.h>

#include "model/core_messages.h"
#include "model/settings.h"

namespace tessik::app {
namespace {

TEST(RecordText, Basic) {
  EXPECT_EQ(toText(Traffic{1, 0}), "Traffic(up: 1, down: 0)");
  EXPECT_EQ(doubleText(800.0), "800.0");
  EXPECT_EQ(durationText(std::chrono::seconds(3)), "0:00:03.000000");
}

}  // namespace
}  // namespace tessik::app
