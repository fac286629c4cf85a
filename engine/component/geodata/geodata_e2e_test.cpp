// Geo rules and rule sets deciding real connections: curl through the tunnel's SOCKS5 test
// front to nginx on 127.0.0.1 and 127.0.0.2.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "component/geodata/geodata.h"
#include "component/mmdb/mmdb.h"
#include "constant/path.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "rules/provider/rule_set.h"
#include "testing/listener_front.h"
#include "testing/log_capture.h"
#include "testing/netns.h"
#include "testing/nginx_peer.h"
#include "testing/tls_peer.h"
#include "testing/tunnel_front.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace tessik::geodata {
namespace {

const std::string kData = std::string(TESSIK_ENGINE_DIR) + "/component/geodata/testdata";
const std::string kWriter =
    std::string(TESSIK_ENGINE_DIR) + "/component/mmdb/testdata/write_mmdb.pl";

class GeoThroughTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    home_ = constant::path().HomeDir();
    constant::path().SetHomeDir(dir.path());
    tunnel::UpdateProxies(testing::BuiltInProxies(), {});
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::OnRunning();
    rules::provider::SetRuleProviderLookup([](std::string_view name) {
      auto table = tunnel::RuleProviders();
      auto it = table.find(name);
      return it == table.end() ? nullptr : it->second;
    });
    ClearGeoIPCache();
    ResetVerified();
    Install();
    auto started = testing::NginxPeer::Start(dir, {"127.0.0.2"});
    ASSERT_TRUE(started) << started.error().Text();
    nginx = std::move(*started);
    nginx->Serve("page.txt", "served\n");
    statistic::DefaultManager().SetJoinHook([this](const statistic::TrackerPtr& t) {
      std::lock_guard lock(mu);
      joined.push_back(t->Info()->Metadata->DstIPASN);
    });
  }
  void TearDown() override {
    statistic::DefaultManager().SetJoinHook(nullptr);
    tunnel::OnSuspend();
    tunnel::UpdateRules({}, {}, {});
    rules::provider::SetRuleProviderLookup(nullptr);
    SetGeodataMode(false);
    ClearGeoIPCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    constant::path().SetHomeDir(home_);
  }

  void SetRules(const std::vector<std::array<std::string, 3>>& lines,
                tunnel::RuleProviderMap providers = {}) {
    tunnel::RuleList list;
    for (const auto& [type, payload, target] : lines) {
      auto r = rules::ParseRule(type, payload, target, {"no-resolve"}, nullptr);
      ASSERT_TRUE(r) << type << ": " << r.error().Text();
      list.push_back(*r);
    }
    list.push_back(*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr));
    tunnel::UpdateRules(std::move(list), {}, std::move(providers));
  }

  // Whether curl through the front gets the page from `host`.
  bool Fetch(testing::ListenerFront& front, const std::string& host) {
    std::string out;
    const int rc = testing::RunProgram(
        {"curl", "-s", "-m", "10", "--socks5", "127.0.0.1:" + std::to_string(front.Port()),
         "http://" + host + ":" + std::to_string(nginx->port) + "/page.txt"},
        &out);
    return rc == 0 && out == "served\n";
  }

  testing::TempDir dir;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::mutex mu;
  std::vector<std::string> joined;
  std::string home_;
};

TEST_F(GeoThroughTunnel, GeoIpFromTheListFile) {
  std::string encoded;
  ASSERT_EQ(testing::RunProgram({"sh", "-c",
                                 "cd " + kData +
                                     " && protoc --encode=tessik.geodata.test.GeoIPList "
                                     "geodata.proto < geoip.txtpb > " +
                                     dir.path() + "/GeoIP.dat"}),
            0);
  SetGeodataMode(true);
  SetRules({{"GEOIP", "zz", "REJECT"}});
  auto front = testing::ListenerFront::Socks();
  EXPECT_FALSE(Fetch(*front, "127.0.0.2"));
  EXPECT_TRUE(Fetch(*front, "127.0.0.1"));
}

TEST_F(GeoThroughTunnel, CountryAndAsDatabases) {
  ASSERT_EQ(testing::RunProgram({"perl", kWriter, "country", dir.path() + "/Country.mmdb"}), 0);
  ASSERT_EQ(testing::RunProgram({"perl", kWriter, "geolite-asn", dir.path() + "/ASN.mmdb"}), 0);
  mmdb::ReloadIP();
  mmdb::ReloadASN();
  SetRules({{"IP-ASN", "64499", "REJECT"}, {"GEOIP", "zz", "REJECT"}});
  auto front = testing::ListenerFront::Socks();
  EXPECT_FALSE(Fetch(*front, "127.0.0.2"));
  EXPECT_TRUE(Fetch(*front, "127.0.0.1"));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(joined.begin(), joined.end(), "64500 Example Networks"), joined.end());
  }

  // A database that breaks after the rules were built: connections go on (no GEOIP match),
  // the error is logged, and a fixed file with a reload restores matching.
  const std::string path = dir.path() + "/Country.mmdb";
  std::filesystem::copy_file(path, dir.path() + "/good.mmdb");
  std::filesystem::resize_file(path, 64);
  mmdb::ReloadIP();
  testing::LogCapture log;
  EXPECT_TRUE(Fetch(*front, "127.0.0.2"));
  EXPECT_TRUE(log.Contains("Can't load MMDB: "));
  std::filesystem::copy_file(dir.path() + "/good.mmdb", path,
                             std::filesystem::copy_options::overwrite_existing);
  mmdb::ReloadIP();
  EXPECT_FALSE(Fetch(*front, "127.0.0.2"));
}

TEST_F(GeoThroughTunnel, RuleSetFollowsItsDownload) {
  nginx->Serve("blocked.txt", "127.0.0.3/32\n");
  auto provider = rules::provider::ParseRuleProvider(
      "blocked",
      utils::Value::parse(R"({"type":"http","behavior":"ipcidr","format":"text","url":")" +
                          nginx->Url("/blocked.txt") + "\"}"),
      nullptr);
  ASSERT_TRUE(provider) << provider.error().Text();
  ASSERT_TRUE(BlockOn(Workers::Default().Next(), (*provider)->Initial()));
  tunnel::RuleProviderMap providers;
  providers["blocked"] = *provider;
  SetRules({{"RULE-SET", "blocked", "REJECT"}}, std::move(providers));
  auto front = testing::ListenerFront::Socks();
  EXPECT_TRUE(Fetch(*front, "127.0.0.1"));
  nginx->Serve("blocked.txt", "127.0.0.1/32\n127.0.0.3/32\n");
  ASSERT_TRUE(BlockOn(Workers::Default().Next(), (*provider)->Update()));
  EXPECT_FALSE(Fetch(*front, "127.0.0.1"));
  EXPECT_TRUE(Fetch(*front, "127.0.0.2"));
}

}  // namespace
}  // namespace tessik::geodata
