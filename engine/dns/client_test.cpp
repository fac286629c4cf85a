#include "dns/client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "dns/client_plain.h"
#include "testing/dns_peers.h"

namespace tessik::dns {
namespace {

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

Msg Query(std::string_view name, uint16_t type) {
  Msg m;
  m.SetQuestion(name, type);
  return m;
}

// Records the query it was given and answers with a fixed reply.
class FakeClient final : public dnsClient {
 public:
  std::string Address() override { return "fake://upstream"; }
  Task<Result<Msg>> ExchangeContext(context::ContextPtr, const Msg& query) override {
    seen.push_back(query);
    Msg answer = reply;
    answer.SetReply(query);
    co_return answer;
  }
  void ResetConnection() override {}

  std::vector<Msg> seen;
  Msg reply;
};

std::vector<dnsmsg::EdnsOption> SubnetOptions(const Msg& m) {
  std::vector<dnsmsg::EdnsOption> out;
  if (const auto* opt = m.IsEdns0()) {
    auto options = dnsmsg::DecodeOptions(*opt);
    for (auto& o : *options) {
      if (o.code == dnsmsg::EDNS0SUBNET) out.push_back(o);
    }
  }
  return out;
}

int OptCount(const Msg& m) {
  int n = 0;
  for (const auto& rr : m.extra) n += rr.type == dnsmsg::TypeOPT;
  return n;
}

TEST(DnsClient, EcsParameterReadsPrefixesAndAddresses) {
  struct Case {
    std::string ecs;
    std::string prefix;  // "" for no wrapper
  };
  for (const auto& c : std::vector<Case>{{"1.2.3.4", "1.2.3.4/32"},
                                         {"2001:db8::1", "2001:db8::1/128"},
                                         {"1.2.3.4/24", "1.2.3.4/24"},
                                         {"not-an-address", ""},
                                         {"", ""}}) {
    auto inner = std::make_shared<FakeClient>();
    auto wrapped = wrapEdns0Subnet(inner, {{"ecs", c.ecs}});
    auto* ecs = dynamic_cast<clientWithEdns0Subnet*>(wrapped.get());
    if (c.prefix.empty()) {
      EXPECT_EQ(wrapped.get(), inner.get()) << c.ecs;
      continue;
    }
    ASSERT_NE(ecs, nullptr) << c.ecs;
    EXPECT_EQ(ecs->Prefix().String(), c.prefix);
  }
}

TEST(DnsClient, EcsOptionOnTheWireAndOverride) {
  auto inner = std::make_shared<FakeClient>();
  auto wrapped = wrapEdns0Subnet(inner, {{"ecs", "1.2.3.4/24"}});
  Msg q = Query("e.test.", dnsmsg::TypeA);
  ASSERT_TRUE(Await(wrapped->ExchangeContext(context::Background(), q)));
  EXPECT_TRUE(q.extra.empty()) << "the caller's query must stay unchanged";
  const Msg& sent = inner->seen.back();
  ASSERT_EQ(OptCount(sent), 1);
  EXPECT_EQ(sent.extra.back().type, dnsmsg::TypeOPT);
  EXPECT_EQ(sent.extra.back().cls, 0);
  auto options = SubnetOptions(sent);
  ASSERT_EQ(options.size(), 1u);
  // family 1, source 24, scope 0, then the three bytes the prefix covers.
  EXPECT_EQ(options[0].data, (std::vector<uint8_t>{0, 1, 24, 0, 1, 2, 3}));

  // A query that already carries the option keeps it without the override...
  Msg carrying = sent;
  auto kept = wrapEdns0Subnet(inner, {{"ecs", "2001:db8::1"}});
  ASSERT_TRUE(Await(kept->ExchangeContext(context::Background(), carrying)));
  EXPECT_EQ(SubnetOptions(inner->seen.back())[0].data, options[0].data);
  // ...and has it overwritten, not doubled, with it.
  auto overriding = wrapEdns0Subnet(inner, {{"ecs", "2001:db8::1"}, {"ecs-override", "true"}});
  ASSERT_TRUE(Await(overriding->ExchangeContext(context::Background(), carrying)));
  const Msg& over = inner->seen.back();
  EXPECT_EQ(OptCount(over), 1);
  auto replaced = SubnetOptions(over);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].data[1], 2);  // IPv6
  EXPECT_EQ(replaced[0].data[2], 128);
}

