#include "component/resolver/resolver.h"

#include <gtest/gtest.h>

#include "component/resolver/facade.h"
#include "component/resolver/hosts.h"
#include "log/log.h"
#include "testing/log_capture.h"

namespace tessik::resolver::resolver_test {
namespace {

net::IpAddr Ip(const char* text) {
  return *net::IpAddr::Parse(text);
}

std::string Texts(const Result<IpList>& r) {
  if (!r) return "error: " + r.error().Text();
  std::string out;
  for (const auto& ip : r.value()) out += (out.empty() ? "" : " ") + ip.String();
  return out;
}

// Answers every name with fixed addresses and records what it was asked.
class RecordingResolver final : public Resolver {
 public:
  explicit RecordingResolver(std::string tag) : tag_(std::move(tag)) {}
  bool usable = true;
  std::vector<std::string> calls;
  bool Invalid() const override { return usable; }
  Task<Result<IpList>> LookupIP(context::ContextPtr, std::string host) override {
    calls.push_back(tag_ + " ip " + host);
    co_return IpList{Ip("192.0.2.1"), Ip("2001:db8::1")};
  }
  Task<Result<IpList>> LookupIPv4(context::ContextPtr, std::string host) override {
    calls.push_back(tag_ + " v4 " + host);
    co_return IpList{Ip("192.0.2.1")};
  }
  Task<Result<IpList>> LookupIPv6(context::ContextPtr, std::string host) override {
    calls.push_back(tag_ + " v6 " + host);
    co_return IpList{Ip("2001:db8::1")};
  }
  Task<Result<std::vector<uint8_t>>> ResolveECH(context::ContextPtr, std::string host) override {
    calls.push_back(tag_ + " ech " + host);
    co_return std::vector<uint8_t>{1, 2};
  }

 private:
  std::string tag_;
};

std::shared_ptr<const Hosts> TestHosts() {
  auto trie = std::make_shared<trie::DomainTrie<HostValue>>();
  (void)trie->Insert("hosts.test", *NewHostValue({"10.0.0.1", "fd00::1"}));
  (void)trie->Insert("v6only.test", *NewHostValue({"fd00::2"}));
  (void)trie->Insert("v4only.test", *NewHostValue({"10.0.0.2"}));
  return std::make_shared<Hosts>(trie);
}

class ResolverFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfiguredHosts(TestHosts());
    SetSystemDnsResolver(system_);
  }
  void TearDown() override {
    SetConfiguredHosts(nullptr);
    SetIPv6Disabled(true);
    SetIP4PEnable(false);
    SetSystemDnsResolver(nullptr);
  }
  template <typename T>
  T Run(Task<T> task) {
    return BlockOn(workers_.Next(), std::move(task));
  }
  Workers workers_{1};
  std::shared_ptr<RecordingResolver> given_ = std::make_shared<RecordingResolver>("given");
  std::shared_ptr<RecordingResolver> system_ = std::make_shared<RecordingResolver>("system");
};

TEST_F(ResolverFrontTest, LookupsConsultHostsLiteralsThenResolvers) {
  enum Op { IP, V4, V6 };
  enum Given { None, Usable, Unusable };
  struct Case {
    Op op;
    const char* host;
    Given given;
    bool ipv6Disabled;
    const char* want;
    const char* call;  // the one resolver call expected, or ""
  };
  const Case cases[] = {
      // Hosts first: the whole entry for IP, whatever the IPv6 switch says.
      {IP, "hosts.test", Usable, false, "10.0.0.1 fd00::1", ""},
      {IP, "hosts.test", Usable, true, "10.0.0.1 fd00::1", ""},
      {IP, "v6only.test", None, true, "fd00::2", ""},
      {V4, "hosts.test", Usable, false, "10.0.0.1", ""},
      {V6, "hosts.test", Usable, false, "fd00::1", ""},
      // An entry without the family goes on to the literal test and the resolver.
      {V4, "v6only.test", Usable, false, "192.0.2.1", "given v4 v6only.test"},
      {V6, "v4only.test", Usable, false, "2001:db8::1", "given v6 v4only.test"},
      // Literals: unmapped; the other family is an error.
      {V4, "::ffff:192.0.2.1", Usable, false, "192.0.2.1", ""},
      {V6, "::ffff:192.0.2.1", Usable, false, "error: ip version error", ""},
      {V4, "::1", None, false, "error: ip version error", ""},
      {V6, "::1", None, false, "::1", ""},
      {IP, "::ffff:1.2.3.4", None, false, "1.2.3.4", ""},
      {IP, "2001:db8::7", None, false, "2001:db8::7", ""},
      // A usable resolver also gets literals for IP look-ups.
      {IP, "1.2.3.4", Usable, false, "192.0.2.1 2001:db8::1", "given ip 1.2.3.4"},
      // IPv6 disabled: IP asks a usable resolver for IPv4 only; without one the IPv4 form
      // runs, so an IPv6 literal is a version error; IPv6 look-ups are refused.
      {IP, "name.test", Usable, true, "192.0.2.1", "given v4 name.test"},
      {IP, "name.test", None, true, "192.0.2.1", "system v4 name.test"},
      {IP, "::1", None, true, "error: ip version error", ""},
      {V6, "name.test", Usable, true, "error: ipv6 disabled", ""},
      {V6, "hosts.test", Usable, true, "error: ipv6 disabled", ""},
      // A resolver that is not usable is passed over for the system resolver.
      {IP, "name.test", Unusable, false, "192.0.2.1 2001:db8::1", "system ip name.test"},
      {V4, "name.test", Unusable, false, "192.0.2.1", "system v4 name.test"},
      {V6, "name.test", None, false, "2001:db8::1", "system v6 name.test"},
      {IP, "name.test", Usable, false, "192.0.2.1 2001:db8::1", "given ip name.test"},
  };
  auto bg = context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.op << " " << c.host << " given=" << c.given
                                      << " ipv6Disabled=" << c.ipv6Disabled);
    SetIPv6Disabled(c.ipv6Disabled);
    given_->usable = c.given == Usable;
    given_->calls.clear();
    system_->calls.clear();
    ResolverPtr r = c.given == None ? nullptr : given_;
    Result<IpList> got = c.op == IP   ? Run(LookupIPWithResolver(bg, c.host, r))
                         : c.op == V4 ? Run(LookupIPv4WithResolver(bg, c.host, r))
                                      : Run(LookupIPv6WithResolver(bg, c.host, r));
    EXPECT_EQ(Texts(got), c.want);
    std::vector<std::string> calls = given_->calls;
    calls.insert(calls.end(), system_->calls.begin(), system_->calls.end());
    if (*c.call == '\0') {
      EXPECT_TRUE(calls.empty()) << calls.front();
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
  }
  // The family errors are the facade's own, recognisable wherever they surface.
  SetIPv6Disabled(true);
  auto refused = Run(LookupIPv6WithResolver(bg, "name.test", nullptr));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrIPv6Disabled()));
  auto version = Run(LookupIPv4WithResolver(bg, "::1", nullptr));
  ASSERT_FALSE(version);
  EXPECT_TRUE(Is(version.error(), ErrIPVersion()));
}

