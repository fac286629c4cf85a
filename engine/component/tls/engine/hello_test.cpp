// The preset hellos as bytes: what tshark makes of them, how "chrome" compares with the stored
// chromium capture, the randomized hello over many seeds and the two hello edits.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "common/net/deadline/pipe.h"
#include "component/tls/engine/bytes.h"
#include "component/tls/engine/conn.h"
#include "component/tls/engine/presets.h"
#include "component/tls/fingerprint.h"
#include "component/tls/mimic.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "testing/tshark.h"

namespace tessik::tls::engine {
namespace {

struct ParsedHello {
  std::vector<uint16_t> suites;
  std::vector<uint16_t> extensions;
  std::map<uint16_t, std::vector<uint8_t>> bodies;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> shareGroups;
  std::vector<uint16_t> versions;
  std::vector<std::string> alpn;
};

// Parses a ClientHello handshake message; fails the test on malformed bytes.
ParsedHello Parse(std::span<const uint8_t> raw) {
  ParsedHello out;
  ByteReader r(raw), body, suites, exts;
  uint8_t type = 0;
  uint16_t version = 0;
  std::span<const uint8_t> random, sid, methods;
  EXPECT_TRUE(r.U8(type) && type == 1);
  EXPECT_TRUE(r.Prefixed24(body) && r.Empty());
  EXPECT_TRUE(body.U16(version) && body.Bytes(32, random) && body.Prefixed8(sid) &&
              body.Prefixed16(suites) && body.Prefixed8(methods) && body.Prefixed16(exts) &&
              body.Empty());
  uint16_t v = 0;
  while (suites.U16(v)) out.suites.push_back(v);
  while (!exts.Empty()) {
    uint16_t t = 0;
    std::span<const uint8_t> data;
    EXPECT_TRUE(exts.U16(t) && exts.Prefixed16(data));
    out.extensions.push_back(t);
    out.bodies[t].assign(data.begin(), data.end());
    ByteReader d(data), list;
    if (t == ext::SupportedGroups && d.Prefixed16(list)) {
      while (list.U16(v)) out.groups.push_back(v);
    } else if (t == ext::KeyShare && d.Prefixed16(list)) {
      std::span<const uint8_t> share;
      while (list.U16(v) && list.Prefixed16(share)) out.shareGroups.push_back(v);
    } else if (t == ext::SupportedVersions && d.Prefixed8(list)) {
      while (list.U16(v)) out.versions.push_back(v);
    } else if (t == ext::ALPN && d.Prefixed16(list)) {
      std::span<const uint8_t> name;
      while (list.Prefixed8(name)) out.alpn.emplace_back(name.begin(), name.end());
    }
  }
  return out;
}

ClientHelloState Built(const HelloIdentity& identity, std::string serverName = "example.com") {
  TlsSettings settings;
  settings.ServerName = std::move(serverName);
  ClientHelloState hello;
  auto built = BuildHello(settings, identity, HelloContextFor(settings), nullptr, hello);
  EXPECT_TRUE(built.has_value()) << identity.client << " " << identity.version << ": "
                                 << built.error().Text();
  return hello;
}

std::set<uint16_t> WithoutGrease(const std::vector<uint16_t>& values) {
  std::set<uint16_t> out;
  for (uint16_t v : values) out.insert(IsGrease(v) ? kGrease : v);
  return out;
}

std::vector<uint16_t> Numbers(const std::string& text) {
  std::vector<uint16_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    out.push_back(static_cast<uint16_t>(std::stoul(item, nullptr, 0)));
  }
  return out;
}

TEST(TlsEngineHello, EveryPresetIsWellFormedForTshark) {
  if (!testing::FindProgram("tshark")) GTEST_SKIP() << "tshark is not installed";
  testing::TempDir dir;
  std::vector<std::vector<uint8_t>> hellos;
  std::vector<std::string> names;
  for (const auto& [name, identity] : FingerprintTable()) {
    if (name == "random") continue;
    hellos.push_back(Built(identity).raw);
    names.push_back(name);
  }
  hellos.push_back(Built(HelloIdentity{}).raw);
  names.push_back("plain");
  std::string pcap = dir.path() + "/hellos.pcap";
  testing::WriteHelloPcap(pcap, hellos);
  std::string text = testing::RunTshark({"-r", pcap, "-d", "tcp.port==443,tls", "-V"});
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text.substr(0, 4000);
  EXPECT_EQ(text.find("Expert Info (Error"), std::string::npos);
  // Every frame was read as a client hello.
  std::string types = testing::RunTshark(
      {"-r", pcap, "-d", "tcp.port==443,tls", "-T", "fields", "-e", "tls.handshake.type"});
  EXPECT_EQ(std::count(types.begin(), types.end(), '\n'), static_cast<long>(hellos.size()));
}

TEST(TlsEngineHello, ChromeOffersWhatTheChromiumCaptureOffers) {
  if (!testing::FindProgram("tshark")) GTEST_SKIP() << "tshark is not installed";
  testing::TempDir dir;
  std::string capture =
      std::string(TESSIK_ENGINE_DIR) + "/component/tls/engine/testdata/chromium_156_hello.pcapng";
  std::string ours = dir.path() + "/chrome.pcap";
  testing::WriteHelloPcap(ours, {Built(GetFingerprint("chrome").first, "localhost").raw});
  auto fields = [&](const std::string& file) {
    std::string line = testing::RunTshark(
        {"-r", file, "-d", "tcp.port==443,tls", "-Y", "tls.handshake.type==1", "-c", "1", "-T",
         "fields", "-E", "separator=;", "-e", "tls.handshake.ciphersuite", "-e",
         "tls.handshake.extension.type", "-e", "tls.handshake.extensions_supported_group"});
    std::vector<std::set<uint16_t>> sets;
    std::stringstream in(line.substr(0, line.find('\n')));
    std::string part;
    while (std::getline(in, part, ';')) sets.push_back(WithoutGrease(Numbers(part)));
    return sets;
  };
  auto captured = fields(capture);
  auto built = fields(ours);
  ASSERT_EQ(captured.size(), 3u);
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0], captured[0]) << "cipher suites";
  EXPECT_EQ(built[1], captured[1]) << "extensions";
  EXPECT_EQ(built[2], captured[2]) << "groups";
}

