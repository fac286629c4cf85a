#include "config/raw_config.h"

#include <gtest/gtest.h>
#include <tessik/config_protection.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "common/convert/protected_config.h"
#include "common/read_file.h"
#include "component/geodata/geodata.h"
#include "testing/mutate.h"
#include "testing/peer_process.h"
#include "testing/shell.h"

namespace tessik::config {
namespace {

std::string TestData(const std::string& name) {
  return std::string(TESSIK_ENGINE_DIR) + "/config/testdata/" + name;
}

std::string ReadFile(const std::string& path) {
  return ReadSmallFile(path).value_or("");
}

// Compares with a golden file, kept indented for review; TESSIK_UPDATE_GOLDEN=1 rewrites it.
void ExpectGoldenJSON(const std::string& json, const std::string& golden) {
  // The exact text, escapes included, is compared; the file holds it re-indented for review,
  // so compare the parsed forms with the order of keys kept.
  const auto parsed = nlohmann::ordered_json::parse(json);
  const std::string pretty = parsed.dump(2) + "\n";
  if (std::getenv("TESSIK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(TestData(golden), std::ios::binary) << pretty;
  }
  EXPECT_EQ(pretty, ReadFile(TestData(golden))) << golden;
}

RawConfig Read(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  EXPECT_TRUE(raw) << raw.error().Text();
  return raw ? std::move(*raw) : DefaultRawConfig();
}

nlohmann::ordered_json JSONOf(std::string_view document) {
  return nlohmann::ordered_json::parse(RawConfigJSON(Read(document)));
}

TEST(RawConfigTest, AnEmptyDocumentYieldsTheDefaults) {
  const std::string defaults = RawConfigJSON(DefaultRawConfig());
  ExpectGoldenJSON(defaults, "defaults.golden.json");
  for (std::string_view empty : {"", "\n", "# only a comment\n", "~\n"}) {
    EXPECT_EQ(RawConfigJSON(Read(empty)), defaults) << empty;
  }
}

TEST(RawConfigTest, PresentKeysReplaceDefaultsWholeAndAbsentKeysKeepThem) {
  auto json = JSONOf("dns:\n  enable: true\n");
  EXPECT_TRUE(json["dns"]["enable"]);
  EXPECT_EQ(json["dns"]["nameserver"].size(), 2u);
  EXPECT_EQ(json["dns"]["default-nameserver"].size(), 4u);
  EXPECT_EQ(json["dns"]["fake-ip-range"], "198.18.0.1/16");

  json = JSONOf("lan-allowed-ips: []\nauthentication: [a:b]\ndns: {nameserver: [1.1.1.1]}\n");
  EXPECT_EQ(json["lan-allowed-ips"].dump(), "[]");
  EXPECT_EQ(json["dns"]["nameserver"].dump(), R"(["1.1.1.1"])");
  EXPECT_EQ(json["skip-auth-prefixes"].dump(), "null");  // no value, not an empty list
  EXPECT_EQ(json["proxies"].dump(), "[]");
  // A null value reads as absent.
  EXPECT_EQ(JSONOf("bind-address:\nipv6: ~\n")["bind-address"], "*");
}

TEST(RawConfigTest, JSONNamesOfTheDocument) {
  auto json = JSONOf(
      "rules: [\"MATCH,DIRECT\"]\nexperimental: {quic-go-disable-ecn: false}\n"
      "tun: {auto-detect-interface: false, stack: MIXED, mtu: 1500}\n"
      "tls: {custom-certifactes: [a.pem]}\n");
  EXPECT_EQ(json["rule"].dump(), R"(["MATCH,DIRECT"])");
  EXPECT_FALSE(json.contains("rules"));
  EXPECT_EQ(json["experimental"].dump(),
            R"({"Fingerprints":null,"QUICGoDisableGSO":false,"QUICGoDisableECN":false,)"
            R"("IP4PEnable":false})");
  EXPECT_EQ(json["tun"]["AutoDetectInterface"], false);
  EXPECT_EQ(json["tun"]["stack"], "Mixed");
  EXPECT_EQ(json["tun"]["mtu"], 1500);
  EXPECT_FALSE(json["tun"].contains("gso"));  // left out at its zero value
  EXPECT_EQ(json["tls"]["custom-certifactes"].dump(), R"(["a.pem"])");
  // HTML-sensitive characters are escaped in the text.
  EXPECT_TRUE(RawConfigJSON(Read("secret: \"<a&b>\"\n")).contains(R"("\u003ca\u0026b\u003e")"));
}

TEST(RawConfigTest, EnumerationsReadWithoutCaseAndFailWithTheirOwnTexts) {
  EXPECT_EQ(Read("mode: Global\n").Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(Read("log-level: WARNING\n").LogLevel, log::LogLevel::WARNING);
  EXPECT_EQ(Read("find-process-mode: Always\n").FindProcessMode, process::FindProcessMode::Always);
  EXPECT_EQ(Read("dns: {enhanced-mode: FAKE-IP}\n").DNS.EnhancedMode, constant::DNSMode::FakeIP);
  EXPECT_EQ(Read("tun: {stack: MIXED}\n").Tun.Stack, constant::TUNStack::Mixed);
  const std::pair<const char*, const char*> failures[] = {
      {"mode: none\n", "invalid mode"},
      {"log-level: warn\n", "invalid log-level"},
      {"find-process-mode: never\n", "invalid find process mode"},
      {"dns: {enhanced-mode: hosts}\n", "invalid mode"},
      {"dns: {fake-ip-filter-mode: greylist}\n", "invalid mode"},
      {"tun: {stack: lwip}\n", "invalid tun stack"},
  };
  for (const auto& [document, error] : failures) {
    auto raw = UnmarshalRawConfig(document);
    ASSERT_FALSE(raw) << document;
    EXPECT_EQ(raw.error().Text(), error) << document;
  }
}

TEST(RawConfigTest, BrokenDocumentsFailWithAClearMessage) {
  const std::pair<const char*, const char*> failures[] = {
      {"mixed-port: [1\n", "yaml: line "},
      {"- a\n- b\n", "yaml: line 1: the document must be a mapping of keys to values"},
      {"just text\n", "yaml: line 1: the document must be a mapping"},
      {"dns: {nameserver-policy: [a]}\n", "pipeline must contain YAML mapping, has 2"},
      {"dns: {proxy-server-nameserver-policy: x}\n", "pipeline must contain YAML mapping, has 8"},
      {"ipv6: \"yes\"\n", "'ipv6' expected type 'bool', got unconvertible type 'string'"},
      {"port: abc\n", "cannot parse 'port' as int: parsing \"abc\": invalid syntax"},
      {"rules: MATCH,DIRECT\n", "'rules' is not a slice"},
      {"dns: [1]\n", "'dns' expected a map, got 'slice'"},
      {"lan-allowed-ips: [10.0.0.0]\n", "invalid prefix"},
      {"proxies: [a]\n", "'proxies[0]' expected a map, got 'string'"},
      {"proxy-providers: {p: [1]}\n", "'proxy-providers[p]' expected a map, got 'slice'"},
      {"m: &m {a: 1}\nproxies:\n  - <<: [*m, 1]\n",
       "yaml: line 3: map merge requires map or sequence of maps as the value"},
  };
  for (const auto& [document, error] : failures) {
    auto raw = UnmarshalRawConfig(document);
    ASSERT_FALSE(raw) << document;
    EXPECT_TRUE(raw.error().Text().starts_with(error) || raw.error().Text().contains(error))
        << document << " -> " << raw.error().Text();
  }
}

// A subscription of share links, plain or Base64 as a whole, is its proxies under one
// selector that every connection goes through; a text without a single link stays an error.
TEST(RawConfigTest, AShareLinkListReadsAsItsProxiesUnderOneSelector) {
  for (const char* document :
       {"ss://YWVzLTEyOC1nY206cHc@127.0.0.1:8388#SS\nss://YWVzLTEyOC1nY206cHc@127.0.0.1:8389#SS2\n",
        "c3M6Ly9ZV1Z6TFRFeU9DMW5ZMjA2Y0hjQDEyNy4wLjAuMTo4Mzg4I1NTCnNzOi8vWVdWekxURXlPQzFuWTIwNmNIY0"
        "AxMjcuMC4wLjE6ODM4OSNTUzIK"}) {
    SCOPED_TRACE(document);
    const RawConfig raw = Read(document);
    ASSERT_EQ(raw.Proxy.size(), 2u);
    EXPECT_EQ(raw.Proxy[0]["name"], "SS");
    EXPECT_EQ(raw.Proxy[0]["type"], "ss");
    EXPECT_EQ(raw.Proxy[0]["cipher"], "aes-128-gcm");
    EXPECT_EQ(raw.Proxy[1]["server"], "127.0.0.1");
    ASSERT_EQ(raw.ProxyGroup.size(), 1u);
    EXPECT_EQ(raw.ProxyGroup[0]["name"], "PROXY");
    EXPECT_EQ(raw.ProxyGroup[0]["type"], "select");
    EXPECT_EQ(raw.ProxyGroup[0]["proxies"], nlohmann::ordered_json::array({"SS", "SS2"}));
    EXPECT_EQ(raw.Rule, std::vector<std::string>{"MATCH,PROXY"});
  }
  auto html = UnmarshalRawConfig("<html><body>ss://nothing</body></html>\n");
  EXPECT_FALSE(html);
}

TEST(RawConfigTest, GeodataModeFollowsTheModeInForce) {
  EXPECT_FALSE(Read("").GeodataMode);
  geodata::SetGeodataMode(true);
  EXPECT_TRUE(Read("").GeodataMode);
  EXPECT_FALSE(Read("geodata-mode: false\n").GeodataMode);
  geodata::SetGeodataMode(false);
  EXPECT_EQ(DefaultRawConfig().GlobalUA, "korvex.ovrel/1.10.0");
}

TEST(RawConfigTest, PolicyMapsKeepTheirDocumentOrder) {
  const RawConfig raw = Read(
      "dns:\n  nameserver-policy:\n    b.test: 192.0.2.1\n    a.test: [192.0.2.2, 192.0.2.3]\n");
  ASSERT_EQ(raw.DNS.NameServerPolicy->Len(), 2u);
  EXPECT_EQ(raw.DNS.NameServerPolicy->Oldest()->Key, "b.test");
  const std::string json = RawConfigJSON(raw);
  EXPECT_TRUE(json.contains(
      R"("nameserver-policy":{"b.test":"192.0.2.1","a.test":["192.0.2.2","192.0.2.3"]})"));
  EXPECT_TRUE(json.contains(R"("proxy-server-nameserver-policy":null)"));
}

// A real-world-like profile: every section, anchors and merges, a policy order that is not
// sorted. The plain text and every protected form give the one golden record.
TEST(RawConfigTest, AProfileInEveryFormGivesTheGoldenRecord) {
  const std::string profile = ReadFile(TestData("profile.yaml"));
  ASSERT_GT(std::count(profile.begin(), profile.end(), '\n'), 300);
  const std::string json = RawConfigJSON(Read(profile));
  ExpectGoldenJSON(json, "profile.golden.json");

  for (const char* tool : {"base64", "openssl", "tr"}) {
    if (!testing::FindProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  auto hex = [](std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  };
  const std::string openssl =
      fmt::format("openssl enc -aes-128-cbc -K {} -iv {}", hex(config_protection::kKey),
                  hex(config_protection::kIv));
  const std::string forms[] = {
      "base64 -w0 | " + openssl + " -a",
      "base64 -w0 | " + openssl,
      "base64",
      "base64 -w0 | tr -d =",
      std::string("base64 -w0 | tr 'A-Za-z0-9+/' '") + config_protection::kSubstitutionTable + "'",
  };
  for (const std::string& command : forms) {
    const std::string protectedText =
        testing::ShellOutput("(" + command + ") < '" + TestData("profile.yaml") + "'");
    auto raw = UnmarshalRawConfig(convert::DecryptConfig(protectedText));
    ASSERT_TRUE(raw) << command << ": " << raw.error().Text();
    EXPECT_EQ(RawConfigJSON(*raw), json) << command;
  }
}

// Hostile and damaged documents: alias bombs, deep nesting and random edits of the profile
// end in a value or an error, never a crash or a hang.
TEST(RawConfigFuzzTest, HostileAndDamagedDocuments) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        c, static_cast<char>(c - 1));
  }
  bomb += "proxies: [*j]\n";
  auto raw = UnmarshalRawConfig(bomb);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), "yaml: too many alias expansions");
  EXPECT_FALSE(UnmarshalRawConfig("rules: " + std::string(400, '[') + std::string(400, ']')));
  EXPECT_FALSE(UnmarshalRawConfig("rules: " + std::string(100000, '[')));

  const std::string profile = ReadFile(TestData("profile.yaml"));
  std::mt19937_64 random(424242);
  int parsed = 0;
  for (int round = 0; round < 120; ++round) {
    std::string text = profile;
    testing::MutateText(text, random, 1 + static_cast<int>(random() % 8), ":-[]{}&*!|>'\"#\n ");
    auto result = UnmarshalRawConfig(text);
    if (result) {
      ++parsed;
      EXPECT_FALSE(RawConfigJSON(*result).empty());
    }
  }
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace tessik::config
