#include "component/resolver/resolver.h"

#include <gtest/gtest.h>

#include <map>

#include "log/log.h"
#include "testing/log_capture.h"

namespace tessik::resolver {
namespace {

using namespace std::chrono_literals;

net::IpAddr Ip(const char* text) {
  return *net::IpAddr::Parse(text);
}

std::vector<std::string> Texts(const Result<IpList>& r) {
  std::vector<std::string> out;
  if (!r) return {"error: " + r.error().Text()};
  for (const auto& ip : *r) out.push_back(ip.String());
  return out;
}

class RecordingResolver final : public Resolver {
 public:
  bool usable = true;
  std::vector<std::string> calls;
  bool Usable() const override { return usable; }
  Task<Result<IpList>> LookupIP(context::ContextPtr, std::string host) override {
    calls.push_back("ip " + host);
    co_return IpList{Ip("192.0.2.1"), Ip("2001:db8::1")};
  }
  Task<Result<IpList>> LookupIPv4(context::ContextPtr, std::string host) override {
    calls.push_back("v4 " + host);
    co_return IpList{Ip("192.0.2.1")};
  }
  Task<Result<IpList>> LookupIPv6(context::ContextPtr, std::string host) override {
    calls.push_back("v6 " + host);
    co_return IpList{Ip("2001:db8::1")};
  }
};

class StaticHosts final : public HostsLookup {
 public:
  std::optional<IpList> Lookup(std::string_view host) const override {
    if (host == "hosts.test") return IpList{Ip("10.0.0.1"), Ip("fd00::1")};
    if (host == "v4only.test") return IpList{Ip("10.0.0.2")};
    return std::nullopt;
  }
};

class ResolverFrontTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetHosts(nullptr);
    SetDisableIPv6(false);
    SetIP4PEnabled(false);
    SetSystemDnsResolver(nullptr);
  }
  Result<IpList> Run(Task<Result<IpList>> task) {
    return BlockOn(workers_.Next(), std::move(task));
  }
  Workers workers_{1};
};

TEST_F(ResolverFrontTest, LiteralsHostsAndResolvers) {
  auto bg = context::Background();
  auto r = std::make_shared<RecordingResolver>();
  using V = std::vector<std::string>;

  // Without a resolver: literals answer for themselves, IPv4-mapped unmapped.
  EXPECT_EQ(Texts(Run(LookupIPWithResolver(bg, "::ffff:1.2.3.4", nullptr))), V{"1.2.3.4"});
  EXPECT_EQ(Texts(Run(LookupIPWithResolver(bg, "2001:db8::7", nullptr))), V{"2001:db8::7"});
  EXPECT_EQ(Texts(Run(LookupIPv4WithResolver(bg, "1.2.3.4", r))), V{"1.2.3.4"});
  EXPECT_EQ(Texts(Run(LookupIPv4WithResolver(bg, "::1", r))), V{"error: ip version error"});
  EXPECT_EQ(Texts(Run(LookupIPv6WithResolver(bg, "1.2.3.4", r))), V{"error: ip version error"});
  EXPECT_EQ(Texts(Run(LookupIPv6WithResolver(bg, "::1", r))), V{"::1"});
  EXPECT_TRUE(r->calls.empty());

  // A usable resolver is asked for names.
  EXPECT_EQ(Texts(Run(LookupIPWithResolver(bg, "name.test", r))), (V{"192.0.2.1", "2001:db8::1"}));
  EXPECT_EQ(Texts(Run(LookupIPv6WithResolver(bg, "name.test", r))), V{"2001:db8::1"});

  // Hosts answer first; the family forms keep their family's entries.
  SetHosts(std::make_shared<StaticHosts>());
  EXPECT_EQ(Texts(Run(LookupIPWithResolver(bg, "hosts.test", r))), (V{"10.0.0.1", "fd00::1"}));
  EXPECT_EQ(Texts(Run(LookupIPv4WithResolver(bg, "hosts.test", r))), V{"10.0.0.1"});
  EXPECT_EQ(Texts(Run(LookupIPv6WithResolver(bg, "hosts.test", r))), V{"fd00::1"});
  // No IPv6 entry: the resolver is asked.
  EXPECT_EQ(Texts(Run(LookupIPv6WithResolver(bg, "v4only.test", r))), V{"2001:db8::1"});

  // IPv6 disabled: both-family lookups ask for IPv4 only; IPv6 lookups fail.
  SetDisableIPv6(true);
  EXPECT_EQ(Texts(Run(LookupIPWithResolver(bg, "name.test", r))), V{"192.0.2.1"});
  EXPECT_EQ(Texts(Run(LookupIPv6WithResolver(bg, "name.test", r))), V{"error: ipv6 disabled"});
  EXPECT_EQ(r->calls, (V{"ip name.test", "v6 name.test", "v6 v4only.test", "v4 name.test"}));

  // An unusable resolver is passed over for the system resolver.
  SetDisableIPv6(false);
  auto system = std::make_shared<RecordingResolver>();
  SetSystemDnsResolver(system);
  r->usable = false;
  r->calls.clear();
  EXPECT_EQ(Texts(Run(LookupIPv4WithResolver(bg, "name.test", r))), V{"192.0.2.1"});
  EXPECT_EQ(Texts(Run(LookupIPWithResolver(bg, "name.test", nullptr))).size(), 2u);
  EXPECT_TRUE(r->calls.empty());
  EXPECT_EQ(system->calls, (V{"v4 name.test", "ip name.test"}));
}

TEST_F(ResolverFrontTest, SystemResolverAnswersAndObeysTheContext) {
  auto system = NewSystemResolver();
  auto r = Run(system->LookupIPv4(context::Background(), "127.0.0.1"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Texts(r), std::vector<std::string>{"127.0.0.1"});

  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  r = Run(system->LookupIP(ctx, "localhost"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(context::ErrCanceled()));
}

TEST_F(ResolverFrontTest, IP4PConversion) {
  struct Case {
    const char* ip;
    bool enabled;
    const char* wantIp;
    const char* wantPort;
  };
  const Case cases[] = {
      // Port 0x1f90 = 8080 in bytes 10-11, IPv4 192.0.2.33 in the last four bytes.
      {"2001:0:1234:5678:9abc:1f90:c000:221", true, "192.0.2.33", "8080"},
      {"2001:0:1234:5678:9abc:1f90:c000:221", false, "2001:0:1234:5678:9abc:1f90:c000:221", "443"},
      {"2001:db8::1", true, "2001:db8::1", "443"},
      {"192.0.2.1", true, "192.0.2.1", "443"},
  };
  log::SetLevel(log::LogLevel::DEBUG);
  testing::LogCapture log;
  for (const auto& c : cases) {
    SetIP4PEnabled(c.enabled);
    auto [ip, port] = LookupIP4P(Ip(c.ip), "443");
    EXPECT_EQ(ip.String(), c.wantIp) << c.ip;
    EXPECT_EQ(port, c.wantPort) << c.ip;
  }
  log::SetLevel(log::LogLevel::INFO);
  EXPECT_EQ(
      log.Count("Convert IP4P address 2001:0:1234:5678:9abc:1f90:c000:221 to 192.0.2.33:8080"), 1)
      << log.Text();
}

}  // namespace
}  // namespace tessik::resolver