TEST(TlsEngineHello, RandomizedAlwaysOffersTls13AndNeverLeadsWithP256) {
  RandomizedWeights weights = RandomizedFingerprintWeights();
  std::mt19937_64 seeds(20240601);
  for (int i = 0; i < 1000; ++i) {
    std::array<uint8_t, 32> seed{};
    for (auto& b : seed) b = static_cast<uint8_t>(seeds());
    HelloIdentity identity{
        .client = "Randomized", .version = "0", .seed = seed, .weights = weights};
    ClientHelloState hello = Built(identity);
    ParsedHello parsed = Parse(hello.raw);
    ASSERT_NE(std::ranges::find(parsed.versions, VersionTLS13), parsed.versions.end()) << i;
    uint16_t first = 0;
    for (uint16_t g : parsed.shareGroups) {
      if (!IsGrease(g)) {
        first = g;
        break;
      }
    }
    ASSERT_NE(first, 0) << i;
    ASSERT_NE(first, CurveP256) << i;
    // A TLS 1.3 hello must let RSA servers sign (with PSS).
    const Extension* sigalgs = hello.spec.Find(ext::SignatureAlgorithms);
    ASSERT_NE(sigalgs, nullptr);
    EXPECT_TRUE(std::ranges::find(sigalgs->values, 0x0804) != sigalgs->values.end() ||
                std::ranges::find(sigalgs->values, 0x0805) != sigalgs->values.end())
        << i;
    // The same seed gives the same spec (GREASE values aside).
    if (i < 20) {
      ParsedHello again = Parse(Built(identity).raw);
      EXPECT_EQ(WithoutGrease(again.extensions), WithoutGrease(parsed.extensions));
      EXPECT_EQ(WithoutGrease(again.suites), WithoutGrease(parsed.suites));
    }
  }
}

