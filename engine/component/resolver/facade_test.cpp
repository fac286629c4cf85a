#include "component/resolver/facade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <set>
#include <thread>

#include "common/net/deadline/pipe.h"
#include "common/sync/channel.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/hosts.h"
#include "component/resolver/system_dns_blacklist.h"

namespace tessik::resolver {
namespace {

using namespace std::chrono_literals;

net::IpAddr Ip(const char* text) {
  return *net::IpAddr::Parse(text);
}

// Answers from a fixed table of names, or with a fixed error; counts the resets it gets and
// on which thread.
class TableResolver final : public Resolver {
 public:
  std::map<std::string, Result<IpList>> answers;
  std::atomic<int> clears{0}, resets{0};
  std::atomic<std::thread::id> lastThread{};

  void ClearCache() override {
    lastThread = std::this_thread::get_id();
    ++clears;
  }
  void ResetConnection() override {
    lastThread = std::this_thread::get_id();
    ++resets;
  }
  Task<Result<IpList>> LookupIP(context::ContextPtr, std::string host) override {
    co_return Answer(host);
  }
  Task<Result<IpList>> LookupIPv4(context::ContextPtr, std::string host) override {
    co_return Answer(host);
  }
  Task<Result<IpList>> LookupIPv6(context::ContextPtr, std::string host) override {
    co_return Answer(host);
  }

 private:
  Result<IpList> Answer(const std::string& host) {
    auto it = answers.find(host);
    if (it == answers.end()) return IpList{};
    return it->second;
  }
};

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetIPv6Disabled(false);
    r_->answers["dual.test"] = IpList{Ip("2001:db8::6"), Ip("192.0.2.4")};
    r_->answers["many.test"] =
        IpList{Ip("192.0.2.1"), Ip("192.0.2.2"), Ip("2001:db8::1"), Ip("2001:db8::2")};
    r_->answers["v6.test"] = IpList{Ip("2001:db8::6")};
    r_->answers["broken.test"] = Fail(Error::New("upstream broke"));
    SetSystemDnsResolver(system_);
  }
  void TearDown() override {
    SetIPv6Disabled(true);
    SetSystemDnsResolver(nullptr);
    SetConfiguredResolver(nullptr);
    SetConfiguredHosts(nullptr);
    SetConfiguredEnhancer(nullptr);
    SetConfiguredService(nullptr);
  }
  template <typename T>
  T Run(Task<T> task) {
    return BlockOn(workers_.Next(), std::move(task));
  }
  Workers workers_{1};
  std::shared_ptr<TableResolver> r_ = std::make_shared<TableResolver>();
  std::shared_ptr<TableResolver> system_ = std::make_shared<TableResolver>();
};

TEST_F(FacadeTest, ResolveChoosesByFamily) {
  enum Op { Any, Prefer6, V4, V6 };
  struct Case {
    Op op;
    const char* host;
    const char* want;  // one address, or "one of a|b", or the error text
  };
  const Case cases[] = {
      {Any, "dual.test", "192.0.2.4"},
      {Prefer6, "dual.test", "2001:db8::6"},
      {Any, "v6.test", "2001:db8::6"},
      {Prefer6, "many.test", "one of 2001:db8::1|2001:db8::2"},
      {Any, "many.test", "one of 192.0.2.1|192.0.2.2"},
      {V4, "many.test", "one of 192.0.2.1|192.0.2.2"},
      {Any, "nowhere.test", "couldn't find ip: nowhere.test"},
      {V4, "nowhere.test", "couldn't find ip: nowhere.test"},
      {V6, "nowhere.test", "couldn't find ip: nowhere.test"},
      {Any, "broken.test", "upstream broke"},
      {V6, "broken.test", "upstream broke"},
  };
  auto bg = context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.op << " " << c.host);
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
      Result<net::IpAddr> got = c.op == Any ? Run(ResolveIPWithResolver(bg, c.host, r_))
                                : c.op == Prefer6
                                    ? Run(ResolveIPPrefer6WithResolver(bg, c.host, r_))
                                : c.op == V4 ? Run(ResolveIPv4WithResolver(bg, c.host, r_))
                                             : Run(ResolveIPv6WithResolver(bg, c.host, r_));
      seen.insert(got ? got->String() : got.error().Text());
      if (!got && std::string_view(c.want).starts_with("couldn't find ip")) {
        EXPECT_TRUE(Is(got.error(), ErrCouldntFindIP()));
      }
    }
    std::string_view want = c.want;
    if (want.starts_with("one of ")) {
      want.remove_prefix(7);
      std::string a(want.substr(0, want.find('|'))), b(want.substr(want.find('|') + 1));
      std::set<std::string> allowed{a, b};
      for (const auto& s : seen) EXPECT_TRUE(allowed.contains(s)) << s;
      EXPECT_EQ(seen.size(), 2u) << "16 draws from two addresses gave one";
    } else {
      EXPECT_EQ(seen, std::set<std::string>{c.want});
    }
  }
  // ResolveIP uses the configured resolver, or the system resolver when there is none.
  system_->answers["sys.test"] = IpList{Ip("198.51.100.1")};
  EXPECT_EQ(Run(ResolveIP(bg, "sys.test"))->String(), "198.51.100.1");
  SetConfiguredResolver(r_);
  EXPECT_EQ(Run(ResolveIP(bg, "dual.test"))->String(), "192.0.2.4");
}