TEST(DnsClient, DisabledTypesAnswerEmptyAndFilterReplies) {
  struct Case {
    std::map<std::string, std::string> params;
    std::set<uint16_t> types;
  };
  for (const auto& c : std::vector<Case>{
           {{{"disable-ipv6", "true"}}, {dnsmsg::TypeAAAA}},
           {{{"disable-ipv4", "true"}}, {dnsmsg::TypeA}},
           {{{"disable-ipv4", "TRUE"}, {"disable-ipv6", "yes"}}, {}},
           {{{"disable-qtype-65", "true"}}, {65}},
           {{{"disable-qtype-abc", "true"}, {"disable-qtype-70000", "true"}}, {}},
           {{{"disable-qtype-65", "1"}}, {}},
       }) {
    auto inner = std::make_shared<FakeClient>();
    auto wrapped = wrapDisableTypes(inner, c.params);
    auto* disabled = dynamic_cast<clientWithDisableTypes*>(wrapped.get());
    if (c.types.empty()) {
      EXPECT_EQ(wrapped.get(), inner.get());
    } else {
      ASSERT_NE(disabled, nullptr);
      EXPECT_EQ(disabled->DisableTypes(), c.types);
    }
  }

  auto inner = std::make_shared<FakeClient>();
  inner->reply.answer.push_back(dnsmsg::NewA("d.test.", 60, net::IpAddr::V4(192, 0, 2, 1)));
  inner->reply.answer.push_back(dnsmsg::NewAAAA("d.test.", 60, *net::IpAddr::Parse("2001:db8::1")));
  inner->reply.ns.push_back(dnsmsg::NewAAAA("d.test.", 60, *net::IpAddr::Parse("2001:db8::2")));
  inner->reply.extra.push_back(dnsmsg::NewAAAA("d.test.", 60, *net::IpAddr::Parse("2001:db8::3")));
  // Both wrappers: the empty answer comes before the client-subnet step.
  auto wrapped = wrapDisableTypes(wrapEdns0Subnet(inner, {{"ecs", "1.2.3.4"}}),
                                  {{"disable-ipv6", "true"}, {"ecs", "1.2.3.4"}});
  Msg aaaa = Query("d.test.", dnsmsg::TypeAAAA);
  auto empty = Await(wrapped->ExchangeContext(context::Background(), aaaa));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(inner->seen.empty());
  EXPECT_EQ(empty->rcode, dnsmsg::RcodeSuccess);
  EXPECT_TRUE(empty->authoritative && empty->recursionAvailable);
  EXPECT_TRUE(empty->answer.empty());
  EXPECT_EQ(empty->id, aaaa.id);

  auto a = Await(wrapped->ExchangeContext(context::Background(), Query("d.test.", dnsmsg::TypeA)));
  ASSERT_TRUE(a);
  ASSERT_EQ(inner->seen.size(), 1u);
  EXPECT_EQ(SubnetOptions(inner->seen[0]).size(), 1u);
  ASSERT_EQ(a->answer.size(), 1u);
  EXPECT_EQ(a->answer[0].type, dnsmsg::TypeA);
  EXPECT_TRUE(a->ns.empty());
  EXPECT_TRUE(a->extra.empty());
}

TEST(DnsClient, RCodeClients) {
  auto refused = newRCodeClient("refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)->Address(), "rcode://refused");
  Msg q = Query("r.test.", dnsmsg::TypeA);
  auto reply = Await((*refused)->ExchangeContext(context::Background(), q));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rcode, 5);
  EXPECT_TRUE(reply->response);
  EXPECT_FALSE(q.response);
  EXPECT_EQ(reply->id, q.id);
  EXPECT_EQ(reply->question, q.question);

  auto bad = newRCodeClient("teapot");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported RCode type: teapot");

  // Parameters wrap an rcode upstream like any other, so the race no longer sees it as one.
  NameServer plain;
  plain.Net = "rcode";
  plain.Addr = "refused";
  EXPECT_NE(dynamic_cast<rcodeClient*>(transformOne(plain, nullptr).get()), nullptr);
  NameServer withEcs = plain;
  withEcs.Params = {{"ecs", "1.2.3.4"}};
  EXPECT_EQ(dynamic_cast<rcodeClient*>(transformOne(withEcs, nullptr).get()), nullptr);
}

TEST(DnsClient, AddressForms) {
  auto v6 = newClient("[2001:db8::1]:53", nullptr, "", {}, nullptr, "");
  EXPECT_EQ(v6->Address(), "udp://[2001:db8::1]:53");
  EXPECT_EQ(v6->Host(), "2001:db8::1");
  EXPECT_EQ(newClient("127.0.0.1:53", nullptr, "tcp-tls", {}, nullptr, "")->Address(),
            "tcp://127.0.0.1:53");
  EXPECT_EQ(newClient("127.0.0.1:53", nullptr, "udp", {}, nullptr, "")->Schema(), "udp");
}

TEST(DnsClient, TruncatedUdpReplyIsRetriedOnceOverTcp) {
  std::string chunk(200, 'x');
  std::string why;
  auto peer = testing::DnsmasqPeer::Start(
      {"--txt-record=big.test," + chunk + "," + chunk + "," + chunk + "," + chunk}, why);
  if (!peer) GTEST_SKIP() << why;
  auto udp = newClient(peer->Addr(), nullptr, "udp", {}, nullptr, "");
  Msg q = Query("big.test.", dnsmsg::TypeTXT);  // no OPT: 512-byte UDP answers
  auto reply = Await(udp->ExchangeContext(context::Background(), q));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_FALSE(reply->truncated);
  ASSERT_EQ(reply->answer.size(), 1u);
  auto strings = dnsmsg::DecodeTXT(reply->answer[0]);
  ASSERT_TRUE(strings);
  EXPECT_EQ(strings->size(), 4u);
  EXPECT_EQ(peer->QueryCount("TXT", "big.test"), 2);

  auto tcp = newClient(peer->Addr(), nullptr, "tcp", {}, nullptr, "");
  ASSERT_TRUE(Await(tcp->ExchangeContext(context::Background(), q)));
  EXPECT_EQ(peer->QueryCount("TXT", "big.test"), 3);
}

TEST(DnsClient, CallersContextEndsTheWaitOnASilentServer) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto udp = newClient("127.0.0.1:" + std::to_string(silent.local_endpoint().port()), nullptr, "",
                       {}, nullptr, "");
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(150));
  auto start = std::chrono::steady_clock::now();
  auto reply = Await(udp->ExchangeContext(ctx, Query("s.test.", dnsmsg::TypeA)));
  cancel();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), context::ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tessik::dns