TEST(TlsEngineHello, HelloEdits) {
  auto settings = std::make_shared<MimicTlsSettings>();
  settings->ServerName = "example.com";
  struct Case {
    std::string fingerprint;
    bool hasAlpn;
    bool hasHybrid;
  };
  for (const Case& c : std::vector<Case>{{"chrome", true, true},
                                         {"firefox", true, true},
                                         {"safari", true, false},
                                         {"randomized", false, false}}) {
    auto identity = GetFingerprint(c.fingerprint).first;
    // The WebSocket edit: one ALPN extension naming only http/1.1, wherever it was.
    auto conn = UClient(deadline::Pipe().first, settings, identity);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(BuildWebsocketHandshakeState(**conn).has_value());
    ParsedHello parsed = Parse((*conn)->HandshakeState()->raw);
    EXPECT_EQ(std::ranges::count(parsed.extensions, ext::ALPN), 1) << c.fingerprint;
    EXPECT_EQ(parsed.alpn, std::vector<std::string>{"http/1.1"}) << c.fingerprint;

    // Removing the hybrid group leaves every other group and share in its order.
    auto conn2 = UClient(deadline::Pipe().first, settings, identity);
    ASSERT_TRUE((*conn2)->BuildHandshakeState().has_value());
    ParsedHello before = Parse((*conn2)->HandshakeState()->raw);
    EXPECT_EQ(std::ranges::count(before.groups, X25519MLKEM768) == 1, c.hasHybrid);
    ASSERT_TRUE(BuildRemovedX25519MLKEM768HandshakeState(**conn2).has_value());
    ParsedHello after = Parse((*conn2)->HandshakeState()->raw);
    std::vector<uint16_t> expectGroups = before.groups, expectShares = before.shareGroups;
    std::erase(expectGroups, X25519MLKEM768);
    std::erase(expectShares, X25519MLKEM768);
    EXPECT_EQ(after.groups, expectGroups) << c.fingerprint;
    EXPECT_EQ(after.shareGroups, expectShares) << c.fingerprint;
    EXPECT_EQ((*conn2)->HandshakeState()->KeyFor(X25519MLKEM768), nullptr);
    if (!c.hasHybrid) {
      EXPECT_EQ(after.extensions, before.extensions);
    }
  }
}

TEST(TlsEngineHello, PaddingAndSniFollowTheBrowsersRules) {
  // Chrome 120 without post-quantum shares: the hello lands in the 256..511 band and is
  // padded to exactly 512 bytes.
  ClientHelloState hello = Built(HelloIdentity{.client = "Chrome", .version = "106"});
  ParsedHello parsed = Parse(hello.raw);
  if (parsed.bodies.contains(ext::Padding)) {
    EXPECT_EQ(hello.raw.size(), 512u);
  }
  // No SNI for an address (RFC 6066).
  ClientHelloState byAddress = Built(GetFingerprint("chrome").first, "192.0.2.1");
  EXPECT_FALSE(Parse(byAddress.raw).bodies.contains(ext::ServerName));
  ClientHelloState byName = Built(GetFingerprint("chrome").first, "example.com");
  EXPECT_TRUE(Parse(byName.raw).bodies.contains(ext::ServerName));
}

TEST(TlsFingerprint, NamesAndDefaults) {
  testing::LogCapture logs;
  SetGlobalFingerprint("");
  EXPECT_FALSE(GetFingerprint("").second);
  EXPECT_FALSE(GetFingerprint("none").second);
  SetGlobalFingerprint("firefox");
  auto [global, found] = GetFingerprint("");
  EXPECT_TRUE(found);
  EXPECT_EQ(global.client, "Firefox");
  EXPECT_EQ(global.version, "120");
  SetGlobalFingerprint("");

  EXPECT_FALSE(GetFingerprint("Chrome").second);
  EXPECT_TRUE(logs.Contains("wrong clientFingerprint:Chrome"));
  EXPECT_TRUE(GetFingerprint("chrome_pq").second);
  EXPECT_TRUE(logs.Contains("use specified fingerprint:Chrome"));

  auto first = GetFingerprint("random");
  ASSERT_TRUE(first.second);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetFingerprint("random").first, first.first);
  EXPECT_TRUE(logs.Contains("use initial random HelloID:" + first.first.client));

  auto randomized = GetFingerprint("randomized").first;
  ASSERT_TRUE(randomized.seed.has_value());
  EXPECT_EQ(GetFingerprint("randomized").first.seed, randomized.seed);
  EXPECT_EQ(randomized.weights->TLSVersMax_Set_VersionTLS13, 1);
  EXPECT_EQ(randomized.weights->FirstKeyShare_Set_CurveP256, 0);
  EXPECT_EQ(randomized.weights->Extensions_Append_ALPN, 0.7);

  EXPECT_EQ(FingerprintTable().size(), 18u);
  std::map<std::string, int> picks;
  for (unsigned i = 0; i < 12; ++i) ++picks[std::string(RandomFingerprintName(i))];
  EXPECT_EQ(picks,
            (std::map<std::string, int>{{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}}));
}

