#include "component/tls/engine/presets.h"

#include <algorithm>
#include <random>

#include "component/tls/engine/ech_client.h"
#include "component/tls/engine/handshake_internal.h"

namespace tessik::tls::engine {
namespace {

using List = std::vector<uint16_t>;
constexpr uint16_t G = kGrease;

// Extension builders.
Extension Grease(std::vector<uint8_t> body = {}) {
  return Extension{.type = G, .data = std::move(body)};
}
Extension Sni() {
  return Extension::Empty(ext::ServerName);
}
Extension Groups(List groups) {
  return Extension::List16(ext::SupportedGroups, std::move(groups));
}
Extension Points() {
  return Extension::Bytes8(ext::ECPointFormats, {0});
}
Extension Sigalgs(List schemes) {
  return Extension::List16(ext::SignatureAlgorithms, std::move(schemes));
}
Extension Alpn(std::vector<std::string> protocols = {"h2", "http/1.1"}) {
  return Extension{.type = ext::ALPN, .protocols = std::move(protocols)};
}
Extension Alps(uint16_t type) {
  return Extension{.type = type, .protocols = {"h2"}};
}
Extension Versions(List versions) {
  return Extension::List16(ext::SupportedVersions, std::move(versions));
}
Extension KeyShares(List groups) {
  Extension e{.type = ext::KeyShare};
  for (uint16_t g : groups) e.keyShares.push_back(KeyShareEntry{.group = g});
  return e;
}
Extension PskModes() {
  return Extension::Bytes8(ext::PskKeyExchangeModes, {1});
}
Extension CertCompression(List algorithms) {
  return Extension::List16(ext::CompressCertificate, std::move(algorithms));
}
Extension Reneg() {
  return Extension::Empty(ext::RenegotiationInfo);
}
Extension StatusRequest() {
  return Extension::Empty(ext::StatusRequest);
}
Extension Padding() {
  return Extension{.type = ext::Padding, .kind = ExtensionKind::Padding};
}
Extension Psk() {
  return Extension::Empty(ext::PreSharedKey);
}
Extension GreaseEch(uint16_t aead, List payloadLengths) {
  return Extension{.type = ext::EncryptedClientHello,
                   .kind = ExtensionKind::GreaseEch,
                   .values = {1, aead},
                   .payloadLengths = std::move(payloadLengths)};
}
Extension RecordSizeLimit(uint16_t limit) {
  return Extension::List16(ext::RecordSizeLimit, {limit});
}
Extension DelegatedCredentials(List schemes) {
  return Extension::List16(ext::DelegatedCredentials, std::move(schemes));
}

const List kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                            0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const List kChromeSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
// Chromium 156 greases its signature algorithms and lists ML-DSA first.
const List kChromium156Sigalgs = {G,      0x0904, 0x0905, 0x0906, 0x0403, 0x0804,
                                  0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const List kFirefoxSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                             0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const List kFirefoxSigalgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                              0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
// Safari lists rsa_pss_rsae_sha384 twice.
const List kSafariSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                             0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const List kSafariSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                            0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                            0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
const List kIos14Suites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                           0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                           0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
const List kAndroidSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8,
                             0xc009, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const List kChromeEchPayloads = {144, 176, 208, 240};

// The trust-anchor list Chromium 156 sends (extension 0xca34), as captured.
const std::vector<uint8_t> kChromium156TrustAnchors = {
    0x00, 0xb8, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x01, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x06, 0x05, 0x82,
    0xdf, 0x13, 0x02, 0x0d, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0e, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0f,
    0x05, 0x82, 0xdf, 0x13, 0x02, 0x12, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x13, 0x05, 0x82, 0xdf, 0x13,
    0x02, 0x14, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x07, 0x08, 0x83, 0x9a, 0x64, 0x8c,
    0x9b, 0x2d, 0x01, 0x08, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x09, 0x08, 0x83, 0x9a,
    0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0a, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0b, 0x08,
    0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0c, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01,
    0x0d, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x12, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b,
    0x2d, 0x01, 0x13, 0x04, 0xd6, 0x79, 0x09, 0x01, 0x04, 0xd6, 0x79, 0x09, 0x04, 0x04, 0xd6, 0x79,
    0x09, 0x05, 0x04, 0xd6, 0x79, 0x09, 0x06, 0x04, 0xd6, 0x79, 0x09, 0x07, 0x04, 0xd6, 0x79, 0x09,
    0x08, 0x04, 0xd6, 0x79, 0x09, 0x0a, 0x04, 0xd6, 0x79, 0x09, 0x0b, 0x04, 0xd6, 0x79, 0x09, 0x0c,
    0x04, 0xd6, 0x79, 0x09, 0x0d, 0x04, 0xd6, 0x79, 0x09, 0x0f};

struct Preset {
  ClientHelloSpec spec;
  bool shuffle = false;  // Chrome 106+ permutes its extensions on every connection
};

// Chrome from 106 on: the 100-era list, permuted.
Preset Chrome(bool psk, bool padding, bool pq, bool shuffle) {
  Preset p;
  p.shuffle = shuffle;
  p.spec.cipherSuites = kChromeSuites;
  List groups =
      pq ? List{G, 0x6399, X25519, CurveP256, CurveP384} : List{G, X25519, CurveP256, CurveP384};
  List shares = pq ? List{G, 0x6399, X25519} : List{G, X25519};
  p.spec.extensions = {Grease(),
                       Sni(),
                       Extension::Empty(ext::ExtendedMasterSecret),
                       Reneg(),
                       Groups(groups),
                       Points(),
                       Extension::Empty(ext::SessionTicket),
                       Alpn(),
                       StatusRequest(),
                       Sigalgs(kChromeSigalgs),
                       Extension::Empty(ext::SignedCertificateTimestamp),
                       KeyShares(shares),
                       PskModes(),
                       Versions({G, VersionTLS13, VersionTLS12}),
                       CertCompression({kCertCompressionBrotli}),
                       Alps(ext::ApplicationSettingsOld),
                       Grease({0})};
  if (padding || !psk) p.spec.extensions.push_back(Padding());
  if (psk) p.spec.extensions.push_back(Psk());
  return p;
}

Preset Chrome120() {
  Preset p = Chrome(false, true, false, true);
  // GREASE ECH arrived between 114 and 120; it sits with the permuted extensions.
  p.spec.extensions.insert(p.spec.extensions.end() - 2, GreaseEch(1, kChromeEchPayloads));
  return p;
}

// Written from the chromium 156 capture (extension order is permuted per connection anyway).
Preset Chrome133() {
  Preset p;
  p.shuffle = true;
  p.spec.cipherSuites = kChromeSuites;
  p.spec.extensions = {Grease(),
                       Groups({G, X25519MLKEM768, X25519, CurveP256, CurveP384}),
                       Alps(ext::ApplicationSettings),
                       Sni(),
                       Points(),
                       GreaseEch(1, kChromeEchPayloads),
                       Extension::Empty(ext::SessionTicket),
                       Extension::Empty(ext::ExtendedMasterSecret),
                       Reneg(),
                       Extension::Empty(ext::SignedCertificateTimestamp),
                       KeyShares({G, X25519MLKEM768, X25519}),
                       StatusRequest(),
                       CertCompression({kCertCompressionBrotli}),
                       PskModes(),
                       Sigalgs(kChromium156Sigalgs),
                       Extension::RawBody(0xca34, kChromium156TrustAnchors),
                       Versions({G, VersionTLS13, VersionTLS12}),
                       Alpn(),
                       Grease({0}),
                       Padding()};
  return p;
}

// Written from the firefox-esr 153 capture.
Preset Firefox120() {
  Preset p;
  p.spec.cipherSuites = kFirefoxSuites;
  p.spec.extensions = {
      Sni(),
      Extension::Empty(ext::ExtendedMasterSecret),
      Reneg(),
      Groups({X25519MLKEM768, X25519, CurveP256, CurveP384, CurveP521, 0x0100, 0x0101}),
      Points(),
      Extension::Empty(ext::SessionTicket),
      Alpn(),
      StatusRequest(),
      DelegatedCredentials({0x0403, 0x0503, 0x0603, 0x0203}),
      Extension::Empty(ext::SignedCertificateTimestamp),
      KeyShares({X25519MLKEM768, X25519, CurveP256}),
      Versions({VersionTLS13, VersionTLS12}),
      Sigalgs(kFirefoxSigalgs),
      PskModes(),
      RecordSizeLimit(0x4001),
      CertCompression({kCertCompressionZlib, kCertCompressionBrotli, kCertCompressionZstd}),
      GreaseEch(3, {239})};
  return p;
}

Preset Safari16() {
  Preset p;
  p.spec.cipherSuites = kSafariSuites;
  p.spec.extensions = {Grease(),
                       Sni(),
                       Extension::Empty(ext::ExtendedMasterSecret),
                       Reneg(),
                       Groups({G, X25519, CurveP256, CurveP384, CurveP521}),
                       Points(),
                       Alpn(),
                       StatusRequest(),
                       Sigalgs(kSafariSigalgs),
                       Extension::Empty(ext::SignedCertificateTimestamp),
                       KeyShares({G, X25519}),
                       PskModes(),
                       Versions({G, VersionTLS13, VersionTLS12, VersionTLS11, VersionTLS10}),
                       CertCompression({kCertCompressionZlib}),
                       Grease({0}),
                       Padding()};
  return p;
}

Preset Ios14() {
  Preset p = Safari16();
  p.spec.cipherSuites = kIos14Suites;
  std::erase_if(p.spec.extensions,
                [](const Extension& e) { return e.type == ext::CompressCertificate; });
  return p;
}

Preset Android11() {
  Preset p;
  p.spec.cipherSuites = kAndroidSuites;
  p.spec.extensions = {
      Sni(),
      Extension::Empty(ext::ExtendedMasterSecret),
      Reneg(),
      Groups({X25519, CurveP256, CurveP384}),
      Points(),
      Extension::Empty(ext::SessionTicket),
      Alpn(),
      StatusRequest(),
      Sigalgs({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
      KeyShares({X25519}),
      PskModes(),
      Versions({VersionTLS13, VersionTLS12, VersionTLS11, VersionTLS10}),
      Padding()};
  return p;
}

// Chromium 85 as Edge ships it; 360 and QQ browsers are Chromium builds of their day too.
Preset ChromiumEra(bool compression, bool alps, List versions) {
  Preset p;
  p.spec.cipherSuites = kChromeSuites;
  p.spec.extensions = {Grease(),
                       Sni(),
                       Extension::Empty(ext::ExtendedMasterSecret),
                       Reneg(),
                       Groups({G, X25519, CurveP256, CurveP384}),
                       Points(),
                       Extension::Empty(ext::SessionTicket),
                       Alpn(),
                       StatusRequest(),
                       Sigalgs(kChromeSigalgs),
                       Extension::Empty(ext::SignedCertificateTimestamp),
                       KeyShares({G, X25519}),
                       PskModes(),
                       Versions(std::move(versions))};
  if (compression) p.spec.extensions.push_back(CertCompression({kCertCompressionBrotli}));
  if (alps) p.spec.extensions.push_back(Alps(ext::ApplicationSettingsOld));
  p.spec.extensions.push_back(Grease({0}));
  p.spec.extensions.push_back(Padding());
  return p;
}

std::optional<Preset> Lookup(const std::string& client, const std::string& version) {
  if (client == "Chrome") {
    if (version == "133") return Chrome133();
    if (version == "120") return Chrome120();
    if (version == "100_PSK") return Chrome(true, false, false, false);
    if (version == "106") return Chrome(false, true, false, true);
    if (version == "114_PSK") return Chrome(true, true, false, true);
    if (version == "115_PQ") return Chrome(false, true, true, true);
    if (version == "115_PQ_PSK") return Chrome(true, true, true, true);
  } else if (client == "Firefox" && version == "120") {
    return Firefox120();
  } else if (client == "Safari" && version == "16.0") {
    return Safari16();
  } else if (client == "iOS" && version == "14") {
    return Ios14();
  } else if (client == "Android" && version == "11") {
    return Android11();
  } else if (client == "Edge" && version == "85") {
    return ChromiumEra(true, false, {G, VersionTLS13, VersionTLS12, VersionTLS11, VersionTLS10});
  } else if (client == "360Browser" && version == "7.5") {
    return ChromiumEra(false, false, {G, VersionTLS13, VersionTLS12, VersionTLS11, VersionTLS10});
  } else if (client == "QQBrowser" && version == "11.1") {
    return ChromiumEra(true, true, {G, VersionTLS13, VersionTLS12});
  }
  return std::nullopt;
}

uint16_t GreaseValue(uint8_t seed) {
  uint16_t nibble = (seed & 0xf0) | 0x0a;
  return static_cast<uint16_t>(nibble << 8 | nibble);
}

// Draws the connection's GREASE values: one per list, one per GREASE extension (the second
// differs from the first), the groups' value shared with the key shares.
void InstantiateGrease(ClientHelloSpec& spec, const HelloContext& context) {
  std::array<uint8_t, 8> seeds{};
  FillRandom(context, seeds);
  uint16_t suite = GreaseValue(seeds[0]), group = GreaseValue(seeds[1]),
           ext1 = GreaseValue(seeds[2]), ext2 = GreaseValue(seeds[3]),
           version = GreaseValue(seeds[4]), sigalg = GreaseValue(seeds[5]);
  if (ext1 == ext2) ext2 ^= 0x1010;
  auto replace = [](std::vector<uint16_t>& list, uint16_t v) {
    for (auto& x : list) {
      if (x == kGrease) x = v;
    }
  };
  replace(spec.cipherSuites, suite);
  int greaseExts = 0;
  for (auto& e : spec.extensions) {
    if (e.type == kGrease) e.type = greaseExts++ == 0 ? ext1 : ext2;
    switch (e.type) {
      case ext::SupportedGroups:
        replace(e.values, group);
        break;
      case ext::SupportedVersions:
        replace(e.values, version);
        break;
      case ext::SignatureAlgorithms:
        replace(e.values, sigalg);
        break;
      case ext::KeyShare:
        for (auto& share : e.keyShares) {
          if (share.group == kGrease) share.group = group;
        }
        break;
      default:
        break;
    }
  }
}

// Permutes the extensions the way Chrome does: GREASE, padding and pre_shared_key keep
// their places.
void Shuffle(ClientHelloSpec& spec, const HelloContext& context) {
  std::vector<size_t> movable;
  for (size_t i = 0; i < spec.extensions.size(); ++i) {
    const Extension& e = spec.extensions[i];
    if (IsGrease(e.type) || e.kind == ExtensionKind::Padding || e.type == ext::PreSharedKey) {
      continue;
    }
    movable.push_back(i);
  }
  std::vector<Extension> picked;
  for (size_t i : movable) picked.push_back(std::move(spec.extensions[i]));
  for (size_t i = picked.size(); i > 1; --i) {
    std::array<uint8_t, 4> r{};
    FillRandom(context, r);
    uint32_t v = static_cast<uint32_t>(r[0]) << 24 | static_cast<uint32_t>(r[1]) << 16 |
                 static_cast<uint32_t>(r[2]) << 8 | r[3];
    std::swap(picked[i - 1], picked[v % i]);
  }
  for (size_t k = 0; k < movable.size(); ++k) spec.extensions[movable[k]] = std::move(picked[k]);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PresetIdentities() {
  return {{"Chrome", "133"},     {"Firefox", "120"},      {"Safari", "16.0"},
          {"iOS", "14"},         {"Android", "11"},       {"Edge", "85"},
          {"360Browser", "7.5"}, {"QQBrowser", "11.1"},   {"Chrome", "120"},
          {"Chrome", "100_PSK"}, {"Chrome", "106"},       {"Chrome", "114_PSK"},
          {"Chrome", "115_PQ"},  {"Chrome", "115_PQ_PSK"}};
}

ClientHelloSpec RandomizedSpec(std::span<const uint8_t, 32> seed, const RandomizedWeights& w) {
  std::seed_seq seq(seed.begin(), seed.end());
  std::mt19937_64 rng(seq);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  ClientHelloSpec spec;
  bool tls13 = chance(w.TLSVersMax_Set_VersionTLS13);
  bool grease = chance(0.5);

  List suites = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc009,
                 0xc013, 0xc00a, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  if (chance(w.CipherSuites_Remove_RandomCiphers)) {
    // Keep at least the forward-secret AEAD suites the engine can finish a handshake with.
    std::erase_if(suites, [&](uint16_t s) { return !LookupSuite(s).has_value() && chance(0.4); });
  }
  std::shuffle(suites.begin(), suites.end(), rng);
  if (tls13) {
    List suites13 = {0x1301, 0x1302, 0x1303};
    std::shuffle(suites13.begin(), suites13.end(), rng);
    suites.insert(suites.begin(), suites13.begin(), suites13.end());
  }
  if (grease) suites.insert(suites.begin(), G);
  spec.cipherSuites = suites;

  List sigalgs = {0x0403, 0x0401, 0x0503, 0x0501, 0x0601};
  if (chance(w.SigAndHashAlgos_Append_ECDSAWithSHA1)) sigalgs.push_back(0x0203);
  if (chance(w.SigAndHashAlgos_Append_ECDSAWithP521AndSHA512)) sigalgs.push_back(0x0603);
  bool pss256 = chance(w.SigAndHashAlgos_Append_PSSWithSHA256);
  bool pss384 = chance(w.SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512);
  // TLS 1.3 signs with RSA only through PSS: a hello without it could not reach RSA servers.
  if (tls13 && !pss256 && !pss384) pss256 = true;
  if (pss256) sigalgs.insert(sigalgs.begin() + 1, 0x0804);
  if (pss384) {
    sigalgs.push_back(0x0805);
    sigalgs.push_back(0x0806);
  }

  List groups = {CurveP256, CurveP384};
  if (chance(w.CurveIDs_Append_X25519)) groups.insert(groups.begin(), X25519);
  if (chance(w.CurveIDs_Append_CurveP521)) groups.push_back(CurveP521);
  // The first key share: never P-256 with the configured weight, X25519 when offered.
  List shares;
  bool p256First = chance(w.FirstKeyShare_Set_CurveP256);
  if (p256First) {
    shares.push_back(CurveP256);
  } else {
    shares.push_back(groups[0] == X25519 ? X25519 : CurveP384);
  }
  if (chance(w.KeyShare_Append_RandomGroups)) {
    for (uint16_t g : groups) {
      if (std::ranges::find(shares, g) == shares.end()) {
        shares.push_back(g);
        break;
      }
    }
  }
  if (grease) {
    groups.insert(groups.begin(), G);
    shares.insert(shares.begin(), G);
  }

  std::vector<Extension> exts = {Sni(), Groups(groups), Points(), Sigalgs(sigalgs)};
  bool alpn = chance(w.Extensions_Append_ALPN);
  if (alpn) exts.push_back(Alpn());
  if (alpn && chance(w.Extensions_Append_ALPS)) exts.push_back(Alps(ext::ApplicationSettingsOld));
  if (chance(w.Extensions_Append_Status)) exts.push_back(StatusRequest());
  if (chance(w.Extensions_Append_SCT)) {
    exts.push_back(Extension::Empty(ext::SignedCertificateTimestamp));
  }
  if (chance(w.Extensions_Append_Reneg)) exts.push_back(Reneg());
  if (chance(w.Extensions_Append_EMS)) exts.push_back(Extension::Empty(ext::ExtendedMasterSecret));
  if (chance(0.5)) exts.push_back(Extension::Empty(ext::SessionTicket));
  if (tls13) {
    exts.push_back(
        Versions(grease ? List{G, VersionTLS13, VersionTLS12} : List{VersionTLS13, VersionTLS12}));
    exts.push_back(KeyShares(shares));
    exts.push_back(PskModes());
  }
  std::shuffle(exts.begin(), exts.end(), rng);
  if (grease) {
    exts.insert(exts.begin(), Grease());
    exts.push_back(Grease({0}));
  }
  if (chance(w.Extensions_Append_Padding)) exts.push_back(Padding());
  spec.extensions = std::move(exts);
  return spec;
}

Result<ClientHelloSpec> PresetSpec(const HelloIdentity& identity, const HelloContext& context) {
  ClientHelloSpec spec;
  if (identity.seed) {
    spec = RandomizedSpec(*identity.seed, identity.weights.value_or(RandomizedWeights{}));
  } else {
    auto preset = Lookup(identity.client, identity.version);
    if (!preset) {
      return Fail(Errorf("tls: no hello preset for {} {}", identity.client, identity.version));
    }
    if (preset->shuffle) Shuffle(preset->spec, context);
    spec = std::move(preset->spec);
  }
  InstantiateGrease(spec, context);
  return spec;
}

ClientHelloSpec PlainSpec(const TlsSettings& settings) {
  ClientHelloSpec spec;
  List suites13 = {0x1301, 0x1302, 0x1303};
  List suites12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  if (!settings.CipherSuites.empty()) {
    suites12.clear();
    for (uint16_t s : settings.CipherSuites) {
      if (auto p = LookupSuite(s); p && !p->tls13) suites12.push_back(s);
    }
  }
  spec.cipherSuites = suites13;
  spec.cipherSuites.insert(spec.cipherSuites.end(), suites12.begin(), suites12.end());
  List groups;
  for (uint16_t g : settings.CurvePreferences) {
    if (IsEcdhGroup(g) || g == X25519MLKEM768) groups.push_back(g);
  }
  if (groups.empty()) groups = {X25519, CurveP256, CurveP384};
  spec.extensions = {
      Sni(),
      StatusRequest(),
      Groups(groups),
      Points(),
      Sigalgs({0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0503, 0x0603}),
      Reneg(),
      Alpn({}),
      Extension::Empty(ext::SignedCertificateTimestamp),
      Extension::Empty(ext::ExtendedMasterSecret),
      Versions({VersionTLS13, VersionTLS12}),
      KeyShares({groups[0]}),
      PskModes()};
  if (!settings.SessionTicketsDisabled) {
    spec.extensions.insert(spec.extensions.begin() + 6, Extension::Empty(ext::SessionTicket));
  }
  return spec;
}

void AdaptSpecForQuic(ClientHelloSpec& spec, const std::vector<std::string>& alpn) {
  auto tls13 = [](uint16_t s) {
    auto params = LookupSuite(s);
    return params && params->tls13;
  };
  std::erase_if(spec.cipherSuites, [&](uint16_t s) { return !IsGrease(s) && !tls13(s); });
  if (std::ranges::none_of(spec.cipherSuites, tls13)) {
    spec.cipherSuites.insert(spec.cipherSuites.end(), {0x1301, 0x1302, 0x1303});
  }
  std::erase_if(spec.extensions, [&](Extension& e) {
    if (e.kind == ExtensionKind::Padding) return true;
    switch (e.type) {
      case ext::ECPointFormats:
      case ext::RenegotiationInfo:
      case ext::ExtendedMasterSecret:
      case ext::SessionTicket:
      case ext::RecordSizeLimit:
      case ext::PreSharedKey:
      case ext::EarlyData:
        return true;
      case ext::ApplicationSettings:
      case ext::ApplicationSettingsOld:
        std::erase_if(e.protocols, [&](const std::string& p) {
          return std::ranges::find(alpn, p) == alpn.end();
        });
        return e.protocols.empty();
      default:
        return false;
    }
  });
  if (Extension* a = spec.Find(ext::ALPN); a != nullptr && a->kind == ExtensionKind::Typed) {
    a->protocols = alpn;
  } else if (a == nullptr) {
    spec.extensions.push_back(Alpn(alpn));
  }
  if (Extension* v = spec.Find(ext::SupportedVersions); v == nullptr) {
    spec.extensions.push_back(Versions({VersionTLS13}));
  } else if (std::ranges::find(v->values, VersionTLS13) == v->values.end()) {
    v->values.push_back(VersionTLS13);
  }
  if (spec.Find(ext::KeyShare) == nullptr) {
    uint16_t group = X25519;
    if (const Extension* groups = spec.Find(ext::SupportedGroups)) {
      auto offered =
          std::ranges::find_if(groups->values, [](uint16_t g) { return IsEcdhGroup(g); });
      if (offered != groups->values.end()) group = *offered;
    }
    spec.extensions.push_back(KeyShares({group}));
  }
  if (spec.Find(ext::PskKeyExchangeModes) == nullptr) spec.extensions.push_back(PskModes());
  if (Extension* sig = spec.Find(ext::SignatureAlgorithms)) {
    // TLS 1.3 signs with RSA only through PSS.
    auto pss = [](uint16_t s) { return s >= 0x0804 && s <= 0x0806; };
    if (std::ranges::none_of(sig->values, pss)) sig->values.push_back(0x0804);
  }
  spec.sessionId = false;
}

HelloContext HelloContextFor(const TlsSettings& settings) {
  HelloContext context;
  context.serverName = settings.ServerName;
  context.minVersion = settings.MinVersion;
  context.maxVersion = settings.MaxVersion;
  context.rand = settings.Rand;
  return context;
}

Status BuildHello(const TlsSettings& settings, const HelloIdentity& identity,
                  const HelloContext& context, const std::shared_ptr<ClientSessionCache>& cache,
                  ClientHelloState& hello) {
  if (!hello.built) {
    if (identity.IsEmpty()) {
      hello.spec = PlainSpec(settings);
    } else {
      auto spec = PresetSpec(identity, context);
      if (!spec) return Fail(spec.error());
      hello.spec = std::move(*spec);
    }
    // The caller's ALPN list replaces the preset's; without one the browser's list stays.
    if (Extension* alpn = hello.spec.Find(ext::ALPN);
        alpn != nullptr && alpn->kind == ExtensionKind::Typed && !settings.NextProtos.empty()) {
      alpn->protocols = settings.NextProtos;
    }
  }
  if (auto built = BuildClientHello(hello, context); !built) return built;
  hello.session.reset();
  if (!settings.EncryptedClientHelloConfigList.empty()) {
    // Tickets are not offered beside ECH: the ticket would be seen in the outer hello.
    return SealClientHelloInner(hello, settings.EncryptedClientHelloConfigList, context);
  }
  if (!cache || settings.SessionTicketsDisabled || hello.spec.Find(ext::PreSharedKey) == nullptr) {
    return {};
  }
  auto session = cache->Get(SessionCacheKey(settings));
  if (!session) return {};
  auto now = settings.Now();
  bool usable = now >= session->receivedAt && now - session->receivedAt < session->lifetime &&
                std::ranges::find(hello.spec.cipherSuites, session->cipherSuite) !=
                    hello.spec.cipherSuites.end();
  if (!usable) return {};
  return BindPsk(hello, *session, {}, now, context);
}

}  // namespace tessik::tls::engine
