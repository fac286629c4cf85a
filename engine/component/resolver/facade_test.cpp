#include "component/resolver/facade.h"

#include <gtest/gtest.h>

#include "component/resolver/hosts.h"
#include "testing/run_task.h"

namespace tessik::resolver {
namespace {

// A resolver that knows no name.
class EmptyResolver final : public Resolver {
 public:
  Task<Result<IpList>> LookupIP(context::ContextPtr, std::string) override { co_return IpList{}; }
  Task<Result<IpList>> LookupIPv4(context::ContextPtr, std::string) override { co_return IpList{}; }
  Task<Result<IpList>> LookupIPv6(context::ContextPtr, std::string) override { co_return IpList{}; }
};

TEST(FacadeTest, HostsLiteralsAndNotFound) {
  auto trie = std::make_shared<trie::DomainTrie<HostValue>>();
  ASSERT_TRUE(trie->Insert("web.test", *NewHostValue({"::ffff:127.0.0.2"})));
  SetConfiguredHosts(std::make_shared<Hosts>(trie));
  auto ctx = context::Background();
  auto empty = std::make_shared<EmptyResolver>();

  auto web = testing::RunTask(ResolveIPWithResolver(ctx, "web.test", empty));
  ASSERT_TRUE(web) << web.error().Text();
  EXPECT_EQ(web->String(), "127.0.0.2");
  auto literal = testing::RunTask(ResolveIPWithResolver(ctx, "::ffff:1.2.3.4", nullptr));
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->String(), "1.2.3.4");
  auto none = testing::RunTask(ResolveIPWithResolver(ctx, "nowhere.test", empty));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "couldn't find ip: nowhere.test");
  EXPECT_TRUE(Is(none.error(), ErrCouldntFindIP()));

  auto [v4, v6] = SortationAddr({*net::IpAddr::Parse("::1"), *net::IpAddr::Parse("::ffff:1.1.1.1"),
                                 *net::IpAddr::Parse("2.2.2.2")});
  EXPECT_EQ(v4.size(), 2u);
  EXPECT_EQ(v6.size(), 1u);
  // No enhancer: no fake IPs, no mapping.
  EXPECT_FALSE(IsFakeIP(*net::IpAddr::Parse("198.18.0.1")));
  EXPECT_FALSE(MappingEnabled());
  SetConfiguredHosts(nullptr);
  EXPECT_FALSE(ConfiguredHosts()->Search("web.test", false).ok);
}

}  // namespace
}  // namespace tessik::resolver
