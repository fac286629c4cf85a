#include "transport/hysteria/utils/utils.h"

#include <gtest/gtest.h>

namespace tessik::transport::hysteria::utils {
namespace {

TEST(HysteriaUtilsTest, PortLists) {
  using Ports = std::vector<uint16_t>;
  struct Good {
    const char* list;
    Ports want;
  } goods[] = {
      {"443,8443,9000-9002", {443, 8443, 9000, 9001, 9002}},
      {"9002-9000", {9000, 9001, 9002}},
      {"9000-9000", {9000}},
      {"65535-65535", {65535}},
      {"1,1", {1, 1}},  // duplicates kept
  };
  for (const auto& g : goods) {
    auto got = parsePorts(g.list);
    ASSERT_TRUE(got) << g.list;
    EXPECT_EQ(*got, g.want) << g.list;
  }
  struct Bad {
    const char* list;
    const char* error;
  } bads[] = {
      {"9000-", "invalid port range"},
      {"1-2-3", "invalid port range"},
      {"a-2", "invalid port range"},
      {"443,", "invalid port"},
      {"44x", "invalid port"},
      {"70000", "invalid port"},
      {"", "invalid port"},
      {" 443", "invalid port"},
      {"+443", "invalid port"},
  };
  for (const auto& b : bads) {
    auto got = parsePorts(b.list);
    ASSERT_FALSE(got) << b.list;
    EXPECT_EQ(got.error().Text(), b.error) << b.list;
  }
}

TEST(HysteriaUtilsTest, SplitHostPort) {
  auto v6 = SplitHostPort("[::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 443);
  EXPECT_EQ(SplitHostPort("a.test:65536").error().Text(), "invalid port: 65536");
  EXPECT_FALSE(SplitHostPort("a.test"));
}

}  // namespace
}  // namespace tessik::transport::hysteria::utils
