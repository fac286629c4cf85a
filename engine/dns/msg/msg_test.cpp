#include "dns/msg/msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessik::dnsmsg {
namespace {

net::IpAddr Ip(std::string_view s) {
  return *net::IpAddr::Parse(s);
}

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

// A message with one record of every kind the engine uses.
Msg FullMessage() {
  Msg m;
  m.id = 0xBEEF;
  m.response = true;
  m.authoritative = true;
  m.recursionDesired = true;
  m.recursionAvailable = true;
  m.question.push_back({"www.example.com.", TypeA, ClassINET});
  m.answer.push_back(*NewCNAME("www.example.com.", 300, "edge.example.com."));
  m.answer.push_back(NewA("edge.example.com.", 60, Ip("192.0.2.1")));
  m.answer.push_back(NewAAAA("edge.example.com.", 60, Ip("2001:db8::1")));
  m.answer.push_back(*NewMX("example.com.", 3600, 10, "mail.example.com."));
  m.answer.push_back(*NewTXT("example.com.", 3600, {"v=spf1 -all", "second \"quoted\""}));
  m.answer.push_back(*NewSRV("_sip._tcp.example.com.", 30, {1, 2, 5060, "sip.example.com."}));
  m.answer.push_back(*NewNameRR("1.2.0.192.in-addr.arpa.", TypePTR, 10, "edge.example.com."));
  SVCB svcb;
  svcb.priority = 1;
  svcb.target = ".";
  svcb.params.push_back({SvcECHConfig, Bytes({0, 3, 1, 2, 3})});
  svcb.params.push_back({SvcAlpn, EncodeAlpn({"h2", "h3"})});
  svcb.params.push_back({SvcIPv4Hint, EncodeHints({Ip("192.0.2.7")}, false)});
  m.answer.push_back(*NewSVCB("example.com.", TypeHTTPS, 300, svcb));
  m.answer.push_back(RR("example.com.", 4000, ClassINET, 5, Bytes({1, 2, 3})));  // unknown type
  m.ns.push_back(*NewNameRR("example.com.", TypeNS, 86400, "ns1.example.com."));
  m.ns.push_back(
      *NewSOA("example.com.", 900,
              {"ns1.example.com.", "hostmaster.example.com.", 2024, 7200, 900, 1209600, 300}));
  RR opt = NewOPT(1232, true);
  EdnsSubnet ecs{1, 24, 0, Ip("198.51.100.77")};
  SetOptions(opt, {{EDNS0SUBNET, *ecs.Encode()}});
  m.extra.push_back(opt);
  return m;
}

TEST(DnsMsg, RoundTripAllKindsWithAndWithoutCompression) {
  Msg m = FullMessage();
  auto plain = m.Pack();
  ASSERT_TRUE(plain) << plain.error().Text();
  m.compress = true;
  auto packed = m.Pack();
  ASSERT_TRUE(packed) << packed.error().Text();
  EXPECT_LT(packed->size(), plain->size());
  EXPECT_EQ(m.Len(), packed->size());

  for (const auto* wire : {&*plain, &*packed}) {
    auto back = Msg::FromWire(*wire);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->id, 0xBEEF);
    EXPECT_TRUE(back->response && back->authoritative && back->recursionDesired &&
                back->recursionAvailable);
    EXPECT_EQ(back->question, m.question);
    EXPECT_EQ(back->answer, m.answer);
    EXPECT_EQ(back->ns, m.ns);
    EXPECT_EQ(back->extra, m.extra);
  }

  // Compressed names take the spelling of the name they point to, so read the plain form.
  auto back = *Msg::FromWire(*plain);
  EXPECT_EQ(back.answer[0].String(), "www.example.com.\t300\tIN\tCNAME\tedge.example.com.");
  EXPECT_EQ(back.answer[1].String(), "edge.example.com.\t60\tIN\tA\t192.0.2.1");
  EXPECT_EQ(back.answer[2].DataString(), "2001:db8::1");
  EXPECT_EQ(back.answer[3].DataString(), "10 mail.example.com.");
  EXPECT_EQ(back.answer[4].DataString(), R"("v=spf1 -all" "second \"quoted\"")");
  EXPECT_EQ(back.answer[5].DataString(), "1 2 5060 sip.example.com.");
  EXPECT_EQ(back.answer[7].DataString(), "1 . alpn=h2,h3 ipv4hint=192.0.2.7 ech=AAMBAgM=");
  EXPECT_EQ(back.answer[8].String(), "example.com.\t5\tIN\tTYPE4000\t\\# 3 010203");
  EXPECT_EQ(back.ns[1].DataString(),
            "ns1.example.com. hostmaster.example.com. 2024 7200 900 1209600 300");

