// Configuration reading costs: 5,000 proxy maps through the record decoder, DecryptConfig of a
// protected 6 MB profile (5,000 proxies, 300 nested groups, 100,000 rules, 2,000 hosts, 50
// policy keys), ConvertsV2Ray of 10,000 share links, and UnmarshalRawConfig of the plain
// profile for reference. The figure per iteration is one whole batch.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <tessik/config_protection.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/base64/base64.h"
#include "common/convert/converter.h"
#include "common/convert/protected_config.h"
#include "common/structure/structure.h"
#include "config/raw_config.h"

namespace {

using namespace tessik;

// An option record shaped like the adapters' Shadowsocks options.
struct BasicOptions {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string IPVersion;
  std::string DialerProxy;

  static constexpr auto Fields() {
    using S = BasicOptions;
    using structure::Field;
    return structure::Fields(Field<&S::TFO>("tfo,omitempty"), Field<&S::MPTCP>("mptcp,omitempty"),
                             Field<&S::Interface>("interface-name,omitempty"),
                             Field<&S::RoutingMark>("routing-mark,omitempty"),
                             Field<&S::IPVersion>("ip-version,omitempty"),
                             Field<&S::DialerProxy>("dialer-proxy,omitempty"));
  }
};

struct ShadowsocksOptions {
  BasicOptions Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  std::map<std::string, utils::Value> PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
  std::optional<std::vector<std::string>> ALPN;
  bool SkipCertVerify = false;

  static constexpr auto Fields() {
    using S = ShadowsocksOptions;
    using structure::Field;
    return structure::Fields(
        structure::Embed<&S::Basic>(), Field<&S::Name>("name"), Field<&S::Server>("server"),
        Field<&S::Port>("port"), Field<&S::Password>("password"), Field<&S::Cipher>("cipher"),
        Field<&S::UDP>("udp,omitempty"), Field<&S::Plugin>("plugin,omitempty"),
        Field<&S::PluginOpts>("plugin-opts,omitempty"),
        Field<&S::UDPOverTCP>("udp-over-tcp,omitempty"),
        Field<&S::UDPOverTCPVersion>("udp-over-tcp-version,omitempty"),
        Field<&S::ClientFingerprint>("client-fingerprint,omitempty"),
        Field<&S::ALPN>("alpn,omitempty"), Field<&S::SkipCertVerify>("skip-cert-verify,omitempty"));
  }
};

std::string ProxyYaml(int i) {
  return fmt::format(
      "  - {{name: \"SS {0:04}\", type: ss, server: ss{0}.example.com, port: {1}, cipher: "
      "aes-128-gcm, password: \"pass-{0}\", udp: true, plugin: obfs, plugin-opts: {{mode: tls, "
      "host: cdn{0}.example.com}}}}\n",
      i, 10000 + i % 50000);
}

// The generated profile of the configuration benchmarks, about 6 MB.
const std::string& LargeProfile() {
  static const std::string text = [] {
    std::string out = "mixed-port: 7890\nmode: rule\nlog-level: info\nproxies:\n";
    for (int i = 0; i < 5000; ++i) out += ProxyYaml(i);
    out += "proxy-groups:\n";
    for (int g = 0; g < 300; ++g) {
      out += fmt::format("  - name: G{}\n    type: select\n    proxies: [", g);
      // Each group nests the next one and a slice of the proxies.
      if (g + 1 < 300) out += fmt::format("G{}, ", g + 1);
      for (int p = 0; p < 20; ++p)
        out += fmt::format("{}\"SS {:04}\"", p ? ", " : "", (g * 17 + p) % 5000);
      out += "]\n";
    }
    out += "hosts:\n";
    for (int h = 0; h < 2000; ++h) {
      out += fmt::format("  host{}.example.com: 192.0.2.{}\n", h, h % 250 + 1);
    }
    out += "dns:\n  enable: true\n  nameserver-policy:\n";
    for (int k = 0; k < 50; ++k) {
      out += fmt::format("    \"+.policy{}.example.com\": https://dns{}.example.com/dns-query\n", k,
                         k);
    }
    out += "rules:\n";
    for (int r = 0; r < 100000; ++r) {
      out += fmt::format("  - DOMAIN-SUFFIX,site{}.example.com,G{}\n", r, r % 300);
    }
    out += "  - MATCH,DIRECT\n";
    return out;
  }();
  return text;
}

// Base64(AES-128-CBC(Base64(text))) with the build's key material, as the app writes it.
std::string Protect(const std::string& text) {
  const std::string inner = base64::Encode(text);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(config_protection::kKey),
                     reinterpret_cast<const unsigned char*>(config_protection::kIv));
  std::string cipher(inner.size() + 16, '\0');
  int written = 0;
  int last = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &written,
                    reinterpret_cast<const unsigned char*>(inner.data()),
                    static_cast<int>(inner.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + written, &last);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<size_t>(written + last));
  return base64::Encode(cipher);
}

