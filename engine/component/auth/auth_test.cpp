#include "component/auth/auth.h"

#include <gtest/gtest.h>

namespace tessik::auth {
namespace {

TEST(Auth, EmptyListAsksForNoAuthentication) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
}

TEST(Auth, VerifiesExactPairs) {
  auto auth = NewAuthenticator({{"alice", "s3cret"}, {"bob", ""}, {"alice", "second"}});
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
  struct Case {
    const char* user;
    const char* pass;
    bool ok;
  };
  const Case cases[] = {
      {"alice", "second", true},  // the later entry replaced the password
      {"alice", "s3cret", false}, {"alice", "SECOND", false},  // case matters in passwords
      {"Alice", "second", false},                              // and in names
      {"alice", "secon", false},  {"bob", "", true},  // an empty password is an ordinary value
      {"bob", "x", false},        {"carol", "", false},       {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth->Verify(c.user, c.pass), c.ok) << c.user << ":" << c.pass;
  // A password that differs only after an embedded NUL is a different password.
  EXPECT_FALSE(auth->Verify("alice", std::string_view("second\0x", 8)));
}

TEST(Auth, AlwaysValidAcceptsAnythingAndListsNobody) {
  EXPECT_TRUE(AlwaysValid().Verify("anyone", "anything"));
  EXPECT_TRUE(AlwaysValid().Verify("", ""));
  EXPECT_TRUE(AlwaysValid().Users().empty());
}

}  // namespace
}  // namespace tessik::auth