  auto svcb = DecodeSVCB(back.answer[7]);
  ASSERT_TRUE(svcb);
  EXPECT_EQ(svcb->params[0].key, SvcAlpn);  // sorted on build
  EXPECT_EQ(svcb->Alpn(), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ(svcb->Find(SvcECHConfig)->value, Bytes({0, 3, 1, 2, 3}));

  const RR* opt = back.IsEdns0();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(OptUdpSize(*opt), 1232);
  EXPECT_TRUE(OptDo(*opt));
  auto options = DecodeOptions(*opt);
  ASSERT_TRUE(options);
  ASSERT_EQ(options->size(), 1u);
  // 198.51.100.77/24 goes out as its three covered bytes, masked.
  EXPECT_EQ((*options)[0].data, Bytes({0, 1, 24, 0, 198, 51, 100}));
  auto ecs = EdnsSubnet::Decode((*options)[0].data);
  ASSERT_TRUE(ecs);
  EXPECT_EQ(ecs->address, Ip("198.51.100.0"));
}

TEST(DnsMsg, CompressionPointsIntoEarlierNamesCaseInsensitively) {
  Msg m;
  m.compress = true;
  m.question.push_back({"example.com.", TypeA, ClassINET});
  m.answer.push_back(NewA("EXAMPLE.com.", 1, Ip("192.0.2.1")));
  auto wire = m.Pack();
  ASSERT_TRUE(wire);
  // Header 12 + question 13 + 4, then the owner name is one pointer to offset 12.
  ASSERT_EQ(wire->size(), 12u + 17 + 2 + 10 + 4);
  EXPECT_EQ((*wire)[29], 0xC0);
  EXPECT_EQ((*wire)[30], 12);
  auto back = Msg::FromWire(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->answer[0].Name(), "example.com.");  // the pointer target's spelling
}

TEST(DnsMsg, NamesEscapeAndValidate) {
  auto w = NameToWire("a\\.b.c\\032d.");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->len, 1 + 3 + 1 + 3 + 1);
  EXPECT_EQ(WireToName(w->View()), "a\\.b.c\\ d.");
  EXPECT_EQ(WireToName(NameToWire("example.com")->View()), "example.com.");
  EXPECT_EQ(WireToName(NameToWire(".")->View()), ".");

