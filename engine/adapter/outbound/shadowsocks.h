#pragma once
// `ShadowSocks`: a Shadowsocks client for streams and datagrams, with one optional plug-in
// transport between the server connection and the Shadowsocks layer ("obfs" HTTP or TLS,
// "v2ray-plugin", "gost-plugin"), and datagrams either as Shadowsocks UDP packets or framed
// inside a stream (UDP over TCP).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "transport/kcptun/client.h"

namespace tessik::shadowsocks {
class Method;
}
namespace tessik::v2rayplugin {
class V2rayObfs;
}
namespace tessik::gost {
class GostWebsocket;
}

namespace tessik::outbound {

struct ShadowSocksOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string Password{};
  std::string Cipher{};
  bool UDP = false;
  std::string Plugin{};
  utils::Value PluginOpts{};
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint{};

  static constexpr auto Fields() {
    using S = ShadowSocksOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::Password>("password"), structure::Field<&S::Cipher>("cipher"),
        structure::Field<&S::UDP>("udp,omitempty"),
        structure::Field<&S::Plugin>("plugin,omitempty"),
        structure::Field<&S::PluginOpts>("plugin-opts,omitempty"),
        structure::Field<&S::UDPOverTCP>("udp-over-tcp,omitempty"),
        structure::Field<&S::UDPOverTCPVersion>("udp-over-tcp-version,omitempty"),
        structure::Field<&S::ClientFingerprint>("client-fingerprint,omitempty"));
  }
};

// "obfs" (also Snell's "obfs-opts").
struct simpleObfsOption {
  std::string Mode{};
  std::string Host{};

  static constexpr auto Fields() {
    using S = simpleObfsOption;
    return structure::Fields(
        structure::Field<&S::Mode>("mode,omitempty").In("obfs", "mode,omitempty"),
        structure::Field<&S::Host>("host,omitempty").In("obfs", "host,omitempty"));
  }
};

// "v2ray-plugin" and, without the HTTP-upgrade keys, "gost-plugin".
struct v2rayObfsOption {
  std::string Mode{};
  std::string Host{};
  std::string Path{};
  bool TLS = false;
  ECHOptions ECHOpts{};
  std::string Fingerprint{};
  std::string Certificate{};
  std::string PrivateKey{};
  std::map<std::string, std::string> Headers{};
  bool SkipCertVerify = false;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  static constexpr auto Fields() {
    using S = v2rayObfsOption;
    using structure::Field;
    return structure::Fields(
        Field<&S::Mode>("mode").In("obfs", "mode"),
        Field<&S::Host>("host,omitempty").In("obfs", "host,omitempty"),
        Field<&S::Path>("path,omitempty").In("obfs", "path,omitempty"),
        Field<&S::TLS>("tls,omitempty").In("obfs", "tls,omitempty"),
        Field<&S::ECHOpts>("ech-opts,omitempty").In("obfs", "ech-opts,omitempty"),
        Field<&S::Fingerprint>("fingerprint,omitempty").In("obfs", "fingerprint,omitempty"),
        Field<&S::Certificate>("certificate,omitempty").In("obfs", "certificate,omitempty"),
        Field<&S::PrivateKey>("private-key,omitempty").In("obfs", "private-key,omitempty"),
        Field<&S::Headers>("headers,omitempty").In("obfs", "headers,omitempty"),
        Field<&S::SkipCertVerify>("skip-cert-verify,omitempty")
            .In("obfs", "skip-cert-verify,omitempty"),
        Field<&S::Mux>("mux,omitempty").In("obfs", "mux,omitempty"),
        Field<&S::V2rayHttpUpgrade>("v2ray-http-upgrade,omitempty")
            .In("obfs", "v2ray-http-upgrade,omitempty"),
        Field<&S::V2rayHttpUpgradeFastOpen>("v2ray-http-upgrade-fast-open,omitempty")
            .In("obfs", "v2ray-http-upgrade-fast-open,omitempty"));
  }
};

// "shadow-tls": decoded at construction (a broken table fails the node there); each dial runs
// the ShadowTLS client with these settings and the node's "client-fingerprint".
struct shadowTLSOption {
  std::string Password{};
  std::string Host{};
  std::string Fingerprint{};
  std::string Certificate{};
  std::string PrivateKey{};
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN{};

  static constexpr auto Fields() {
    using S = shadowTLSOption;
    using structure::Field;
    return structure::Fields(
        Field<&S::Password>("password,omitempty").In("obfs", "password,omitempty"),
        Field<&S::Host>("host").In("obfs", "host"),
        Field<&S::Fingerprint>("fingerprint,omitempty").In("obfs", "fingerprint,omitempty"),
        Field<&S::Certificate>("certificate,omitempty").In("obfs", "certificate,omitempty"),
        Field<&S::PrivateKey>("private-key,omitempty").In("obfs", "private-key,omitempty"),
        Field<&S::SkipCertVerify>("skip-cert-verify,omitempty")
            .In("obfs", "skip-cert-verify,omitempty"),
        Field<&S::Version>("version,omitempty").In("obfs", "version,omitempty"),
        Field<&S::ALPN>("alpn,omitempty").In("obfs", "alpn,omitempty"));
  }
};

// "restls": decoded and checked, then refused (no restls client is built).
struct restlsOption {
  std::string Host{};
  std::string Password{};
  std::string VersionHint{};
  std::string RestlsScript{};

  static constexpr auto Fields() {
    using S = restlsOption;
    using structure::Field;
    return structure::Fields(
        Field<&S::Host>("host").In("obfs", "host"),
        Field<&S::Password>("password").In("obfs", "password"),
        Field<&S::VersionHint>("version-hint").In("obfs", "version-hint"),
        Field<&S::RestlsScript>("restls-script,omitempty").In("obfs", "restls-script,omitempty"));
  }
};

// The host the obfuscating plug-ins present when "host" is absent.
inline constexpr std::string_view kDefaultObfsHost = "www.microsoft.com";

class ShadowSocks final : public Base {
 public:
  ShadowSocks(const BaseParams& params, ShadowSocksOption option,
              std::shared_ptr<const shadowsocks::Method> method);
  ~ShadowSocks() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  // The plug-in layer and the Shadowsocks layer on a stream connected to the server. On
  // failure the stream has been closed.
  Task<Result<std::unique_ptr<net::Conn>>> StreamConnContext(context::ContextPtr ctx,
                                                             std::unique_ptr<net::Conn> c,
                                                             MetadataPtr metadata);
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  // Ends the "kcptun" plug-in's client (its scavenger); open streams go on.
  Status Close() override;

  const ShadowSocksOption& Option() const { return option_; }
  const std::string& ObfsMode() const { return obfsMode_; }
  const simpleObfsOption& ObfsOption() const { return obfsOption_; }
  const shadowTLSOption& ShadowTLSOption() const { return shadowTLSOption_; }

 private:
  friend Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

  Task<Result<std::unique_ptr<net::Conn>>> dialThrough(context::ContextPtr ctx,
                                                       MetadataPtr metadata);

  ShadowSocksOption option_;
  std::shared_ptr<const shadowsocks::Method> method_;
  std::string obfsMode_;
  simpleObfsOption obfsOption_;
  std::unique_ptr<v2rayplugin::V2rayObfs> v2rayOption_;
  std::unique_ptr<gost::GostWebsocket> gostOption_;
  shadowTLSOption shadowTLSOption_;
  std::shared_ptr<kcptun::Client> kcptunClient_;  // "kcptun": every stream is one of its
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace tessik::outbound
