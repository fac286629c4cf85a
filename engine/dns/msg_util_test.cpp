#include "dns/msg_util.h"

#include <gtest/gtest.h>

namespace tessik::dns::msg_util_test {
namespace {

using namespace dnsmsg;

net::IpAddr Ip(std::string_view s) {
  return *net::IpAddr::Parse(s);
}

TEST(DnsMsgUtil, DomainAndType) {
  Msg q;
  EXPECT_EQ(msgToDomain(q), "");
  EXPECT_EQ(msgToQtype(q), (std::pair<uint16_t, std::string>{0, ""}));
  q.SetQuestion("example.com.", TypeHTTPS);
  EXPECT_EQ(msgToDomain(q), "example.com");
  EXPECT_EQ(msgToQtype(q), (std::pair<uint16_t, std::string>{TypeHTTPS, "HTTPS"}));
  q.question[0].name = "Example.com..";
  EXPECT_EQ(msgToDomain(q), "Example.com");
}

TEST(DnsMsgUtil, AddressesAndLogText) {
  Msg m;
  m.SetQuestion("example.com.", TypeA);
  m.answer.push_back(*NewCNAME("example.com.", 60, "edge.example.com."));
  m.answer.push_back(NewA("edge.example.com.", 60, Ip("192.0.2.1")));
  m.answer.push_back(
      RR("edge.example.com.", TypeAAAA, ClassINET, 60, Ip("::ffff:192.0.2.2").As16Array()));
  m.answer.push_back(RR("edge.example.com.", TypeA, ClassINET, 60, std::vector<uint8_t>{1, 2}));
  auto ips = msgToIP(m);
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[0], Ip("192.0.2.1"));
  EXPECT_EQ(ips[1], Ip("192.0.2.2"));
  EXPECT_TRUE(ips[1].Is4());
  EXPECT_EQ(msgToLogString(m), "[192.0.2.1 192.0.2.2] A");
  Msg empty;
  EXPECT_EQ(msgToLogString(empty), "[] ");
}

TEST(DnsMsgUtil, HttpsSummary) {
  // An ECH configuration list with one version-0xfe0d config whose public name is
  // "public.example".
  std::vector<uint8_t> config = {0xfe, 0x0d, 0x00, 0x00};
  std::vector<uint8_t> body = {0x01, 0x00, 0x20, 0x00, 0x20};
  body.insert(body.end(), 32, 0xAB);
  body.insert(body.end(), {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x0e});
  std::string pn = "public.example";
  body.insert(body.end(), pn.begin(), pn.end());
  body.insert(body.end(), {0x00, 0x00});
  config[2] = uint8_t(body.size() >> 8);
  config[3] = uint8_t(body.size());
  config.insert(config.end(), body.begin(), body.end());
  std::vector<uint8_t> list = {uint8_t(config.size() >> 8), uint8_t(config.size())};
  list.insert(list.end(), config.begin(), config.end());

  Msg m;
  m.SetQuestion("example.com.", TypeHTTPS);
  EXPECT_EQ(msgToLogString(m), "[] HTTPS");
  SVCB first{1, ".", {{SvcIPv6Hint, EncodeHints({Ip("2001:db8::1")}, true)}}};
  SVCB second{2, ".", {{SvcAlpn, EncodeAlpn({"h3", "h2"})}, {SvcECHConfig, list}}};
  m.answer.push_back(*NewSVCB("example.com.", TypeHTTPS, 60, first));
  m.answer.push_back(*NewSVCB("example.com.", TypeHTTPS, 60, second));
  EXPECT_EQ(msgToHTTPSRRInfo(m), "alpn:h3,h2;pn:public.example;ipv6hint");
  EXPECT_EQ(msgToLogString(m), "[alpn:h3,h2;pn:public.example;ipv6hint] HTTPS");
}

TEST(DnsMsgUtil, EmptyAnswer) {
  Msg q;
  q.SetQuestion("example.com.", TypeAAAA);
  q.checkingDisabled = true;
  q.extra.push_back(NewOPT(1232));
  Msg r = handleMsgWithEmptyAnswer(q);
  EXPECT_EQ(r.id, q.id);
  EXPECT_TRUE(r.response && r.authoritative && r.recursionAvailable && r.recursionDesired &&
              r.checkingDisabled);
  EXPECT_EQ(r.rcode, RcodeSuccess);
  EXPECT_EQ(r.question, q.question);
  EXPECT_TRUE(r.answer.empty() && r.ns.empty() && r.extra.empty());
}

}  // namespace
}  // namespace tessik::dns::msg_util_test
