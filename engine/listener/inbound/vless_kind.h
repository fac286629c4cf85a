#pragma once
// The configured listener kind "vless": its keys and the server it starts.

#include <memory>
#include <string>
#include <vector>

#include "listener/inbound/server_kinds.h"

namespace tessik::listener::inbound {

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  static constexpr auto Fields() {
    using S = VlessUser;
    return structure::Fields(structure::Field<&S::Username>("username,omitempty"),
                             structure::Field<&S::UUID>("uuid"),
                             structure::Field<&S::Flow>("flow,omitempty"));
  }
};

// "xhttp-config": the XHTTP carrier's settings.
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  static constexpr auto Fields() {
    using S = XHTTPConfig;
    return structure::Fields(
        structure::Field<&S::Path>("path,omitempty"), structure::Field<&S::Host>("host,omitempty"),
        structure::Field<&S::Mode>("mode,omitempty"),
        structure::Field<&S::XPaddingBytes>("x-padding-bytes,omitempty"),
        structure::Field<&S::XPaddingObfsMode>("x-padding-obfs-mode,omitempty"),
        structure::Field<&S::XPaddingKey>("x-padding-key,omitempty"),
        structure::Field<&S::XPaddingHeader>("x-padding-header,omitempty"),
        structure::Field<&S::XPaddingPlacement>("x-padding-placement,omitempty"),
        structure::Field<&S::XPaddingMethod>("x-padding-method,omitempty"),
        structure::Field<&S::UplinkHTTPMethod>("uplink-http-method,omitempty"),
        structure::Field<&S::SessionPlacement>("session-placement,omitempty"),
        structure::Field<&S::SessionKey>("session-key,omitempty"),
        structure::Field<&S::SeqPlacement>("seq-placement,omitempty"),
        structure::Field<&S::SeqKey>("seq-key,omitempty"),
        structure::Field<&S::UplinkDataPlacement>("uplink-data-placement,omitempty"),
        structure::Field<&S::UplinkDataKey>("uplink-data-key,omitempty"),
        structure::Field<&S::UplinkChunkSize>("uplink-chunk-size,omitempty"),
        structure::Field<&S::NoSSEHeader>("no-sse-header,omitempty"),
        structure::Field<&S::ScStreamUpServerSecs>("sc-stream-up-server-secs,omitempty"),
        structure::Field<&S::ScMaxBufferedPosts>("sc-max-buffered-posts,omitempty"),
        structure::Field<&S::ScMaxEachPostBytes>("sc-max-each-post-bytes,omitempty"));
  }
};

struct VlessOption {
  BaseOption Base;
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  XHTTPConfig XHTTP;
  std::string GrpcServiceName;
  TLSKeys TLS;
  inbound::MuxOption MuxOption;
  static constexpr auto Fields() {
    using S = VlessOption;
    return structure::Fields(
        structure::Embed<&S::Base>("Base"), structure::Field<&S::Users>("users"),
        structure::Field<&S::Decryption>("decryption,omitempty"),
        structure::Field<&S::WsPath>("ws-path,omitempty"),
        structure::Field<&S::XHTTP>("xhttp-config,omitempty"),
        structure::Field<&S::GrpcServiceName>("grpc-service-name,omitempty"),
        structure::Embed<&S::TLS>("TLS"), structure::Field<&S::MuxOption>("mux-option,omitempty"));
  }
};

class Vless final : public ServerKind<VlessOption> {
 public:
  using ServerKind::ServerKind;
  Status Listen(TunnelPtr tunnel) override;
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

}  // namespace tessik::listener::inbound
