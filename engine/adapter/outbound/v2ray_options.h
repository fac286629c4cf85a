#pragma once
// The option blocks of the stream layers that the V2Ray-family adapters stack under their
// protocol: "ws-opts" and "grpc-opts", and the TLS keys those adapters read from the proxy's
// own map. Every key is optional.

#include <cstdint>
#include <map>
#include <string>

#include "common/structure/structure.h"

namespace tessik::outbound {

// How the adapter's TLS client proves the server and, when asked, itself; read from the
// proxy's own map level.
struct TLSClientOptions {
  bool SkipCertVerify = false;
  std::string Fingerprint{};  // a pin of the server's certificate
  std::string Certificate{};  // our client certificate, with `PrivateKey`
  std::string PrivateKey{};
  std::string ClientFingerprint{};  // the browser hello to mimic

  static constexpr auto Fields() {
    using S = TLSClientOptions;
    return structure::Fields(
        structure::Field<&S::SkipCertVerify>("skip-cert-verify,omitempty"),
        structure::Field<&S::Fingerprint>("fingerprint,omitempty"),
        structure::Field<&S::Certificate>("certificate,omitempty"),
        structure::Field<&S::PrivateKey>("private-key,omitempty"),
        structure::Field<&S::ClientFingerprint>("client-fingerprint,omitempty"));
  }
};

struct WSOptions {
  std::string Path{};
  std::map<std::string, std::string> Headers{};
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName{};
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  static constexpr auto Fields() {
    using S = WSOptions;
    return structure::Fields(
        structure::Field<&S::Path>("path,omitempty"),
        structure::Field<&S::Headers>("headers,omitempty"),
        structure::Field<&S::MaxEarlyData>("max-early-data,omitempty"),
        structure::Field<&S::EarlyDataHeaderName>("early-data-header-name,omitempty"),
        structure::Field<&S::V2rayHttpUpgrade>("v2ray-http-upgrade,omitempty"),
        structure::Field<&S::V2rayHttpUpgradeFastOpen>("v2ray-http-upgrade-fast-open,omitempty"));
  }
};

struct GrpcOptions {
  std::string GrpcServiceName{};
  std::string GrpcUserAgent{};
  int64_t PingInterval = 0;
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;

  static constexpr auto Fields() {
    using S = GrpcOptions;
    return structure::Fields(structure::Field<&S::GrpcServiceName>("grpc-service-name,omitempty"),
                             structure::Field<&S::GrpcUserAgent>("grpc-user-agent,omitempty"),
                             structure::Field<&S::PingInterval>("ping-interval,omitempty"),
                             structure::Field<&S::MaxConnections>("max-connections,omitempty"),
                             structure::Field<&S::MinStreams>("min-streams,omitempty"),
                             structure::Field<&S::MaxStreams>("max-streams,omitempty"));
  }
};

}  // namespace tessik::outbound