TEST_F(FacadeTest, HostsComeBeforeTheResolver) {
  auto trie = std::make_shared<trie::DomainTrie<HostValue>>();
  ASSERT_TRUE(trie->Insert("web.test", *NewHostValue({"::ffff:127.0.0.2"})));
  SetConfiguredHosts(std::make_shared<Hosts>(trie));
  auto web = Run(ResolveIPWithResolver(context::Background(), "web.test", r_));
  ASSERT_TRUE(web) << web.error().Text();
  EXPECT_EQ(web->String(), "127.0.0.2");
  SetConfiguredHosts(nullptr);
  EXPECT_FALSE(ConfiguredHosts()->Search("web.test", false).ok);
}

TEST_F(FacadeTest, SortationAddrKeepsOrderAndCountsMappedAsIPv4) {
  auto [v4, v6] = SortationAddr({Ip("::1"), Ip("::ffff:1.1.1.1"), Ip("2.2.2.2"), Ip("fe80::1")});
  EXPECT_EQ(v4, (IpList{Ip("1.1.1.1"), Ip("2.2.2.2")}));
  EXPECT_EQ(v6, (IpList{Ip("::1"), Ip("fe80::1")}));
}

// An enhancer that answers from fixed values and counts what it is asked to do.
class FixedEnhancer final : public Enhancer {
 public:
  int stores = 0;
  bool FakeIPEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const net::IpAddr& ip) override {
    if (ip == Ip("198.18.0.4")) return "web.test";
    return std::nullopt;
  }
  Status FlushFakeIP() override { return Fail("flush failed"); }
  void InsertHostByIP(const net::IpAddr&, std::string_view) override {}
  bool IsExistFakeIP(const net::IpAddr&) override { return true; }
  bool IsFakeBroadcastIP(const net::IpAddr& ip) const override {
    return ip == Ip("198.18.255.255");
  }
  bool IsFakeIP(const net::IpAddr& ip) const override { return ip == Ip("198.18.0.4"); }
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override { ++stores; }
};

TEST_F(FacadeTest, EnhancerForwarders) {
  auto fake = Ip("198.18.0.4");
  auto broadcast = Ip("198.18.255.255");
  // None installed: nothing is fake, nothing is mapped, flushing succeeds.
  EXPECT_EQ(FindHostByIP(fake), std::nullopt);
  EXPECT_FALSE(IsFakeIP(fake));
  EXPECT_FALSE(IsFakeBroadcastIP(broadcast));
  EXPECT_FALSE(MappingEnabled());
  EXPECT_FALSE(FakeIPEnabled());
  EXPECT_TRUE(FlushFakeIP());
  StoreFakePoolState();

  auto enhancer = std::make_shared<FixedEnhancer>();
  SetConfiguredEnhancer(enhancer);
  EXPECT_EQ(FindHostByIP(fake), "web.test");
  EXPECT_EQ(FindHostByIP(broadcast), std::nullopt);
  EXPECT_TRUE(IsFakeIP(fake));
  EXPECT_FALSE(IsFakeIP(broadcast));
  EXPECT_TRUE(IsFakeBroadcastIP(broadcast));
  EXPECT_TRUE(MappingEnabled());
  auto flushed = FlushFakeIP();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().Text(), "flush failed");
  StoreFakePoolState();
  EXPECT_EQ(enhancer->stores, 1);
}