  struct Case {
    std::string name;
    std::string error;
  };
  std::vector<Case> bad = {
      {"", "empty"},
      {"a..b.", "empty label"},
      {".a.", "empty label"},
      {std::string(64, 'x') + ".", "label longer than 63 bytes"},
      {std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
           std::string(60, 'd') + "." + std::string(60, 'e') + ".",
       "name too long"},
      {"a\\", "escape at the end"},
      {"a\\25", "short \\DDD escape"},
      {"a\\300.", "bad \\DDD escape"},
  };
  for (const auto& c : bad) {
    auto r = NameToWire(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
  // 63-byte labels up to 255 bytes are fine.
  std::string longest;
  for (int i = 0; i < 3; ++i) longest += std::string(63, 'a') + ".";
  longest += std::string(61, 'b') + ".";
  EXPECT_TRUE(NameToWire(longest));
  EXPECT_FALSE(NameToWire(longest.substr(0, longest.size() - 1) + "bb."));
}

TEST(DnsMsg, MalformedPacketsGiveClearErrors) {
  // Header: id 1, flags 0x0100, qd 1, an/ns/ar as given.
  auto header = [](int qd, int an, int ar = 0, int flags = 0x0100) {
    return Bytes({0, 1, flags >> 8, flags & 0xFF, 0, qd, 0, an, 0, 0, 0, ar});
  };
  auto with = [](std::vector<uint8_t> a, std::initializer_list<int> b) {
    for (int x : b) a.push_back(uint8_t(x));
    return a;
  };
  const std::initializer_list<int> q = {3, 'f', 'o', 'o', 0, 0, 1, 0, 1};
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    const char* error;
  };
  std::vector<Case> cases = {
      {"empty", {}, "dns: unpacking header: dns: short read"},
      {"short header", Bytes({0, 1, 0}), "short read"},
      {"question runs out", with(header(1, 0), {3, 'f', 'o'}), "dns: unpacking question"},
      {"question without type", with(header(1, 0), {3, 'f', 'o', 'o', 0, 0}), "short read"},
      {"self pointer", with(header(1, 0), {0xC0, 12, 0, 1, 0, 1}), "compression pointer loop"},
      {"forward pointer", with(header(1, 0), {0xC0, 14, 0, 1, 0, 1}), "compression pointer loop"},
      {"two-pointer loop",
       with(with(header(1, 1), q), {0xC0, 33, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4, 0xC0, 21}),
       "compression pointer loop"},
      {"bad label type", with(header(1, 0), {0x40, 0, 0, 1, 0, 1}), "bad label type"},
      {"pointer cut", with(header(1, 0), {0xC0}), "short read"},
      {"record header cut", with(with(header(1, 1), q), {0xC0, 12, 0, 1}), "unpacking answer"},
      {"rdata cut", with(with(header(1, 1), q), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2}),
       "short read"},
      {"A of 3 bytes",
       with(with(header(1, 1), q), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}),
       "bad rdata for A"},
      {"AAAA of 4 bytes",
       with(with(header(1, 1), q), {0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}),
       "bad rdata for AAAA"},
      {"CNAME name past rdata",
       with(with(header(1, 1), q), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 3, 'b', 'a', 'r', 0}),
       "bad rdata for CNAME"},
      {"TXT string past rdata",
       with(with(header(1, 1), q), {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'x'}),
       "bad rdata for TXT"},
      {"HTTPS keys out of order",
       with(with(header(1, 1), q),
            {0xC0, 12, 0, 65, 0, 1, 0, 0, 0, 1, 0, 11, 0, 1, 0, 0, 3, 0, 0, 0, 1, 0, 0}),
       "bad rdata for HTTPS"},
      {"HTTPS param past rdata",
       with(with(header(1, 1), q), {0xC0, 12, 0, 65, 0, 1, 0, 0, 0, 1, 0, 7, 0, 1, 0, 0, 1, 0, 9}),
       "bad rdata for HTTPS"},
      {"OPT option past rdata",
       with(header(0, 0, 1), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 5, 0, 8, 0, 9, 1}),
       "unpacking additional"},
      {"SOA without counters",
       with(with(header(1, 1), q), {0xC0, 12, 0, 6, 0, 1, 0, 0, 0, 1, 0, 4, 0xC0, 12, 0xC0, 12}),
       "bad rdata for SOA"},
  };
  for (const auto& c : cases) {
    auto r = Msg::FromWire(c.wire);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos)
        << c.what << ": " << r.error().Text();
  }
  // A huge forged count in a tiny packet fails quickly instead of reserving memory.
  auto forged = Bytes({0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(Msg::FromWire(forged));
}

TEST(DnsMsg, TruncatedFlagKeepsWholeRecords) {
  Msg m;
  m.SetQuestion("example.com.", TypeA);
  m.response = true;
  for (int i = 0; i < 3; ++i)
    m.answer.push_back(NewA("example.com.", 5, net::IpAddr::V4(1, 1, 1, uint8_t(i))));
  auto wire = *m.Pack();
  wire.resize(wire.size() - 6);  // the last record arrives cut
  EXPECT_FALSE(Msg::FromWire(wire));
  wire[2] |= 0x02;  // TC
  auto back = Msg::FromWire(wire);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->truncated);
  EXPECT_EQ(back->answer.size(), 2u);
}

