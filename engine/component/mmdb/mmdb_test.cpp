#include "component/mmdb/mmdb.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <maxminddb.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/text/unicode.h"
#include "constant/path.h"
#include "testing/log_capture.h"
#include "testing/netns.h"
#include "testing/tls_peer.h"

// The reader library's value look-up, counted for this thread while a test asks. A walk over
// a list makes a call or two for each entry it reaches, so the count tells how far it went.
// Past the cap every call fails at once: a walk that trusts a made-up length of millions
// then ends within seconds instead of half a minute, and the count still gives it away.
namespace {
thread_local bool countValueCalls = false;
thread_local uint64_t valueCalls = 0;
constexpr uint64_t kValueCallCap = 1 << 16;
}  // namespace

extern "C" int MMDB_aget_value(MMDB_entry_s* const start, MMDB_entry_data_s* const entry_data,
                               const char* const* const path) {
  using Fn = int (*)(MMDB_entry_s*, MMDB_entry_data_s*, const char* const*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "MMDB_aget_value"));
  if (countValueCalls && ++valueCalls > kValueCallCap) return MMDB_INVALID_DATA_ERROR;
  return real(start, entry_data, path);
}

namespace tessik::mmdb {
namespace {

const std::string kWriter =
    std::string(TESSIK_ENGINE_DIR) + "/component/mmdb/testdata/write_mmdb.pl";

std::string Write(const testing::TempDir& dir, const std::string& kind, const std::string& name) {
  const std::string out = dir.path() + "/" + name;
  EXPECT_EQ(testing::RunProgram({"perl", kWriter, kind, out}), 0) << kind;
  return out;
}

net::IpAddr Ip(const char* text) {
  return *net::IpAddr::Parse(text);
}

// The texts and numbers mmdblookup prints for the address, in order.
std::vector<std::string> Lookup(const std::string& file, const std::string& ip) {
  std::string out;
  testing::RunProgram({"mmdblookup", "--file", file, "--ip", ip}, &out);
  std::vector<std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto t = text::TrimSpace(line);
    if (t.ends_with("<utf8_string>")) {
      values.emplace_back(t.substr(1, t.find("\" <") - 1));
    } else if (t.ends_with("<uint32>")) {
      values.emplace_back(t.substr(0, t.find(' ')));
    }
  }
  return values;
}

class Mmdb : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(Mmdb, CountryKinds) {
  auto country = IPReader::Open(Write(dir, "country", "c.mmdb"));
  auto sing = IPReader::Open(Write(dir, "sing", "s.mmdb"));
  auto ovrel = IPReader::Open(Write(dir, "ovrel", "o.mmdb"));
  ASSERT_TRUE(country && sing && ovrel);
  EXPECT_EQ((*country)->Kind(), IPKind::MaxMind);
  EXPECT_EQ((*sing)->Kind(), IPKind::Sing);
  EXPECT_EQ((*ovrel)->Kind(), IPKind::Ovrel);
  using V = std::vector<std::string>;
  EXPECT_EQ((*country)->LookupCode(Ip("198.51.100.9")), V{"zz"});
  EXPECT_EQ((*country)->LookupCode(Ip("::ffff:198.51.100.9")), V{"zz"});
  EXPECT_EQ((*country)->LookupCode(Ip("2001:db8::1")), V{"xa"});
  EXPECT_EQ((*country)->LookupCode(Ip("203.0.113.1")), V{});   // a record without a country
  EXPECT_EQ((*sing)->LookupCode(Ip("2001:db8::1")), V{"XA"});  // unchanged
  EXPECT_EQ((*ovrel)->LookupCode(Ip("198.51.100.9")), (V{"zz", "xa"}));
  EXPECT_EQ((*ovrel)->LookupCode(Ip("192.0.2.1")), V{});
  // Decoded records are kept per thread: readers of one thread never see each other's.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ((*country)->LookupCode(Ip("2001:db8::1")), V{"xa"});
    EXPECT_EQ((*sing)->LookupCode(Ip("2001:db8::1")), V{"XA"});
    EXPECT_EQ((*ovrel)->LookupCode(Ip("2001:db8::1")), V{"XA"});
  }
  for (const auto& r : {*country, *sing, *ovrel}) {
    EXPECT_EQ(r->LookupCode(Ip("100.64.0.1")), V{});
    EXPECT_EQ(r->LookupCode(net::IpAddr()), V{});
  }
}

// The list of 198.51.100.0/24 claims 16843036 entries; the data section holds a filler, "zz",
// "xa", a pointer past the section's end, a pointer to the next range's list, a pointer to
// "xa", "yy" and the next range's list (see write_mmdb.pl). The unreadable pointer is passed
// over, not taken for the list's end.
TEST_F(Mmdb, ListLongerThanItsDataIsReadOnlyAsFarAsTheDataGoes) {
  const std::string file = Write(dir, "ovrel-huge", "h.mmdb");
  auto reader = IPReader::Open(file);
  ASSERT_TRUE(reader);
  valueCalls = 0;
  countValueCalls = true;
  const auto codes = (*reader)->LookupCode(Ip("198.51.100.9"));
  countValueCalls = false;
  EXPECT_EQ(codes, (std::vector<std::string>{"zz", "xa", "xa", "yy"}));
  // Every entry takes at least a byte: no walk over this file needs more calls than it has.
  EXPECT_LE(valueCalls, std::filesystem::file_size(file));
  EXPECT_EQ((*reader)->LookupCode(Ip("2001:db8::1")), std::vector<std::string>{"XA"});
}

