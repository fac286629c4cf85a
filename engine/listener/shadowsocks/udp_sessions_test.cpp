// The primary Shadowsocks service's UDP sessions on a clock the test moves: 300 s without a
// datagram end a session, a client heard again then gets a new one, and idle sessions of
// clients that went quiet are ended by the next sweep.
#include "listener/shadowsocks/udp_sessions.h"

#include <gtest/gtest.h>

namespace tessik::listener::shadowsocks {
namespace {

using namespace std::chrono_literals;

TEST(UdpSessionsTest, ASessionEndsAfterThreeHundredIdleSeconds) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  UdpSessions sessions([&] { return now; });
  const auto a = net::Addr::Udp(*net::IpAddr::Parse("192.0.2.10"), 4000);
  const auto b = net::Addr::Udp(*net::IpAddr::Parse("192.0.2.11"), 4000);

  auto first = sessions.Touch(a);
  EXPECT_EQ(first->source.Network(), "ShadowSocks");
  EXPECT_EQ(first->source.RawAddr()->String(), "192.0.2.10:4000");
  now += 299s;
  EXPECT_EQ(sessions.Touch(a), first) << "each datagram restarts the idle time";
  now += 299s;
  EXPECT_EQ(sessions.Touch(a), first);
  EXPECT_NE(sessions.Touch(b), first) << "another client, another session";
  now += 300s;
  auto second = sessions.Touch(a);
  EXPECT_NE(second, first);
  EXPECT_NE(second->source.String(), first->source.String()) << "a new tunnel flow";
  EXPECT_FALSE(first->open.load()) << "replies to the old session fail";
  EXPECT_TRUE(second->open.load());

  // b went quiet 300 s ago: the next sweep (at most a minute later) ends it.
  auto quiet = sessions.Touch(b);
  now += 301s;
  (void)sessions.Touch(a);
  EXPECT_FALSE(quiet->open.load());
  EXPECT_EQ(sessions.Size(), 1u);

  sessions.Close();
  EXPECT_EQ(sessions.Size(), 0u);
}

}  // namespace
}  // namespace tessik::listener::shadowsocks