void BM_DecodeProxyMaps5000(benchmark::State& state) {
  std::string yaml = "proxies:\n";
  for (int i = 0; i < 5000; ++i) yaml += ProxyYaml(i);
  const utils::Value maps = utils::ValueFromYaml(YAML::Load(yaml)).value()["proxies"];
  const structure::Decoder decoder(
      {.tag = "proxy", .weak = true, .keyRewriter = structure::DashKeyRewriter});
  for (auto _ : state) {
    for (const utils::Value& map : maps) {
      ShadowsocksOptions options;
      if (!decoder.Decode(map, &options)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(options);
    }
  }
}
BENCHMARK(BM_DecodeProxyMaps5000)->Unit(benchmark::kMillisecond);

void BM_DecryptConfigProtected6MB(benchmark::State& state) {
  const std::string protectedText = Protect(LargeProfile());
  state.counters["protected_bytes"] = static_cast<double>(protectedText.size());
  for (auto _ : state) {
    std::string plain = convert::DecryptConfig(protectedText);
    if (plain.size() != LargeProfile().size()) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_DecryptConfigProtected6MB)->Unit(benchmark::kMillisecond);

std::string Links10000() {
  std::string out;
  for (int i = 0; i < 10000; ++i) {
    switch (i % 5) {
      case 0:
        out += fmt::format(
            "ss://{}@ss{}.example.com:8388#SS%20{}\n",
            base64::Encode(std::string_view("aes-128-gcm:pass"), base64::RawURLEncoding), i, i);
        break;
      case 1:
        out += fmt::format(
            "vless://00000000-0000-4000-8000-{:012}@vl{}.example.com:443?security=tls&type=ws&"
            "path=%2Fws&host=cdn.example.com&sni=vl.example.com#VL%20{}\n",
            i, i, i);
        break;
      case 2:
        out += fmt::format(
            "trojan://pass{}@tr{}.example.com:443?sni=tr.example.com&allowInsecure=0#TR%20{}\n", i,
            i, i);
        break;
      case 3: {
        const std::string json = fmt::format(
            R"({{"v":"2","ps":"VM {0}","add":"vm{0}.example.com","port":443,)"
            R"("id":"00000000-0000-4000-8000-000000000001","aid":0,"net":"ws","path":"/ws",)"
            R"("host":"cdn.example.com","tls":"tls"}})",
            i);
        out += "vmess://" + base64::Encode(json) + "\n";
        break;
      }
      default:
        out +=
            fmt::format("hy2://pass{}@hy{}.example.com:443?sni=hy.example.com#HY%20{}\n", i, i, i);
        break;
    }
  }
  return base64::Encode(out);
}

void BM_ConvertsV2Ray10000Links(benchmark::State& state) {
  const std::string subscription = Links10000();
  for (auto _ : state) {
    auto proxies = convert::ConvertsV2Ray(subscription);
    if (!proxies || proxies->size() != 10000) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(proxies);
  }
}
BENCHMARK(BM_ConvertsV2Ray10000Links)->Unit(benchmark::kMillisecond);

void BM_UnmarshalRawConfig6MB(benchmark::State& state) {
  const std::string& profile = LargeProfile();
  state.counters["profile_bytes"] = static_cast<double>(profile.size());
  for (auto _ : state) {
    auto raw = config::UnmarshalRawConfig(profile);
    if (!raw) state.SkipWithError(raw.error().Text().c_str());
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_UnmarshalRawConfig6MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
