#include "dns/hosts_search.h"

#include <gtest/gtest.h>

#include "component/resolver/hosts.h"

namespace tessik::dns {
namespace {

TEST(DnsHostsSearch, AdaptsTheHostsTable) {
  auto tr = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
  ASSERT_TRUE(tr->Insert("two.example", *resolver::NewHostValue({"192.0.2.1", "192.0.2.2"})));
  ASSERT_TRUE(tr->Insert("alias.example", *resolver::NewHostValue({"outside.example"})));
  tr->Optimize();
  auto search = HostsSearchOf(std::make_shared<resolver::Hosts>(tr));

  auto two = search("two.example", false);
  EXPECT_TRUE(two.found && two.ok && !two.isDomain);
  ASSERT_EQ(two.ips.size(), 2u);
  EXPECT_EQ(two.ips[1].String(), "192.0.2.2");
  auto alias = search("alias.example", false);
  EXPECT_TRUE(alias.found && !alias.ok && alias.isDomain);
  EXPECT_EQ(alias.domain, "outside.example");
  EXPECT_TRUE(search("alias.example", true).ok);
  EXPECT_FALSE(search("none.example", false).found);
  EXPECT_FALSE(HostsSearchOf(nullptr));
}

}  // namespace
}  // namespace tessik::dns
