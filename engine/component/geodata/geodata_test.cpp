#include "component/geodata/geodata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/read_file.h"
#include "component/geodata/geodata_file.h"
#include "component/geodata/loader.h"
#include "component/mmdb/mmdb.h"
#include "constant/path.h"
#include "rules/common/geoip.h"
#include "rules/common/geosite.h"
#include "rules/common/ipasn.h"
#include "testing/log_capture.h"
#include "testing/netns.h"
#include "testing/nginx_peer.h"
#include "testing/tls_peer.h"

namespace tessik::geodata::geodata_test {
namespace {

const std::string kData = std::string(TESSIK_ENGINE_DIR) + "/component/geodata/testdata";

// Encodes a text-format message of the fixture schema with protoc.
std::string Encode(const std::string& type, const std::string& textFile) {
  std::string out;
  const int rc =
      testing::RunProgram({"sh", "-c",
                           "cd " + kData + " && protoc --encode=tessik.geodata.test." + type +
                               " geodata.proto < " + textFile + " | od -An -v -tx1"},
                          &out);
  EXPECT_EQ(rc, 0) << type;
  std::string bytes;
  std::istringstream hex(out);
  for (std::string byte; hex >> byte;)
    bytes.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return bytes;
}

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class GeoData : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = constant::path().HomeDir();
    constant::path().SetHomeDir(dir.path());
    site = Encode("GeoSiteList", "geosite.txtpb");
    ip = Encode("GeoIPList", "geoip.txtpb");
    SetLoader("memc");
    SetSiteMatcher("succinct");
    SetGeodataMode(true);
    SetGeoXUrl({});
    ClearGeoSiteCache();
    ClearGeoIPCache();
    ResetVerified();
    Install();
  }
  void TearDown() override {
    ClearGeoSiteCache();
    ClearGeoIPCache();
    ResetVerified();
    SetGeodataMode(false);
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    constant::path().SetHomeDir(home_);
  }
  void Place() {
    WriteFile(dir.path() + "/GeoSite.dat", site);
    WriteFile(dir.path() + "/GeoIP.dat", ip);
  }

  testing::TempDir dir;
  std::string site, ip;
  std::string home_;
};

std::string Describe(const std::vector<router::DomainRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    out += std::to_string(r.type) + ":" + r.value;
    for (const auto& a : r.attribute) out += "@" + a.key;
    out += ";";
  }
  return out;
}

TEST_F(GeoData, BothLoadersGiveTheSameRecords) {
  Place();
  auto standard = *GetGeoDataLoader("standard");
  auto memc = *GetGeoDataLoader("memconservative");
  for (const char* code : {"cn", "CN", "xa", "zz"}) {
    auto a = standard->LoadSiteByPath("GeoSite.dat", code);
    auto b = memc->LoadSiteByPath("GeoSite.dat", code);
    ASSERT_TRUE(a && b) << code;
    EXPECT_EQ(Describe(*a), Describe(*b)) << code;
    auto bytes = standard->LoadSiteByBytes(Bytes(site), code);
    EXPECT_EQ(Describe(*bytes), Describe(*a));
  }
  for (const char* code : {"cn", "zz", "XA"}) {  // stored in upper case, asked in lower
    auto a = standard->LoadIPByPath("GeoIP.dat", code);
    auto b = memc->LoadIPByPath("GeoIP.dat", code);
    ASSERT_TRUE(a && b) << code;
    ASSERT_EQ(a->size(), b->size());
    for (size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i].ip, (*b)[i].ip);
  }
  EXPECT_EQ(standard->LoadSiteByPath("GeoSite.dat", "yy").error().Text(), "list yy not found");
  EXPECT_EQ(memc->LoadSiteByPath("GeoSite.dat", "yy").error().Text(),
            "failed to decode geodata file: GeoSite.dat, base error: list yy not found in "
            "GeoSite.dat");
  EXPECT_EQ(memc->LoadIPByPath("GeoIP.dat", "yy").error().Text(),
            "failed to decode geodata file: GeoIP.dat, base error: country code yy not found "
            "in GeoIP.dat");
  EXPECT_EQ(memc->LoadSiteByBytes(Bytes(site), "cn").error().Text(),
            "memConservative do not support LoadSiteByBytes");
  EXPECT_EQ(GetGeoDataLoader("fast").error().Text(), "unable to locate GeoData loader fast");
}