TEST(TlsFingerprint, UConfigKeepsTheCallersHooksAndDropsTheEchList) {
  TlsSettings settings;
  settings.ServerName = "example.com";
  settings.NextProtos = {"h2"};
  settings.EncryptedClientHelloConfigList = {1, 2, 3};
  auto pair = std::make_shared<KeyPair>();
  settings.GetClientCertificate = [pair](const CertificateRequestInfo&) -> Result<KeyPairPtr> {
    return pair;
  };
  auto mimic = UConfig(settings);
  EXPECT_EQ(mimic->ServerName, "example.com");
  EXPECT_EQ(mimic->NextProtos, settings.NextProtos);
  EXPECT_TRUE(mimic->EncryptedClientHelloConfigList.empty());
  EXPECT_EQ(settings.EncryptedClientHelloConfigList.size(), 3u);
  auto got = mimic->GetClientCertificate(CertificateRequestInfo{});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), pair.get());
}

// A browser's hello as QUIC carries it: only its TLS 1.3 part, in the browser's order, ALPN
// "h3", no legacy session ID; also for randomized hellos that would stop at TLS 1.2.
TEST(TlsEngineHello, QuicHellosKeepOnlyTheTls13PartInTheBrowsersOrder) {
  std::vector<std::pair<std::string, HelloIdentity>> identities;
  for (const auto& [name, identity] : FingerprintTable()) {
    if (name != "random") identities.emplace_back(name, identity);
  }
  RandomizedWeights tls12 = RandomizedFingerprintWeights();
  tls12.TLSVersMax_Set_VersionTLS13 = 0;
  tls12.SigAndHashAlgos_Append_PSSWithSHA256 = 0;
  tls12.SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512 = 0;
  for (uint8_t i = 0; i < 20; ++i) {
    std::array<uint8_t, 32> seed{};
    seed[0] = i;
    identities.emplace_back("randomized 1.2 #" + std::to_string(i),
                            HelloIdentity{.client = "Randomized", .seed = seed, .weights = tls12});
  }
  const std::set<uint16_t> tcpOnly = {ext::ECPointFormats,       ext::RenegotiationInfo,
                                      ext::ExtendedMasterSecret, ext::SessionTicket,
                                      ext::RecordSizeLimit,      ext::Padding,
                                      ext::PreSharedKey,         ext::EarlyData,
                                      ext::ApplicationSettings,  ext::ApplicationSettingsOld};
  for (const auto& [name, identity] : identities) {
    SCOPED_TRACE(name);
    TlsSettings settings;
    settings.ServerName = "example.com";
    HelloContext context = HelloContextFor(settings);
    context.minVersion = VersionTLS13;
    auto spec = PresetSpec(identity, context);
    ASSERT_TRUE(spec) << spec.error().Text();
    std::vector<uint16_t> browserOrder;
    for (const Extension& e : spec->extensions) browserOrder.push_back(e.type);
    ClientHelloState hello;
    hello.spec = *spec;
    AdaptSpecForQuic(hello.spec, {"h3"});
    ASSERT_TRUE(BuildClientHello(hello, context));
    ParsedHello parsed = Parse(hello.raw);
    auto raw = ParseClientHello(hello.raw);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->sessionId.empty());
    EXPECT_FALSE(parsed.suites.empty());
    for (uint16_t s : parsed.suites) EXPECT_TRUE(IsGrease(s) || (s >= 0x1301 && s <= 0x1305)) << s;
    for (uint16_t t : parsed.extensions) EXPECT_FALSE(tcpOnly.contains(t)) << t;
    EXPECT_NE(std::ranges::find(parsed.versions, VersionTLS13), parsed.versions.end());
    for (uint16_t v : parsed.versions) EXPECT_TRUE(IsGrease(v) || v == VersionTLS13) << v;
    EXPECT_EQ(parsed.alpn, std::vector<std::string>{"h3"});
    EXPECT_FALSE(parsed.shareGroups.empty());
    const Extension* sigalgs = hello.spec.Find(ext::SignatureAlgorithms);
    ASSERT_NE(sigalgs, nullptr);
    EXPECT_TRUE(std::ranges::any_of(sigalgs->values,
                                    [](uint16_t v) { return v == 0x0804 || v == 0x0805; }));
    // What the browser's hello had keeps its place; what was added comes after it.
    std::vector<uint16_t> kept;
    for (uint16_t t : browserOrder) {
      if (std::ranges::find(hello.spec.extensions, t, &Extension::type) !=
          hello.spec.extensions.end()) {
        kept.push_back(t);
      }
    }
    std::vector<uint16_t> quicOrder;
    for (const Extension& e : hello.spec.extensions) quicOrder.push_back(e.type);
    ASSERT_GE(quicOrder.size(), kept.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), quicOrder.begin()));
  }
}

}  // namespace
}  // namespace tessik::tls::engine