// Answers A questions with one record, fails "fail.test." and answers "big.test." with more
// records than a packet transport carries.
class FixedService final : public Service {
 public:
  Task<Result<dnsmsg::Msg>> ServeMsg(context::ContextPtr, const dnsmsg::Msg& msg) override {
    const auto& q = msg.question.front();
    if (q.name == "fail.test.") co_return Fail("all DNS requests failed");
    dnsmsg::Msg answer;
    answer.id = 999;  // the relay puts the query's id back
    answer.question.push_back({"other.test.", dnsmsg::TypeA, dnsmsg::ClassINET});
    answer.rcode = dnsmsg::RcodeNameError;
    int count = q.name == "big.test." ? 200 : 1;
    for (int i = 0; i < count; ++i) {
      answer.answer.push_back(dnsmsg::NewA(q.name, 60, net::IpAddr::V4(192, 0, 2, i % 250)));
    }
    co_return answer;
  }
};

dnsmsg::Msg Query(const char* name) {
  dnsmsg::Msg m;
  m.SetQuestion(name, dnsmsg::TypeA);
  return m;
}

TEST_F(FacadeTest, ServeMsgAndPacketRelay) {
  auto bg = context::Background();
  auto q = Query("a.test.");
  auto none = Run(ServeMsg(bg, q));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "couldn't find ip");

  // Without a service the relay still answers: a server failure to the query.
  std::vector<uint8_t> buffer(kRelayPacketSize);
  auto wire = *q.Pack();
  auto failed = Run(RelayDnsPacket(bg, wire, buffer, kRelayPacketSize));
  ASSERT_TRUE(failed) << failed.error().Text();
  auto failure = dnsmsg::Msg::FromWire(failed->bytes);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->id, q.id);
  EXPECT_EQ(failure->rcode, dnsmsg::RcodeServerFailure);
  EXPECT_EQ(failure->question, q.question);

  SetConfiguredService(std::make_shared<FixedService>());
  auto fq = Query("fail.test.");
  auto served = Run(RelayDnsPacket(bg, *fq.Pack(), buffer, kRelayPacketSize));
  ASSERT_TRUE(served);
  auto reply = dnsmsg::Msg::FromWire(served->bytes);
  EXPECT_EQ(reply->id, fq.id);
  EXPECT_EQ(reply->rcode, dnsmsg::RcodeServerFailure);
  EXPECT_EQ(reply->question, fq.question);

  // An answer becomes the reply to the query, keeping the answer's RCODE.
  served = Run(RelayDnsPacket(bg, wire, buffer, kRelayPacketSize));
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->inBuffer);
  reply = dnsmsg::Msg::FromWire(served->bytes);
  EXPECT_EQ(reply->id, q.id);
  EXPECT_TRUE(reply->response);
  EXPECT_EQ(reply->question, q.question);
  EXPECT_EQ(reply->rcode, dnsmsg::RcodeNameError);
  EXPECT_EQ(reply->answer.size(), 1u);

  // More than a packet holds: truncated with the flag set; without a limit, whole, in new
  // storage when the buffer is too small.
  auto bq = Query("big.test.");
  served = Run(RelayDnsPacket(bg, *bq.Pack(), buffer, kRelayPacketSize));
  ASSERT_TRUE(served);
  EXPECT_LE(served->bytes.size(), kRelayPacketSize);
  reply = dnsmsg::Msg::FromWire(served->bytes);
  EXPECT_TRUE(reply->truncated);
  EXPECT_LT(reply->answer.size(), 200u);
  served = Run(RelayDnsPacket(bg, *bq.Pack(), buffer, 0));
  ASSERT_TRUE(served);
  EXPECT_FALSE(served->inBuffer);
  EXPECT_EQ(dnsmsg::Msg::FromWire(served->bytes)->answer.size(), 200u);

  // A query that does not decode is an error and nothing is answered.
  std::vector<uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(Run(RelayDnsPacket(bg, junk, buffer, kRelayPacketSize)));
}

std::vector<uint8_t> Framed(std::span<const uint8_t> body, size_t length) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A query padded with a private record so that it packs to exactly `size` bytes.
std::vector<uint8_t> QueryOfSize(const char* name, size_t size) {
  auto q = Query(name);
  std::vector<uint8_t> pad;
  q.extra.emplace_back(".", 65280, dnsmsg::ClassINET, 0, pad);
  size_t base = q.Len();
  pad.resize(size - base);
  q.extra.back().SetData(pad);
  return *q.Pack();
}

struct StreamRun {
  Status result;
  std::vector<dnsmsg::Msg> replies;
};