TEST_F(GeoData, EntryWithItsCodeLastFallsBackToTheWholeFile) {
  // Concatenated messages merge: the domain field comes before the code.
  std::string odd =
      Encode("GeoSite", "geosite_domain_only.txtpb") + Encode("GeoSite", "geosite_code_only.txtpb");
  site = "\x0a" + Varint(odd.size()) + odd + site;
  Place();
  testing::LogCapture log;
  auto records = (*GetGeoDataLoader("memconservative"))->LoadSiteByPath("GeoSite.dat", "yy");
  ASSERT_TRUE(records) << records.error().Text();
  EXPECT_EQ(Describe(*records), "2:late.test;");
  EXPECT_TRUE(
      log.Contains("failed to decode geosite file: GeoSite.dat, fallback to the original "
                   "ReadFile method"));
}

TEST_F(GeoData, EntryTooShortForItsCodeFailsTheScan) {
  // The code's tag and length lie past the end of their entry; the length is never trusted.
  const std::string huge = Varint(uint64_t{1} << 50);
  const std::string files[] = {
      std::string("\x0a\x00\x0a", 3) + huge + "xa",
      std::string("\x0a\x01\x0a", 3) + huge + "xa",
  };
  for (const auto& file : files) {
    WriteFile(dir.path() + "/GeoSite.dat", file + site);
    EXPECT_EQ(ScanEntry(dir.path() + "/GeoSite.dat", "xa").error().Text(), "invalid geodata file");
    auto records = (*GetGeoDataLoader("memconservative"))->LoadSiteByPath("GeoSite.dat", "xa");
    EXPECT_FALSE(records);
  }
}

TEST_F(GeoData, RuleTexts) {
  Place();
  auto xa = LoadGeoSiteMatcher("xa");
  auto notXa = LoadGeoSiteMatcher("!xa");
  ASSERT_TRUE(xa && notXa);
  EXPECT_TRUE((*xa)->ApplyDomain("plain.test"));
  EXPECT_FALSE((*notXa)->ApplyDomain("plain.test"));
  EXPECT_TRUE((*notXa)->ApplyDomain("other.test"));
  EXPECT_EQ((*notXa)->Count(), 5);

  auto ads = LoadGeoSiteMatcher("xa@ads");
  ASSERT_TRUE(ads);
  EXPECT_EQ((*ads)->Count(), 2);
  EXPECT_TRUE((*ads)->ApplyDomain("a.ads.example.com"));
  EXPECT_FALSE((*ads)->ApplyDomain("plain.test"));
  auto shop = LoadGeoSiteMatcher("XA@ads@ shop ");
  EXPECT_EQ((*shop)->Count(), 1);

  testing::LogCapture log;
  ClearGeoSiteCache();
  auto whole = LoadGeoSiteMatcher("xa@");
  EXPECT_EQ((*whole)->Count(), 5);
  EXPECT_TRUE(log.Contains("empty attribute list: xa@"));
  auto none = LoadGeoSiteMatcher("xa@nope");
  EXPECT_EQ((*none)->Count(), 0);
  EXPECT_TRUE(log.Contains("attribute match no rule: geosite: xa@nope"));

  EXPECT_EQ(LoadGeoSiteMatcher("").error().Text(), "country code could not be empty");
  EXPECT_EQ(LoadGeoSiteMatcher("!").error().Text(), "country code could not be empty");
  EXPECT_EQ(LoadGeoSiteMatcher(" @ads").error().Text(), "empty listname in rule:  @ads");
  EXPECT_FALSE(LoadGeoSiteMatcher("yy"));
  EXPECT_EQ(Verify("other.dat").error().Text(), "not support name");

  SetSiteMatcher("hybrid");
  ClearGeoSiteCache();
  auto hash = LoadGeoSiteMatcher("xa");
  EXPECT_TRUE((*hash)->ApplyDomain("RE12.test"));  // lower-cased before the pattern
}

