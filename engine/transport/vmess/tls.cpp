#include "transport/vmess/tls.h"

#include "component/ca/ca.h"
#include "component/ech/ech.h"
#include "component/ntp/ntp.h"
#include "component/tls/tls_conn.h"
#include "transport/vmess/fingerprint.h"

namespace tessik::vmess {

namespace detail {

std::optional<Fingerprint> FindFingerprint(std::string_view) {
  return std::nullopt;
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
  if (auto fingerprint = detail::FindFingerprint(config.ClientFingerprint)) {
    // The fingerprinted and REALITY handshakes belong here once the browser-like client exists.
    co_return fail(Error::New("client fingerprint " + fingerprint->name + " is not available"));
  }
  if (config.Reality) co_return fail(ErrRealityNeedsFingerprint());

  std::shared_ptr<const tls::TlsContext> context = (*built)->context;
  if (config.ECH) {
    // The ECH list is looked up per dial, so these settings are this connection's own.
    auto settings = std::make_shared<tls::TlsSettings>(*(*built)->settings);
    if (auto st = co_await ech::ClientHandle(ctx, config.ECH.get(), *settings); !st) {
      co_return fail(st.error());
    }
    auto own = tls::TlsContext::NewClient(settings);
    if (!own) co_return fail(own.error());
    context = *own;
  }
  auto client = tls::TlsConn::Client(std::move(conn), context);
  if (!client) co_return Fail(client.error());
  auto handshake = co_await context::RunWithContext(ctx, (*client)->Handshake());
  if (!handshake) {
    (void)(*client)->Close();
    co_return Fail(handshake.error());
  }
  co_return std::unique_ptr<net::Conn>(std::move(*client));
}

}  // namespace tessik::vmess