TEST_F(Mmdb, AsKinds) {
  auto geolite = ASNReader::Open(Write(dir, "geolite-asn", "g.mmdb"));
  auto ipinfo = ASNReader::Open(Write(dir, "ipinfo-asn", "i.mmdb"));
  auto other = ASNReader::Open(Write(dir, "other-asn", "x.mmdb"));
  ASSERT_TRUE(geolite && ipinfo && other);
  auto g = (*geolite)->LookupASN(Ip("198.51.100.1"));
  EXPECT_EQ(g.number + " " + g.organisation, "64500 Example Networks");
  auto i = (*ipinfo)->LookupASN(Ip("198.51.100.1"));
  EXPECT_EQ(i.number + " " + i.organisation, "64500 Example Networks");
  auto shortAsn = (*ipinfo)->LookupASN(Ip("2001:db8::5"));  // "A": too short for a number
  EXPECT_EQ(shortAsn.number, "");
  EXPECT_EQ(shortAsn.organisation, "Short");
  testing::LogCapture log;
  auto o = (*other)->LookupASN(Ip("198.51.100.1"));
  EXPECT_TRUE(o.number.empty() && o.organisation.empty());
  EXPECT_TRUE(log.Contains("Unsupported ASN type: Other-ASN"));
}

TEST_F(Mmdb, AgreesWithMmdblookup) {
  std::mt19937 rng(99);
  auto randomIp = [&]() -> std::string {
    if (rng() % 4 == 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "2001:db%x::%x", static_cast<unsigned>(7 + rng() % 2),
                    static_cast<unsigned>(rng() % 65536));
      return buf;
    }
    // Mostly around the ranges held, so both hits and misses come up.
    static const uint8_t firsts[][3] = {
        {198, 51, 100}, {198, 51, 101}, {192, 0, 2}, {203, 0, 113}, {127, 0, 0}};
    const auto& f = firsts[rng() % 5];
    return fmt::format("{}.{}.{}.{}", f[0], f[1], f[2], rng() % 256);
  };
  for (const std::string kind : {"country", "sing", "ovrel"}) {
    const std::string file = Write(dir, kind, kind + ".mmdb");
    auto reader = IPReader::Open(file);
    ASSERT_TRUE(reader);
    for (int i = 0; i < 1000; ++i) {
      const std::string ip = randomIp();
      auto expected = Lookup(file, ip);
      if (kind == "country") {
        // Only iso_code texts are written; the note of the record without a country is not one.
        if (!expected.empty() && expected[0] == "no country here") expected.clear();
        for (auto& code : expected) code = text::AsciiToLower(code);
      }
      ASSERT_EQ((*reader)->LookupCode(Ip(ip.c_str())), expected) << kind << " " << ip;
    }
  }
  const std::string file = Write(dir, "geolite-asn", "asn.mmdb");
  auto reader = ASNReader::Open(file);
  ASSERT_TRUE(reader);
  for (int i = 0; i < 1000; ++i) {
    const std::string ip = randomIp();
    const auto expected = Lookup(file, ip);
    const auto got = (*reader)->LookupASN(Ip(ip.c_str()));
    const std::vector<std::string> mine =
        expected.empty() ? std::vector<std::string>{}
                         : std::vector<std::string>{got.number, got.organisation};
    ASSERT_EQ(mine, expected) << ip;
  }
}

TEST_F(Mmdb, BrokenDatabaseGivesEmptyLookupsUntilAReload) {
  const std::string home = constant::path().HomeDir();
  constant::path().SetHomeDir(dir.path());
  const std::string good = Write(dir, "country", "good.mmdb");
  std::filesystem::copy_file(good, dir.path() + "/Country.mmdb");
  std::filesystem::resize_file(dir.path() + "/Country.mmdb", 100);  // truncated
  ReloadIP();
  {
    testing::LogCapture log;
    auto reader = IPInstance();
    EXPECT_FALSE(reader);
    EXPECT_TRUE(log.Contains("Can't load MMDB: "));
    EXPECT_FALSE(Verify(dir.path() + "/Country.mmdb"));
  }
  // Not retried on every look-up: only a reload (or a retry after verification) opens again.
  std::filesystem::copy_file(good, dir.path() + "/Country.mmdb",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(IPInstance());
  RetryIPIfFailed();
  auto reader = IPInstance();
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->LookupCode(Ip("127.0.0.2")), std::vector<std::string>{"zz"});
  ReloadIP();
  constant::path().SetHomeDir(home);
}

}  // namespace
}  // namespace tessik::mmdb
