#include "transport/vmess/tls.h"

#include "common/net/bounded_step.h"
#include "component/ca/ca.h"
#include "component/ech/ech.h"
#include "component/ntp/ntp.h"
#include "component/tls/mimic.h"
#include "component/tls/reality.h"
#include "component/tls/tls_conn.h"
#include "transport/vmess/fingerprint.h"

namespace tessik::vmess {

namespace detail {

std::optional<tls::HelloIdentity> FindFingerprint(std::string_view name) {
  auto [identity, found] = tls::GetFingerprint(name);
  if (!found) return std::nullopt;
  return identity;
}

Task<Result<std::unique_ptr<net::Conn>>> EngineHandshake(
    context::ContextPtr ctx, std::unique_ptr<net::Conn> conn, const tls::TlsSettings& settings,
    const ech::Config* ech, const std::optional<tls::HelloIdentity>& identity, bool httpOnly) {
  auto fail = [&conn](Error err) -> Result<std::unique_ptr<net::Conn>> {
    if (conn) (void)conn->Close();
    return Fail(std::move(err));
  };
  // The ECH list is looked up per dial, so these settings are this connection's own.
  std::shared_ptr<tls::MimicTlsSettings> own = tls::UConfig(settings);
  if (ech) {
    if (auto st = co_await ech::ClientHandleMimic(ctx, ech, *own); !st) co_return fail(st.error());
  }
  auto client =
      identity ? tls::UClient(std::move(conn), own, *identity) : tls::Client(std::move(conn), own);
  if (!client) co_return fail(client.error());
  std::unique_ptr<tls::MimicTlsConn> tlsConn = std::move(*client);
  if (httpOnly) {
    if (auto st = tls::BuildWebsocketHandshakeState(*tlsConn); !st) {
      (void)tlsConn->Close();
      co_return Fail(st.error());
    }
  }
  auto handshake = co_await net::BoundedStep(ctx, *tlsConn, "tls handshake", tlsConn->Handshake());
  if (!handshake) {
    (void)tlsConn->Close();
    co_return Fail(handshake.error());
  }
  co_return std::unique_ptr<net::Conn>(std::move(tlsConn));
}

}  // namespace detail

struct TLSConfig::Built {
  std::shared_ptr<const tls::TlsSettings> settings;
  std::shared_ptr<const tls::TlsContext> context;
};

TLSConfig::TLSConfig() = default;
TLSConfig::~TLSConfig() = default;

TLSConfig::TLSConfig(const TLSConfig& other)
    : Host(other.Host),
      SkipCertVerify(other.SkipCertVerify),
      FingerPrint(other.FingerPrint),
      Certificate(other.Certificate),
      PrivateKey(other.PrivateKey),
      ClientFingerprint(other.ClientFingerprint),
      NextProtos(other.NextProtos),
      ECH(other.ECH),
      Reality(other.Reality) {}

TLSConfig& TLSConfig::operator=(const TLSConfig& other) {
  if (this == &other) return *this;
  Host = other.Host;
  SkipCertVerify = other.SkipCertVerify;
  FingerPrint = other.FingerPrint;
  Certificate = other.Certificate;
  PrivateKey = other.PrivateKey;
  ClientFingerprint = other.ClientFingerprint;
  NextProtos = other.NextProtos;
  ECH = other.ECH;
  Reality = other.Reality;
  std::lock_guard lock(mu_);
  built_.reset();
  return *this;
}

Result<std::shared_ptr<tls::TlsSettings>> TLSConfig::ToStdConfig() const {
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->ServerName = Host;
  settings->InsecureSkipVerify = SkipCertVerify;
  settings->NextProtos = NextProtos;
  return ca::GetTLSConfig(ca::Option{.TLSConfig = settings,
                                     .Fingerprint = FingerPrint,
                                     .Certificate = Certificate,
                                     .PrivateKey = PrivateKey,
                                     .Clock = [] { return ntp::Now(); }},
                          ca::EnginePathPolicy());
}

Result<std::shared_ptr<const TLSConfig::Built>> TLSConfig::BuildOnce() const {
  {
    std::lock_guard lock(mu_);
    if (built_) return built_;
  }
  // Built outside the lock: loading the trust store is slow, and dials of other adapters'
  // records must not wait behind it. Two first dials may both build; the first stored wins.
  auto settings = ToStdConfig();
  if (!settings) return Fail(settings.error());
  auto context = tls::TlsContext::NewClient(*settings);
  if (!context) return Fail(context.error());
  auto built = std::make_shared<const Built>(Built{*settings, *context});
  std::lock_guard lock(mu_);
  if (!built_) built_ = std::move(built);
  return built_;
}

const Error& ErrRealityNeedsFingerprint() {
  static const Error& e = *new Error(Error::Sentinel(
      "REALITY is built on the fingerprinting TLS client, set a client-fingerprint"));
  return e;
}

Task<Result<std::unique_ptr<net::Conn>>> StreamTLSConn(context::ContextPtr ctx,
                                                       std::unique_ptr<net::Conn> conn,
                                                       const TLSConfig& config) {
  auto fail = [&conn](Error err) -> Result<std::unique_ptr<net::Conn>> {
    if (conn) (void)conn->Close();
    return Fail(std::move(err));
  };
  auto built = config.BuildOnce();
  if (!built) co_return fail(built.error());
  if (auto identity = detail::FindFingerprint(config.ClientFingerprint)) {
    if (config.Reality) {
      // Of the settings only the server name reaches REALITY: it proves the server by its
      // own means, not by ALPN, the pin or the roots.
      co_return co_await tls::GetRealityConn(ctx, std::move(conn), config.Host, *config.Reality,
                                             *identity);
    }
    co_return co_await detail::EngineHandshake(ctx, std::move(conn), *(*built)->settings,
                                               config.ECH.get(), identity, false);
  }
  if (config.Reality) co_return fail(ErrRealityNeedsFingerprint());
  if (config.ECH) {
    co_return co_await detail::EngineHandshake(ctx, std::move(conn), *(*built)->settings,
                                               config.ECH.get(), std::nullopt, false);
  }

  const std::shared_ptr<const tls::TlsContext>& context = (*built)->context;
  auto client = tls::TlsConn::Client(std::move(conn), context);
  if (!client) co_return Fail(client.error());
  auto handshake =
      co_await net::BoundedStep(ctx, **client, "tls handshake", (*client)->Handshake());
  if (!handshake) {
    (void)(*client)->Close();
    co_return Fail(handshake.error());
  }
  co_return std::unique_ptr<net::Conn>(std::move(*client));
}

}  // namespace tessik::vmess
