#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>

#include "component/tls/openssl_native.h"
#include "transport/masque/masque.h"

namespace tessik::masque {

namespace {

constexpr long kCertLifetimeSeconds = 24 * 60 * 60;

Error OpenSslError(std::string_view what) {
  return Error::New(tls::OpenSslErrorText(what));
}

Result<tls::KeyPairPtr> FreshClientPair(EVP_PKEY* key) {
  auto der = GenerateCert(key);
  if (!der) return Fail(der.error());
  auto cert = tls::Certificate::ParseDER(*der);
  if (!cert) return Fail(cert.error());
  EVP_PKEY_up_ref(key);
  auto pair = std::make_shared<tls::KeyPair>();
  pair->Chain.push_back(*cert);
  pair->Leaf = *cert;
  pair->Key = tls::AdoptKey(key);
  return tls::KeyPairPtr(std::move(pair));
}

}  // namespace

Result<std::vector<uint8_t>> GenerateCert(EVP_PKEY* key) {
  X509* cert = X509_new();
  if (cert == nullptr) return Fail(OpenSslError("x509: out of memory"));
  std::unique_ptr<X509, decltype(&X509_free)> owned(cert, X509_free);
  // Version 3, serial 0, empty names: the service looks at the key alone.
  if (X509_set_version(cert, 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert), 0) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), kCertLifetimeSeconds) == nullptr ||
      X509_set_pubkey(cert, key) != 1) {
    return Fail(OpenSslError("x509: cannot fill certificate"));
  }
  const EVP_MD* md = EVP_PKEY_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert, key, md) <= 0) return Fail(OpenSslError("x509: cannot sign certificate"));
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return Fail(OpenSslError("x509: cannot encode certificate"));
  std::vector<uint8_t> der(static_cast<size_t>(len));
  uint8_t* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

Result<std::shared_ptr<tls::TlsSettings>> PrepareTlsConfig(EVP_PKEY* privateKey,
                                                           EVP_PKEY* serverPublicKey,
                                                           std::string serverName,
                                                           bool skipVerify) {
  // Made once here so that a key the certificate library refuses fails the adapter's start.
  if (auto first = FreshClientPair(privateKey); !first) {
    return Fail(Errorf("failed to generate cert: {}", first.error().Text()));
  }
  std::shared_ptr<EVP_PKEY> priv(privateKey, EVP_PKEY_free);
  EVP_PKEY_up_ref(privateKey);
  std::shared_ptr<EVP_PKEY> pinned(serverPublicKey, EVP_PKEY_free);
  EVP_PKEY_up_ref(serverPublicKey);

  auto s = std::make_shared<tls::TlsSettings>();
  s->ServerName = std::move(serverName);
  s->NextProtos = {"h3"};
  s->InsecureSkipVerify = true;
  // A certificate valid for a day, made per handshake: one made at start would expire under
  // an adapter that runs longer.
  s->GetClientCertificate = [priv](const tls::CertificateRequestInfo&) {
    return FreshClientPair(priv.get());
  };
  if (skipVerify) return s;
  s->VerifyPeerCertificate = [pinned](const std::vector<std::vector<uint8_t>>& raw,
                                      const std::vector<std::vector<tls::Certificate>>&) -> Status {
    std::vector<Error> errs;
    if (raw.empty()) errs.push_back(Error::New("x509: no certificate presented"));
    for (const auto& der : raw) {
      const uint8_t* p = der.data();
      std::unique_ptr<X509, decltype(&X509_free)> cert(
          d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
      if (!cert) {
        errs.push_back(OpenSslError("x509: malformed certificate"));
        continue;
      }
      EVP_PKEY* key = X509_get0_pubkey(cert.get());
      if (key == nullptr || EVP_PKEY_base_id(key) != EVP_PKEY_EC) {
        errs.push_back(Error::New("x509: cannot verify signature: algorithm unimplemented"));
        continue;
      }
      if (EVP_PKEY_eq(key, pinned.get()) != 1) {
        errs.push_back(Error::New(
            "x509: no valid chains built: remote endpoint has a different public key than what "
            "we trust"));
      }
    }
    if (auto joined = Error::Join(errs)) return Fail(*joined);
    return {};
  };
  return s;
}

}  // namespace tessik::masque
