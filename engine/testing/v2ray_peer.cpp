#include "testing/v2ray_peer.h"

#include "component/ca/ca.h"

namespace tessik::testing {

bool V2rayPeer::Available() {
  return FindProgram("v2ray").has_value();
}

Result<std::unique_ptr<V2rayPeer>> V2rayPeer::Start(const TempDir& dir, const std::string& name,
                                                    nlohmann::json inbounds,
                                                    nlohmann::json outbounds) {
  auto v2ray = FindProgram("v2ray");
  if (!v2ray) return Fail(Error::New("v2ray missing"));
  if (outbounds.is_null()) outbounds = nlohmann::json::array({{{"protocol", "freedom"}}});
  for (auto& inbound : inbounds) {
    if (!inbound.contains("listen")) inbound["listen"] = "127.0.0.1";
  }
  nlohmann::json config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", inbounds},
      {"outbounds", outbounds},
  };
  std::string path = dir.Write(name + ".json", config.dump(2));
  auto process = PeerProcess::Start({*v2ray, "-config", path}, dir.path() + "/" + name + ".log");
  if (!process) return Fail(process.error());
  auto peer = std::make_unique<V2rayPeer>();
  peer->process = std::move(*process);
  for (const auto& inbound : inbounds) {
    bool tcp = true;
    if (inbound.contains("settings") && inbound["settings"].contains("network")) {
      tcp = inbound["settings"]["network"].get<std::string>().find("tcp") != std::string::npos;
    }
    if (!tcp) continue;
    if (auto st = peer->process->WaitAccepting(inbound["port"].get<uint16_t>()); !st) {
      return Fail(Error::New(st.error().Text() + "\n" + peer->process->Log()));
    }
  }
  return peer;
}

V2rayTls MakeV2rayTls(const TempDir& dir, const std::string& name, std::vector<std::string> alpn) {
  CertSpec spec;
  spec.commonName = "v2ray.test";
  spec.dnsNames = {"v2ray.test"};
  auto pair = MakeCert(spec);
  V2rayTls tls;
  tls.pin = ca::CalculateFingerprint(CertDer(pair.cert));
  tls.certPath = dir.Write(name + ".crt", pair.cert);
  tls.keyPath = dir.Write(name + ".key", pair.key);
  tls.settings = {
      {"certificates", {{{"certificateFile", tls.certPath}, {"keyFile", tls.keyPath}}}}};
  if (!alpn.empty()) tls.settings["alpn"] = alpn;
  return tls;
}

}  // namespace tessik::testing

namespace tessik::testing {

const std::vector<std::string>& V2rayNetworks() {
  static const std::vector<std::string> networks = {"tcp", "tcp+tls", "ws",  "ws+tls",
                                                    "h2",  "h2+tls",  "http"};
  return networks;
}

nlohmann::json V2rayStreamSettings(const std::string& network, const V2rayTls& tls) {
  const std::string kind = network.substr(0, network.find('+'));
  nlohmann::json stream;
  if (kind == "ws") {
    stream = {{"network", "ws"}, {"wsSettings", {{"path", "/ws"}}}};
  } else if (kind == "h2") {
    stream = {{"network", "http"}, {"httpSettings", {{"host", {"v2ray.test"}}, {"path", "/h2"}}}};
  } else if (kind == "http") {
    stream = {{"network", "tcp"}, {"tcpSettings", {{"header", {{"type", "http"}}}}}};
  } else {
    stream = {{"network", "tcp"}};
  }
  if (network.ends_with("+tls")) {
    stream["security"] = "tls";
    stream["tlsSettings"] = tls.settings;
  }
  return stream;
}

}  // namespace tessik::testing
