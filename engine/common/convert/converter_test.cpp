#include "common/convert/converter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "common/base64/base64.h"
#include "common/convert/link_url.h"
#include "common/convert/share_link.h"
#include "common/read_file.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/mutate.h"

namespace tessik::convert {
namespace {

using utils::Value;

std::string TestData(const std::string& name) {
  return std::string(TESSIK_ENGINE_DIR) + "/common/convert/testdata/" + name;
}

std::string ReadFile(const std::string& path) {
  return ReadSmallFile(path).value_or("");
}

// The maps with their keys in byte order, as the core writes maps.
std::string GoldenForm(const std::vector<Value>& proxies) {
  nlohmann::json list = nlohmann::json::array();
  for (const Value& proxy : proxies) list.push_back(nlohmann::json::parse(proxy.dump()));
  return list.dump(2) + "\n";
}

std::string Convert(std::string_view text) {
  SeedRandom(7);
  auto proxies = ConvertsV2Ray(text);
  if (!proxies) return "error: " + proxies.error().Text();
  return GoldenForm(*proxies);
}

// Every scheme and variant, one link per line (comments, blank lines, carriage returns and
// foreign schemes among them), against the maps a reviewer checked by hand. Set
// TESSIK_UPDATE_GOLDEN=1 to rewrite the file after a deliberate change.
TEST(ConvertsV2RayTest, LinksGiveTheGoldenMapsPlainAndInBase64) {
  const std::string links = ReadFile(TestData("links.txt"));
  ASSERT_FALSE(links.empty());
  const std::string converted = Convert(links);
  if (std::getenv("TESSIK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(TestData("links.golden.json"), std::ios::binary) << converted;
  }
  EXPECT_EQ(converted, ReadFile(TestData("links.golden.json")));

  // The same subscription in Base64: padded in one line, wrapped, and unpadded.
  const std::string padded = base64::Encode(links);
  std::string wrapped;
  for (size_t i = 0; i < padded.size(); i += 76) wrapped += padded.substr(i, 76) + "\r\n";
  std::string unpadded = padded;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  for (const std::string& form : {padded, wrapped, unpadded}) {
    EXPECT_EQ(Convert(form), converted);
  }
}

TEST(ConvertsV2RayTest, FailingTransportParametersAreLoggedAndSkipped) {
  testing::LogCapture logs;
  auto proxies = ConvertsV2Ray(
      "vless://id@bad.example.com:80?type=ws&ed=abc#bad\n"
      "vless://id@noport.example.com?type=tcp#same\n"
      "vless://id@ok.example.com:80#same\n");
  ASSERT_TRUE(proxies);
  ASSERT_EQ(proxies->size(), 1u);
  // The failed link's name still counts.
  EXPECT_EQ((*proxies)[0]["name"], "same-01");
  EXPECT_TRUE(
      logs.Contains("error:bad WebSocket max early data size: parsing \"abc\": invalid "
                    "syntax line:vless://id@bad.example.com:80?type=ws&ed=abc#bad"));
  EXPECT_TRUE(logs.Contains("error:url.Port() is empty line:vless://id@noport.example.com"));
}

TEST(ConvertsV2RayTest, TextsWithoutAProxyFail) {
  for (std::string_view text :
       {"", "\n\n", "# nothing\nfoo://bar\n", "ssr://bm90IGJhc2U2NA", "trojan://%zz@h:1"}) {
    auto proxies = ConvertsV2Ray(text);
    ASSERT_FALSE(proxies) << text;
    EXPECT_EQ(proxies.error().Text(), "convert v2ray subscribe error: format invalid");
  }
}

TEST(ShareLinkTest, UniqueNamesCountRepeats) {
  NameCounter names;
  EXPECT_EQ(uniqueName(names, "Tokyo"), "Tokyo");
  EXPECT_EQ(uniqueName(names, "Tokyo"), "Tokyo-01");
  EXPECT_EQ(uniqueName(names, "Tokyo"), "Tokyo-02");
  EXPECT_EQ(uniqueName(names, "Tokyo-01"), "Tokyo-01");  // produced names are not recorded
  EXPECT_EQ(uniqueName(names, ""), "");
  EXPECT_EQ(uniqueName(names, ""), "-01");
  for (int i = 3; i <= 100; ++i) uniqueName(names, "Tokyo");
  EXPECT_EQ(uniqueName(names, "Tokyo"), "Tokyo-101");
}

TEST(ShareLinkTest, UserAgentsHaveTheirFormAndShares) {
  std::set<std::string_view> distinct(browserUserAgents.begin(), browserUserAgents.end());
  EXPECT_EQ(distinct.size(), 250u);
  int windows = 0, android = 0, linux = 0, mac = 0;
  for (std::string_view agent : browserUserAgents) {
    EXPECT_TRUE(agent.starts_with("Mozilla/5.0 (")) << agent;
    EXPECT_TRUE(agent.contains(") AppleWebKit/") && agent.contains(" (KHTML, like Gecko) Chrome/"))
        << agent;
    if (agent.contains("(Windows")) ++windows;
    if (agent.contains("Android")) {
      ++android;
      EXPECT_TRUE(agent.contains(" Mobile Safari/")) << agent;
    } else {
      EXPECT_TRUE(agent.contains(" Safari/") && !agent.contains("Mobile")) << agent;
    }
    if (agent.contains("(X11;")) ++linux;
    if (agent.contains("(Macintosh;")) ++mac;
  }
  EXPECT_EQ(windows, 191);
  EXPECT_EQ(android, 45);
  EXPECT_EQ(linux, 9);
  EXPECT_EQ(mac, 5);
  EXPECT_EQ(browserUserAgents[0],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/65.0.3325.162 Safari/537.36");
  EXPECT_TRUE(distinct.contains(
      "Mozilla/5.0 (Linux; Android 7.0; Moto C Build/NRD90M.059) AppleWebKit/537.36 (KHTML, "
      "like Gecko) Chrome/69.0.3497.100 Mobile Safari/537.36"));
  int dotted = 0;
  for (std::string_view suffix : randomHostSuffixes) dotted += suffix.starts_with('.');
  EXPECT_EQ(dotted, 19);
}

TEST(ShareLinkTest, RandomHostsHaveTheirShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string host = RandHost();
    // 3 + "---" + 2 + "-" + 8 characters, then one of the suffixes.
    ASSERT_GT(host.size(), 17u) << host;
    EXPECT_EQ(host.substr(3, 3), "---") << host;
    EXPECT_EQ(host[8], '-') << host;
    for (size_t at : {0, 1, 2, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}) {
      const char c = host[at];
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << host;
    }
    const std::string_view suffix = std::string_view(host).substr(17);
    EXPECT_NE(std::find(randomHostSuffixes.begin(), randomHostSuffixes.end(), suffix),
              randomHostSuffixes.end())
        << host;
    seen.insert(host);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ShareLinkTest, SetUserAgentFillsOnlyAMissingOne) {
  httpclient::Header header;
  header.Set("User-Agent", "");
  SetUserAgent(header);
  EXPECT_NE(std::find(browserUserAgents.begin(), browserUserAgents.end(), header.Get("User-Agent")),
            browserUserAgents.end());
  header.Set("User-Agent", "mine/1.0");
  SetUserAgent(header);
  EXPECT_EQ(header.Get("User-Agent"), "mine/1.0");
}

TEST(ShareLinkTest, XhttpExtraReadsOnlyValuesOfTheNamedTypes) {
  Value options = Value::object();
  parseXHTTPExtra(Value::parse(R"({"uplinkChunkSize":"1000","scMaxEachPostBytes":1000.7,)"
                               R"("noGRPCHeader":false,"xPaddingObfsMode":false,"xPaddingKey":"",)"
                               R"("xmux":{},"downloadSettings":{"security":"none"}})"),
                  options);
  EXPECT_EQ(options.dump(), R"({"x-padding-obfs-mode":false,"sc-max-each-post-bytes":1000})");
}

TEST(LinkURLTest, LinksParseAsSubscriptionsWriteThem) {
  auto url = ParseLinkURL(
      "VLESS://u%40x:p%3Aw@[2001:db8::1]:443/p%20a?x=1&x=2&y=a+b#%F0%9F%87%AD%F0%9F%87%B0 HK");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "vless");
  EXPECT_EQ(url->username, "u@x");
  EXPECT_EQ(url->password, "p:w");
  EXPECT_EQ(url->UserText(), "u%40x:p%3Aw");
  EXPECT_EQ(url->Hostname(), "2001:db8::1");
  EXPECT_EQ(url->Port(), "443");
  EXPECT_EQ(url->path, "/p a");
  EXPECT_EQ(url->Query().All("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(url->Query().Get("y"), "a b");
  EXPECT_EQ(url->fragment, "\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 HK");
  // Raw bytes in a name are taken as they are.
  EXPECT_EQ(ParseLinkURL("ss://a@h:1#香港 01")->fragment, "香港 01");

  const char* broken[] = {"ss://a@h:x1",  "ss://a@h:1#%zz", "ss://a\x01@h:1", "ss://[::1:1",
                          "ss://a b@h:1", "://x",           "ss://a@h%2F:1"};
  for (const char* link : broken) EXPECT_FALSE(ParseLinkURL(link)) << link;

  bool clean = true;
  const QueryValues query = ParseQuery("a=1;b=2&c=%zz&d=4&&e", &clean);
  EXPECT_FALSE(clean);
  EXPECT_EQ(query.Get("d"), "4");
  EXPECT_TRUE(query.Has("e"));
  EXPECT_FALSE(query.Has("c"));
  QueryValues values = ParseQuery("z=1&a=x y&m=/");
  EXPECT_EQ(values.Encode(), "a=x+y&m=%2F&z=1");
  auto path = ParseLinkURL("/ws?ed=2048&x=1");
  path->rawQuery = "x=1";
  EXPECT_EQ(path->String(), "/ws?x=1");
}

// Random bytes and damaged links: no crash, no hang, and every map the converter makes has a
// name and a type.
TEST(ConvertsV2RayFuzzTest, RandomAndMutatedSubscriptions) {
  const std::string links = ReadFile(TestData("links.txt"));
  std::mt19937_64 random(99);
  SeedRandom(99);
  // Damaged VLESS and VMess links each log a warning; keep the test's output readable.
  const log::LogLevel level = log::Level();
  log::SetLevel(log::LogLevel::ERROR);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    if (round % 3 == 0) {
      text.resize(random() % 512);
      for (char& c : text) c = static_cast<char>(random());
    } else {
      text = links;
      testing::MutateText(text, random, 1 + static_cast<int>(random() % 40), "%:@/?#&=[]\n");
      if (round % 2 == 0) text = base64::Encode(text);
    }
    auto proxies = ConvertsV2Ray(text);
    if (!proxies) continue;
    for (const Value& proxy : *proxies) {
      EXPECT_TRUE(proxy.contains("name") && proxy.contains("type")) << proxy.dump();
    }
  }
  log::SetLevel(level);
}

}  // namespace
}  // namespace tessik::convert