TEST(DnsMsg, TruncateKeepsOptAndSetsFlag) {
  Msg m;
  m.SetQuestion("example.com.", TypeTXT);
  m.compress = true;
  for (int i = 0; i < 20; ++i)
    m.answer.push_back(*NewTXT("example.com.", 5, {std::string(100, 'x')}));
  m.extra.push_back(NewOPT(4096));
  m.Truncate(512);
  EXPECT_TRUE(m.truncated);
  EXPECT_LE(m.Len(), 512u);
  EXPECT_GT(m.answer.size(), 0u);
  EXPECT_LT(m.answer.size(), 20u);
  ASSERT_EQ(m.extra.size(), 1u);
  EXPECT_EQ(m.extra[0].type, TypeOPT);

  // An upstream's OPT record under another owner than the root is kept as received, and its
  // owner takes room like any other name.
  Msg named;
  named.SetQuestion("example.com.", TypeA);
  for (int i = 0; i < 60; ++i)
    named.answer.push_back(NewA("example.com.", 5, net::IpAddr::V4(192, 0, 2, uint8_t(i))));
  RR opt = NewOPT(512);
  opt.SetName(std::string(60, 'x') + "." + std::string(60, 'y') + ".");
  named.extra.push_back(opt);
  named.Truncate(512);
  EXPECT_TRUE(named.truncated);
  EXPECT_LE(named.Len(), 512u);
  ASSERT_EQ(named.extra.size(), 1u);
  EXPECT_EQ(named.extra[0].Name(), opt.Name());

  Msg small;
  small.SetQuestion("example.com.", TypeA);
  small.answer.push_back(NewA("example.com.", 5, Ip("192.0.2.1")));
  small.Truncate(512);
  EXPECT_FALSE(small.truncated);
  EXPECT_EQ(small.answer.size(), 1u);
}

TEST(DnsMsg, ExtendedRcodeTravelsInOpt) {
  Msg m;
  m.SetQuestion("example.com.", TypeA);
  m.rcode = RcodeBadVers;
  EXPECT_FALSE(m.Pack());
  m.extra.push_back(NewOPT(1232));
  auto wire = m.Pack();
  ASSERT_TRUE(wire);
  auto back = Msg::FromWire(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rcode, RcodeBadVers);
}

TEST(DnsMsg, ReplyHelpersAndTextForms) {
  Msg q;
  q.SetQuestion("Example.COM.", TypeHTTPS);
  q.checkingDisabled = true;
  q.question.push_back({"second.", TypeA, ClassINET});
  Msg r;
  r.authoritative = true;
  r.SetRcode(q, RcodeServerFailure);
  EXPECT_EQ(r.id, q.id);
  EXPECT_TRUE(r.response);
  EXPECT_TRUE(r.recursionDesired);
  EXPECT_TRUE(r.checkingDisabled);
  EXPECT_TRUE(r.authoritative);
  EXPECT_EQ(r.rcode, RcodeServerFailure);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0].String(), ";Example.COM.\tIN\t HTTPS");

  EXPECT_EQ(TypeString(TypeAAAA), "AAAA");
  EXPECT_EQ(TypeString(4000), "TYPE4000");
  EXPECT_EQ(StringToType("https"), TypeHTTPS);
  EXPECT_EQ(StringToType("TYPE99"), 99);
  EXPECT_FALSE(StringToType("nope"));
  EXPECT_TRUE(IsKnownRecordType(TypeAAAA));
  EXPECT_FALSE(IsKnownRecordType(TypeANY));
  EXPECT_FALSE(IsKnownRecordType(4000));
  EXPECT_EQ(RcodeString(RcodeServerFailure), "SERVFAIL");
  EXPECT_EQ(RcodeString(RcodeRefused), "REFUSED");
}

TEST(DnsMsg, LargeRecordsUseHeapAndCopyDeeply) {
  std::string longName;
  for (int i = 0; i < 4; ++i) longName += std::string(60, 'a' + i) + ".";
  RR a = NewA(longName, 5, Ip("192.0.2.1"));
  RR b = a;
  b.SetName("short.");
  EXPECT_EQ(a.Name(), longName);
  EXPECT_EQ(b.Name(), "short.");
  EXPECT_EQ(DecodeAddr(b)->String(), "192.0.2.1");
  RR c = std::move(a);
  EXPECT_EQ(c.Name(), longName);
  c = b;
  EXPECT_EQ(c, b);
}

TEST(DnsMsg, QuestionTextForm) {
  struct Case {
    Question q;
    std::string text;
  };
  const Case cases[] = {
      {{"Example.COM.", TypeA, 1}, ";Example.COM.\tIN\t A"},
      {{"example.com.", TypeHTTPS, 1}, ";example.com.\tIN\t HTTPS"},
      {{"example.com.", 65280, 1}, ";example.com.\tIN\t TYPE65280"},
      {{"version.bind.", TypeTXT, 3}, ";version.bind.\tCH\t TXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.q.String(), c.text);
}

}  // namespace
}  // namespace tessik::dnsmsg
