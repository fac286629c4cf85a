#include "component/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tessik::memory {
namespace {

TEST(Memory, OwnProcessHasResidentMemory) {
  auto info = GetMemoryInfo(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_GT(info->RSS, 0u);
  EXPECT_GT(info->VMS, 0u);
  nlohmann::json j = *info;
  EXPECT_EQ(j["rss"].get<uint64_t>(), info->RSS);
  EXPECT_EQ(j["vms"].get<uint64_t>(), info->VMS);
}

TEST(Memory, MissingProcessGivesTheSystemsError) {
  for (int32_t pid : {-1, 0, 0x7ffffff0}) {
    auto info = GetMemoryInfo(pid);
    ASSERT_FALSE(info.has_value()) << pid;
    EXPECT_EQ(info.error().Code(), std::errc::no_such_process) << pid;
  }
}

}  // namespace
}  // namespace tessik::memory
