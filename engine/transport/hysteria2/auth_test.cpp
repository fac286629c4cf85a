#include "transport/hysteria2/auth.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace tessik::transport::hysteria2 {
namespace {

TEST(Hysteria2AuthTest, RequestAndReply) {
  auto request = AuthRequestHeader("pw", 1250000);
  EXPECT_EQ(request.Get("Hysteria-Auth"), "pw");
  EXPECT_EQ(request.Get("Hysteria-CC-RX"), "1250000");
  EXPECT_EQ(ClientRx(request), 1250000u);
  std::string padding = request.Get("Hysteria-Padding");
  EXPECT_GE(padding.size(), 64u);
  EXPECT_LT(padding.size(), 512u);
  EXPECT_TRUE(httpclient::ValidHeaderFieldValue(padding));

  for (const char* bad : {"", "fast", "-5", "12 "}) {
    httpclient::Header h;
    h.Set("Hysteria-CC-RX", bad);
    EXPECT_EQ(ClientRx(h), 0u) << bad;
  }

  auto reply = ParseAuthReply(233, AuthReplyHeader(true, "auto"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->udp);
  EXPECT_EQ(reply->rx, "auto");
  reply = ParseAuthReply(233, AuthReplyHeader(false, "0"));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->udp);
  // A masquerade page (any other status) is a refusal.
  auto refused = ParseAuthReply(404, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "authentication failed, status code: 404");
  EXPECT_FALSE(ParseAuthReply(200, AuthReplyHeader(true, "0")));
}

TEST(Hysteria2AuthTest, UserTable) {
  testing::LogCapture log;
  Users users({{"alice", "one"}, {"bob", "two"}, {"carol", "one"}});
  EXPECT_TRUE(log.Contains("hysteria2 users alice and carol share one password"));
  EXPECT_FALSE(log.Contains("bob"));
  EXPECT_EQ(users.Match("two"), "bob");
  EXPECT_EQ(users.Match("one"), "alice");
  EXPECT_FALSE(users.Match("on"));
  EXPECT_FALSE(users.Match("one "));
  EXPECT_FALSE(users.Match(""));
}

}  // namespace
}  // namespace tessik::transport::hysteria2
