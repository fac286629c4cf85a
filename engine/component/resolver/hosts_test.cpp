#include "component/resolver/hosts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tessik::resolver {
namespace {

HostValue Addrs(std::vector<std::string> texts) {
  auto v = NewHostValue(texts);
  EXPECT_TRUE(v.has_value());
  return v.value_or(HostValue{});
}

std::shared_ptr<trie::DomainTrie<HostValue>> Table(
    std::initializer_list<std::pair<const char*, std::vector<std::string>>> entries) {
  auto tr = std::make_shared<trie::DomainTrie<HostValue>>();
  for (const auto& [name, value] : entries) {
    EXPECT_TRUE(tr->Insert(name, Addrs(value)).has_value()) << name;
  }
  tr->Optimize();
  return tr;
}

// What a search gives, as text: "ok:<addrs or alias>", "no:<...>" or "none".
std::string Describe(const Hosts::SearchResult& r) {
  if (!r.value) return r.ok ? "ok:?" : "none";
  std::string out = r.ok ? "ok:" : "no:";
  if (r.value->IsDomain) return out + "->" + r.value->Domain;
  for (size_t i = 0; i < r.value->IPs.size(); ++i) {
    if (i) out += ",";
    out += r.value->IPs[i].String();
  }
  return out;
}

TEST(HostValueTest, Constructors) {
  EXPECT_EQ(NewHostValue({}).error().Text(), "value is empty");
  EXPECT_EQ(NewHostValueByIPs({}).error().Text(), "ip list is empty");
  EXPECT_EQ(NewHostValueByDomain("localhost").error().Text(), "invalid domain");
  EXPECT_EQ(NewHostValueByDomain("..example.com.").value().Domain, "example.com");

  auto mapped = NewHostValue({"::ffff:192.0.2.1"});
  ASSERT_TRUE(mapped.has_value());
  ASSERT_EQ(mapped->IPs.size(), 1u);
  EXPECT_TRUE(mapped->IPs[0].Is4());
  EXPECT_EQ(mapped->IPs[0].String(), "192.0.2.1");

  auto alias = NewHostValue({"target.example"});
  ASSERT_TRUE(alias.has_value());
  EXPECT_TRUE(alias->IsDomain);
  EXPECT_EQ(alias->RandIP().error().Text(), "value type is error");

  auto mixed = NewHostValue({"192.0.2.1", "example.com"});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_NE(mixed.error().Text().find("example.com"), std::string::npos);

  auto several = NewHostValue({"192.0.2.1", "192.0.2.2"});
  ASSERT_TRUE(several.has_value());
  for (int i = 0; i < 20; ++i) {
    auto ip = several->RandIP();
    ASSERT_TRUE(ip.has_value());
    EXPECT_TRUE(*ip == several->IPs[0] || *ip == several->IPs[1]);
  }
}

TEST(HostsTest, SearchFollowsAliases) {
  std::atomic<int> systemLookups{0};
  Hosts::SystemHosts system{[] { return true; },
                            [&](std::string_view name) {
                              ++systemLookups;
                              if (name == "sys.example")
                                return hosts::StaticHost{{"203.0.113.9"}, "sys.example."};
                              return hosts::StaticHost{};
                            }};
  Hosts h(Table({
              {"a.example", {"b.example"}},
              {"b.example", {"192.0.2.1"}},
              {"dangling.example", {"nowhere.example"}},
              {"wild.example", {"x.wildzone.example"}},
              {"*.wildzone.example", {"192.0.2.7", "192.0.2.8"}},
              {"loop1.example", {"loop2.example"}},
              {"loop2.example", {"loop1.example"}},
              {"+.self.example", {"x.self.example"}},  // a loop through a wildcard
          }),
          system);
  struct Case {
    const char* name;
    bool wantDomain;
    const char* want;
  };
  const Case cases[] = {
      {"a.example", false, "ok:192.0.2.1"},
      {"a.example", true, "ok:->b.example"},
      {"b.example", true, "no:192.0.2.1"},
      {"dangling.example", false, "no:->nowhere.example"},
      {"wild.example", false, "ok:192.0.2.7,192.0.2.8"},
      {"loop1.example", false, "none"},
      {"q.self.example", false, "none"},
      {"sys.example", false, "ok:203.0.113.9"},
      {"sys.example", true, "none"},  // the system file holds addresses only
      {"missing.example", false, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(h.Search(c.name, c.wantDomain)), c.want)
        << c.name << " wantDomain=" << c.wantDomain;
  }
  EXPECT_EQ(h.Lookup("a.example"), (IpList{net::IpAddr::V4(192, 0, 2, 1)}));
  EXPECT_EQ(h.Lookup("dangling.example"), std::nullopt);
  // A name in the trie never reaches the system file, even when its chain ends in an alias.
  systemLookups = 0;
  (void)h.Search("dangling.example", false);
  (void)h.Search("loop1.example", false);
  EXPECT_EQ(systemLookups.load(), 0);
}

TEST(HostsTest, SystemFallbackNeedsSwitch) {
  Hosts h(Table({}), {[] { return false; },
                      [](std::string_view) {
                        return hosts::StaticHost{{"192.0.2.1"}, "x."};
                      }});
  EXPECT_EQ(Describe(h.Search("anything.example", false)), "none");
}

class StaticHostsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = hosts::HostsPath();
    dir_ = std::filesystem::temp_directory_path() /
           ("tessik-hosts-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    hosts::SetHostsPath(saved_);
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::string saved_;
  std::filesystem::path dir_;
};

TEST_F(StaticHostsFileTest, ParsesLines) {
  hosts::SetHostsPath(Write("hosts",
                            "# comment\n"
                            "192.0.2.7\tFoo.Example foo # trailing comment\n"
                            "192.0.2.8 foo.example\n"
                            "onlyonefield\n"
                            "not-an-ip some.example\n"
                            "fe80::1%lo  link.example\r\n"
                            "::ffff:10.0.0.1 last.example"));  // no final line feed
  auto foo = hosts::LookupStaticHost("FOO.example");
  EXPECT_EQ(foo.addrs, (std::vector<std::string>{"192.0.2.7", "192.0.2.8"}));
  EXPECT_EQ(foo.canonical, "foo.example.");
  auto bare = hosts::LookupStaticHost("foo");
  EXPECT_EQ(bare.addrs, (std::vector<std::string>{"192.0.2.7"}));
  EXPECT_EQ(bare.canonical, "foo.example.");
  EXPECT_TRUE(hosts::LookupStaticHost("some.example").addrs.empty());
  EXPECT_EQ(hosts::LookupStaticHost("link.example").addrs,
            (std::vector<std::string>{"fe80::1%lo"}));
  EXPECT_EQ(hosts::LookupStaticHost("last.example.").addrs,
            (std::vector<std::string>{"::ffff:10.0.0.1"}));
}

TEST_F(StaticHostsFileTest, OverlongLineEndsReading) {
  hosts::SetHostsPath(Write("hosts", "192.0.2.1 before.example\n" + std::string(70000, 'x') +
                                         "\n192.0.2.2 after.example\n"));
  EXPECT_EQ(hosts::LookupStaticHost("before.example").addrs.size(), 1u);
  EXPECT_TRUE(hosts::LookupStaticHost("after.example").addrs.empty());
}

TEST_F(StaticHostsFileTest, MissingFileIsEmptyAndPathChangeRereads) {
  hosts::SetHostsPath((dir_ / "absent").string());
  EXPECT_TRUE(hosts::LookupStaticHost("a.example").addrs.empty());
  hosts::SetHostsPath(Write("h2", "192.0.2.3 a.example\n"));
  EXPECT_EQ(hosts::LookupStaticHost("a.example").addrs, (std::vector<std::string>{"192.0.2.3"}));
}

// Each thread keeps the reading it last used; a new path must still reach a thread that looked
// names up before the change, and a long upper-case name must find its lower-case entry.
TEST_F(StaticHostsFileTest, PathChangeReachesEveryThread) {
  const std::string longName(300, 'a');
  hosts::SetHostsPath(Write("first", "192.0.2.4 a.example\n"));
  std::vector<std::string> before, after, longAfter;
  std::thread other([&] {
    before = hosts::LookupStaticHost("a.example").addrs;
    hosts::SetHostsPath(Write("second", "192.0.2.5 A.example\n192.0.2.6 " + longName + ".example\n"));
    after = hosts::LookupStaticHost("a.example.").addrs;
  });
  other.join();
  EXPECT_EQ(before, (std::vector<std::string>{"192.0.2.4"}));
  EXPECT_EQ(after, (std::vector<std::string>{"192.0.2.5"}));
  std::thread third([&] {
    std::string upper(300, 'A');
    longAfter = hosts::LookupStaticHost(upper + ".EXAMPLE").addrs;
  });
  third.join();
  EXPECT_EQ(longAfter, (std::vector<std::string>{"192.0.2.6"}));
  EXPECT_EQ(hosts::LookupStaticHost("a.example").addrs, (std::vector<std::string>{"192.0.2.5"}));
}

}  // namespace
}  // namespace tessik::resolver
