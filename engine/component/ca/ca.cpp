#include "component/ca/ca.h"

#include <cstdlib>

namespace tessik::ca {
namespace {

// The built-in CA bundle. Empty in this build: the system roots are the trust anchors, and
// DISABLE_EMBED_CA and the zero-trust pool matter only for builds that supply a bundle.
constexpr std::string_view kEmbeddedBundle = "";

}  // namespace

bool EnvFlag(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

TrustStore::TrustStore(Sources sources) : sources_(sources) {}

TrustStore::Sources TrustStore::SourcesFromEnvironment(std::string_view embeddedBundle) {
  Sources sources;
  sources.embeddedBundle = embeddedBundle;
  sources.disableEmbedded = EnvFlag("DISABLE_EMBED_CA");
  sources.disableSystem = EnvFlag("DISABLE_SYSTEM_CA");
#if defined(_WIN32)
  // Old Windows root stores lack current roots; a build that ships a bundle relies on it
  // there instead. TODO: read the running version from the engine's features once they land;
  // with the empty bundle of this build the rule cannot apply.
#endif
  return sources;
}

std::shared_ptr<tls::CertPool> TrustStore::Build() const {
  auto pool = sources_.disableSystem ? tls::CertPool::New() : tls::CertPool::System();
  if (!sources_.disableEmbedded) pool->AppendCertsFromPEM(sources_.embeddedBundle);
  return pool;
}

std::shared_ptr<tls::CertPool> TrustStore::GetCertPool() {
  std::lock_guard lock(mu_);
  if (!pool_) pool_ = Build();
  return pool_;
}

Status TrustStore::AddCertificate(std::string_view certificate) {
  if (certificate.empty()) return Fail("certificate is empty");
  std::lock_guard lock(mu_);
  if (!pool_) pool_ = Build();
  if (pool_->AppendCertsFromPEM(certificate) > 0) return {};
  auto der = tls::Certificate::ParseDER(
      std::span(reinterpret_cast<const uint8_t*>(certificate.data()), certificate.size()));
  if (!der) return Fail("add certificate failed");
  pool_->AddCert(*der);
  return {};
}

void TrustStore::ResetCertificate() {
  std::lock_guard lock(mu_);
  pool_ = Build();
}

std::shared_ptr<tls::CertPool> TrustStore::ZeroTrustPool() {
  std::call_once(zeroTrustOnce_, [this] {
    if (sources_.embeddedBundle.empty()) return;
    auto pool = tls::CertPool::New();
    if (pool->AppendCertsFromPEM(sources_.embeddedBundle) > 0) zeroTrust_ = std::move(pool);
  });
  return zeroTrust_;
}

TrustStore& DefaultTrustStore() {
  static TrustStore store(TrustStore::SourcesFromEnvironment(kEmbeddedBundle));
  return store;
}

std::shared_ptr<tls::CertPool> GetCertPool() {
  return DefaultTrustStore().GetCertPool();
}
Status AddCertificate(std::string_view certificate) {
  return DefaultTrustStore().AddCertificate(certificate);
}
void ResetCertificate() {
  DefaultTrustStore().ResetCertificate();
}

Result<std::shared_ptr<tls::TlsSettings>> GetTLSConfig(Option option, const PathPolicy& paths,
                                                       TrustStore& store) {
  auto settings = option.TLSConfig ? option.TLSConfig : std::make_shared<tls::TlsSettings>();
  if (option.Clock) settings->Clock = option.Clock;

  if (option.ZeroTrust) {
    // Without a built-in bundle the library's default (the system roots) applies, without
    // the certificates the configuration added.
    settings->RootCAs = store.ZeroTrustPool();
  } else {
    settings->RootCAs = store.GetCertPool();
  }

  if (!option.Fingerprint.empty()) {
    auto verifier = NewFingerprintVerifier(option.Fingerprint, settings->Clock);
    if (!verifier) return Fail(verifier.error());
    // The pin replaces chain and name checks, also where the caller skipped verification.
    settings->VerifyConnection =
        [verifier = std::move(*verifier)](const tls::ConnectionState& state) -> Status {
      return verifier(state.PeerCertificates, state.ServerName);
    };
    settings->InsecureSkipVerify = true;
  }

  if (!option.Certificate.empty() || !option.PrivateKey.empty()) {
    auto loader = NewTLSKeyPairLoader(option.Certificate, option.PrivateKey, paths);
    if (!loader) return Fail(loader.error());
    // Whatever the server asks for, the configured pair is the one to send.
    settings->GetClientCertificate =
        [loader = std::move(*loader)](
            const tls::CertificateRequestInfo&) -> Result<tls::KeyPairPtr> { return loader(); };
  }
  return settings;
}

tls::ClientAuthType ClientAuthTypeFromString(std::string_view text) {
  if (text == "request") return tls::ClientAuthType::RequestClientCert;
  if (text == "require-any") return tls::ClientAuthType::RequireAnyClientCert;
  if (text == "verify-if-given") return tls::ClientAuthType::VerifyClientCertIfGiven;
  if (text == "require-and-verify") return tls::ClientAuthType::RequireAndVerifyClientCert;
  return tls::ClientAuthType::NoClientCert;
}

}  // namespace tessik::ca