TEST_F(ResolverFrontTest, EchComesFromAUsableResolverElseTheSystem) {
  auto bg = context::Background();
  EXPECT_EQ(Run(ResolveECHWithResolver(bg, "hosts.test", given_)), (std::vector<uint8_t>{1, 2}));
  given_->usable = false;
  EXPECT_TRUE(Run(ResolveECHWithResolver(bg, "ech.test", given_)));
  EXPECT_TRUE(Run(ResolveECHWithResolver(bg, "ech.test", nullptr)));
  EXPECT_EQ(given_->calls, std::vector<std::string>{"given ech hosts.test"});
  EXPECT_EQ(system_->calls,
            (std::vector<std::string>{"system ech ech.test", "system ech ech.test"}));
}

TEST_F(ResolverFrontTest, IP4PConversion) {
  struct Case {
    const char* ip;
    bool enabled;
    const char* wantIp;
    const char* wantPort;
  };
  const Case cases[] = {
      {"2001:0000:0000:0000:0000:1f90:c000:0201", true, "192.0.2.1", "8080"},
      // Bytes 4 to 9 are not examined.
      {"2001:0:1234:5678:9abc:1f90:c000:221", true, "192.0.2.33", "8080"},
      {"2001:0:1234:5678:9abc:1f90:c000:221", false, "2001:0:1234:5678:9abc:1f90:c000:221", "443"},
      {"2001:db8::1", true, "2001:db8::1", "443"},
      {"32.1.0.0", true, "32.1.0.0", "443"},
      {"192.0.2.1", true, "192.0.2.1", "443"},
  };
  log::SetLevel(log::LogLevel::DEBUG);
  testing::LogCapture log;
  for (const auto& c : cases) {
    SetIP4PEnable(c.enabled);
    auto [ip, port] = LookupIP4P(Ip(c.ip), "443");
    EXPECT_EQ(ip.String(), c.wantIp) << c.ip;
    EXPECT_EQ(port, c.wantPort) << c.ip;
  }
  log::SetLevel(log::LogLevel::INFO);
  EXPECT_EQ(log.Count("Convert IP4P address 2001::1f90:c000:201 to 192.0.2.1:8080"), 1)
      << log.Text();
}

TEST(ResolverSwitchesTest, DisableSystemHostsReading) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {{"1", true},      {"t", true},    {"T", true},     {"TRUE", true},
                        {"true", true},   {"True", true}, {"0", false},    {"f", false},
                        {"FALSE", false}, {"yes", false}, {"tRUE", false}, {"", false},
                        {nullptr, false}, {" 1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseBoolEnv(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(ResolverSwitchesTest, SystemHostsFileOnlyWhenEnabled) {
  // The hosts table falls back to the system hosts file only while the process-wide switch
  // allows it (and the environment does not forbid it).
  int reads = 0;
  Hosts::SystemHosts system;
  system.lookup = [&](std::string_view) {
    ++reads;
    return hosts::StaticHost{{"203.0.113.9"}, "sys.test."};
  };
  Hosts table(nullptr, system);
  SetSystemHostsEnabled(false);
  EXPECT_FALSE(table.Search("sys.test", false).ok);
  SetSystemHostsEnabled(true);
  EXPECT_EQ(table.Search("sys.test", false).ok, !SystemHostsDisabled());
  SetSystemHostsEnabled(false);
  EXPECT_EQ(reads, SystemHostsDisabled() ? 0 : 1);
}

}  // namespace
}  // namespace tessik::resolver::resolver_test
