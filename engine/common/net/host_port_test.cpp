#include "common/net/host_port.h"

#include <gtest/gtest.h>

namespace tessik::net {
namespace {

TEST(NetHostPort, SplitAndJoin) {
  struct Case {
    std::string_view in;
    std::string_view host;
    std::string_view port;
  };
  const Case ok[] = {
      {"example.test:80", "example.test", "80"},
      {"[::1]:53", "::1", "53"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
      {"example.test:abc", "example.test", "abc"},
  };
  for (const auto& c : ok) {
    auto split = SplitHostPort(c.in);
    ASSERT_TRUE(split) << c.in;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"example.test", "address example.test: missing port in address"},
      {"::1:53", "address ::1:53: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]:53:1", "address [::1]:53:1: too many colons in address"},
      {"[::1]x:53", "address [::1]x:53: missing port in address"},
      {"a]:53", "address a]:53: unexpected ']' in address"},
      {"a[:53", "address a[:53: unexpected '[' in address"},
  };
  for (const auto& [in, text] : bad) {
    auto split = SplitHostPort(in);
    ASSERT_FALSE(split) << in;
    EXPECT_EQ(split.error().Text(), text);
  }
  EXPECT_EQ(JoinHostPort("::1", uint16_t{53}), "[::1]:53");
  EXPECT_EQ(JoinHostPort("example.test", "80"), "example.test:80");
}

}  // namespace
}  // namespace tessik::net