TEST_F(GeoData, RulesUseTheInstalledData) {
  Place();
  auto geosite = rules::common::NewGEOSITE("xa", "PROXY");
  ASSERT_TRUE(geosite) << geosite.error().Text();
  EXPECT_EQ((*geosite)->GetRecodeSize(), 5);
  auto geoip = rules::common::NewGEOIP("ZZ", "REJECT", false, true);
  ASSERT_TRUE(geoip) << geoip.error().Text();
  EXPECT_TRUE((*geoip)->MatchIp(*net::IpAddr::Parse("127.0.0.2")));
  EXPECT_FALSE((*geoip)->MatchIp(*net::IpAddr::Parse("127.0.0.1")));
  EXPECT_TRUE((*geoip)->MatchIp(*net::IpAddr::Parse("2001:db8::1")));
  rules::common::DnsFallbackFilter filter(*geoip);
  EXPECT_TRUE(filter.MatchIp(*net::IpAddr::Parse("203.0.113.1")));
  EXPECT_FALSE(filter.MatchIp(*net::IpAddr::Parse("198.51.100.1")));

  // MaxMind mode: the country and AS databases.
  const std::string writer =
      std::string(TESSIK_ENGINE_DIR) + "/component/mmdb/testdata/write_mmdb.pl";
  ASSERT_EQ(testing::RunProgram({"perl", writer, "country", dir.path() + "/Country.mmdb"}), 0);
  ASSERT_EQ(testing::RunProgram({"perl", writer, "geolite-asn", dir.path() + "/ASN.mmdb"}), 0);
  SetGeodataMode(false);
  mmdb::ReloadIP();
  mmdb::ReloadASN();
  auto maxmind = rules::common::NewGEOIP("zz", "REJECT", false, true);
  ASSERT_TRUE(maxmind) << maxmind.error().Text();
  EXPECT_TRUE((*maxmind)->MatchIp(*net::IpAddr::Parse("127.0.0.2")));
  EXPECT_FALSE((*maxmind)->MatchIp(*net::IpAddr::Parse("127.0.0.1")));
  auto asn = rules::common::NewIPASN("64500", "DIRECT", false, true);
  ASSERT_TRUE(asn) << asn.error().Text();
  constant::Metadata metadata;
  metadata.DstIP = *net::IpAddr::Parse("127.0.0.2");
  constant::RuleMatchHelper helper;
  EXPECT_TRUE((*asn)->TryMatch(metadata, helper).Matched());
  EXPECT_EQ(metadata.DstIPASN, "64500 Example Networks");
}

TEST_F(GeoData, DownloadsOnlyKeepVerifiedFiles) {
  auto nginx = testing::NginxPeer::Start(dir);
  ASSERT_TRUE(nginx) << nginx.error().Text();
  auto& server = **nginx;
  // The home directory is separate from what nginx serves.
  const std::string home = dir.path() + "/home";
  std::filesystem::create_directories(home);
  constant::path().SetHomeDir(home);
  const std::string sitePath = home + "/GeoSite.dat";

  server.Serve("site.dat", site);
  server.Serve("garbage.dat", std::string(3000, '\x0a'));
  SetGeoXUrl({"", server.Url("/missing.dat?token=secret"), "", ""});
  testing::LogCapture log;
  auto st = InitGeoSite();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "can't download GeoSite.dat: 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(sitePath));
  EXPECT_TRUE(log.Contains("Can't find GeoSite.dat, start download"));

  SetGeoXUrl({"", server.Url("/garbage.dat"), "", ""});
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(InitGeoSite());
    EXPECT_FALSE(std::filesystem::exists(sitePath));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home),
                          std::filesystem::directory_iterator()),
            0);  // no temporary file left either

  SetGeoXUrl({"", server.Url("/site.dat"), "", ""});
  ASSERT_TRUE(InitGeoSite());
  EXPECT_EQ(*ReadSmallFile(sitePath), site);
  EXPECT_TRUE(log.Contains("Download GeoSite.dat finish"));
  EXPECT_TRUE(GeoSiteUsed());

  // A file that does not verify is replaced; when the replacement is bad too, nothing stays.
  WriteFile(sitePath, "broken");
  ResetVerified();
  ClearGeoSiteCache();
  SetGeoXUrl({"", server.Url("/garbage.dat"), "", ""});
  auto again = InitGeoSite();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Text().starts_with("can't download GeoSite.dat: "));
  EXPECT_TRUE(log.Contains("GeoSite.dat invalid, remove and download: "));
  EXPECT_FALSE(std::filesystem::exists(sitePath));
  EXPECT_FALSE(log.Contains("secret"));
}

TEST_F(GeoData, HostileListFilesFailCleanly) {
  std::mt19937 rng(1234);
  const std::string seeds[] = {site, ip};
  for (int i = 0; i < 10000; ++i) {
    std::string data = seeds[i % 2];
    const int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          data[rng() % data.size()] = static_cast<char>(rng());
          break;
        case 1:
          data.resize(rng() % data.size() + 1);
          break;
        case 2:
          data.insert(rng() % data.size(), Varint(uint64_t{1} << (rng() % 63)));
          break;
        default:
          data[rng() % data.size()] = '\xff';
          break;
      }
    }
    (void)DecodeGeoSiteList(Bytes(data));
    (void)DecodeGeoIPList(Bytes(data));
    if (i % 50 == 0) {
      WriteFile(dir.path() + "/GeoSite.dat", data);
      (void)(*GetGeoDataLoader("memconservative"))->LoadSiteByPath("GeoSite.dat", "xa");
    }
  }
}

}  // namespace
}  // namespace tessik::geodata::geodata_test