// Writes `input` into one end of a pipe, runs the stream relay on the other end, and reads
// every framed reply until the relay closes its end.
Task<StreamRun> RunStream(std::vector<uint8_t> input) {
  auto [relayEnd, clientEnd] = deadline::Pipe();
  StreamRun out;
  auto executor = co_await asio::this_coro::executor;
  auto client = std::shared_ptr<net::Conn>(std::move(clientEnd));
  auto replies = std::make_shared<std::vector<dnsmsg::Msg>>();
  auto done = std::make_shared<sync::Channel<int>>(1);
  auto reader = [client, replies, done]() -> Task<void> {
    std::vector<uint8_t> pending;
    std::vector<uint8_t> chunk(4096);
    for (;;) {
      auto n = co_await client->Read(chunk);
      if (!n || *n == 0) break;
      pending.insert(pending.end(), chunk.begin(), chunk.begin() + *n);
      while (pending.size() >= 2) {
        size_t len = (size_t(pending[0]) << 8) | pending[1];
        if (pending.size() < len + 2) break;
        auto msg = dnsmsg::Msg::FromWire(std::span(pending).subspan(2, len));
        if (msg) replies->push_back(std::move(*msg));
        pending.erase(pending.begin(), pending.begin() + 2 + len);
      }
    }
    (void)done->TrySend(1);
  };
  Spawn(executor, reader);
  auto writer = [client, input = std::move(input)]() -> Task<void> {
    (void)co_await client->Write(input);
  };
  Spawn(executor, writer);
  // A short read time-out ends a stream that stops inside a message.
  out.result = co_await RelayDnsConn(context::Background(), *relayEnd, 300ms);
  co_await done->Receive();
  (void)client->Close();
  out.replies = std::move(*replies);
  co_return out;
}

TEST_F(FacadeTest, StreamRelayFraming) {
  SetConfiguredService(std::make_shared<FixedService>());
  auto small = *Query("a.test.").Pack();
  auto largest = QueryOfSize("a.test.", kRelayBufferSize);
  ASSERT_EQ(largest.size(), kRelayBufferSize);

  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    size_t replies;
    const char* error;  // "" for a quiet end
  };
  std::vector<uint8_t> twoThenTooLong = Framed(small, small.size());
  auto second = Framed(largest, largest.size());
  twoThenTooLong.insert(twoThenTooLong.end(), second.begin(), second.end());
  twoThenTooLong.insert(twoThenTooLong.end(), {0x40, 0x01});  // 16385
  std::vector<uint8_t> zero = Framed(small, small.size());
  zero.insert(zero.end(), {0, 0});
  const Case cases[] = {
      {"two messages in order, then a length of 16385", twoThenTooLong, 2, ""},
      {"a length of 0 does not decode", zero, 1, "dns"},
      {"the stream ends inside a message", Framed(small, small.size() + 5), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = BlockOn(workers_.Next(), RunStream(c.input));
    EXPECT_EQ(run.replies.size(), c.replies);
    for (const auto& reply : run.replies) EXPECT_EQ(reply.rcode, dnsmsg::RcodeNameError);
    if (*c.error == '\0') {
      EXPECT_TRUE(run.result) << run.result.error().Text();
    } else {
      EXPECT_FALSE(run.result);
    }
  }
}

TEST_F(FacadeTest, ResetsRunInTasksOfTheirOwn) {
  SetConfiguredResolver(r_);
  ClearCache();
  ResetConnection();
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((r_->clears < 1 || system_->resets < 1 || r_->resets < 1 || system_->clears < 1) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(r_->clears.load(), 1);
  EXPECT_EQ(r_->resets.load(), 1);
  EXPECT_EQ(system_->clears.load(), 1);
  EXPECT_EQ(system_->resets.load(), 1);
  EXPECT_NE(r_->lastThread.load(), std::this_thread::get_id());
  // Without a configured resolver only the system resolver is reached.
  SetConfiguredResolver(nullptr);
  ClearCache();
  while (system_->clears < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(system_->clears.load(), 2);
  EXPECT_EQ(r_->clears.load(), 1);
}

TEST(SystemDnsBlacklistTest, AddRemoveAndTest) {
  AddSystemDnsBlacklist({"198.18.0.2", "fdfe:dcba:9876::2"});
  EXPECT_TRUE(IsSystemDnsBlacklisted({"192.0.2.1", "198.18.0.2"}));
  EXPECT_TRUE(IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"192.0.2.1"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({}));
  RemoveSystemDnsBlacklist({"198.18.0.2"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_TRUE(IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));
  RemoveSystemDnsBlacklist({"fdfe:dcba:9876::2", "never.added"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));
}

}  // namespace
}  // namespace tessik::resolver
