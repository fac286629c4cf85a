#include "testing/trojan_peer.h"

#include <nlohmann/json.hpp>

#include "component/ca/ca.h"

namespace tessik::testing {

Result<std::unique_ptr<TrojanServer>> TrojanServer::Start(const TempDir& dir,
                                                          uint16_t fallbackPort) {
  auto trojan = FindProgram("trojan");
  if (!trojan) return Fail(Error::New("trojan missing"));
  auto s = std::make_unique<TrojanServer>();
  CertSpec spec;
  spec.commonName = "trojan.test";
  spec.dnsNames = {"trojan.test"};
  s->pair = MakeCert(spec);
  s->pin = ca::CalculateFingerprint(CertDer(s->pair.cert));
  s->port = FreeLoopbackPort();
  nlohmann::json config = {
      {"run_type", "server"},
      {"local_addr", "127.0.0.1"},
      {"local_port", s->port},
      {"remote_addr", "127.0.0.1"},
      {"remote_port", fallbackPort},
      {"password", {"right password"}},
      {"log_level", 1},
      {"ssl",
       {{"cert", dir.Write("trojan.crt", s->pair.cert)},
        {"key", dir.Write("trojan.key", s->pair.key)},
        {"alpn", {"http/1.1"}}}},
  };
  std::string path = dir.Write("trojan.json", config.dump());
  auto peer = PeerProcess::Start({*trojan, "-c", path}, dir.path() + "/trojan.log");
  if (!peer) return Fail(peer.error());
  s->process = std::move(*peer);
  if (auto st = s->process->WaitAccepting(s->port); !st) return Fail(st.error());
  return s;
}

Result<std::unique_ptr<V2rayTrojan>> V2rayTrojan::Start(const TempDir& dir, bool tls) {
  auto v2ray = FindProgram("v2ray");
  if (!v2ray) return Fail(Error::New("v2ray missing"));
  auto s = std::make_unique<V2rayTrojan>();
  s->port = FreeLoopbackPort();
  nlohmann::json stream = {{"network", "ws"}, {"wsSettings", {{"path", "/tj"}}}};
  if (tls) {
    CertSpec spec;
    spec.commonName = "v2ray.test";
    spec.dnsNames = {"v2ray.test"};
    auto pair = MakeCert(spec);
    s->pin = ca::CalculateFingerprint(CertDer(pair.cert));
    stream["security"] = "tls";
    stream["tlsSettings"] = {{"certificates",
                              {{{"certificateFile", dir.Write("v2.crt", pair.cert)},
                                {"keyFile", dir.Write("v2.key", pair.key)}}}}};
  }
  nlohmann::json config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"},
         {"port", s->port},
         {"protocol", "trojan"},
         {"settings", {{"clients", {{{"password", "v2 password"}}}}}},
         {"streamSettings", stream}}}},
      {"outbounds", {{{"protocol", "freedom"}}}},
  };
  std::string path = dir.Write(tls ? "v2tls.json" : "v2.json", config.dump());
  auto peer =
      PeerProcess::Start({*v2ray, "-config", path}, dir.path() + (tls ? "/v2tls.log" : "/v2.log"));
  if (!peer) return Fail(peer.error());
  s->process = std::move(*peer);
  if (auto st = s->process->WaitAccepting(s->port); !st) return Fail(st.error());
  return s;
}

}  // namespace tessik::testing
