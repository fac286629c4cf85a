// Certificate/key pairs and CA pools from inline PEM or files, and throw-away pairs.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/fswatch/watched_value.h"
#include "common/pem/pem.h"
#include "common/read_file.h"
#include "component/ca/ca.h"
#include "component/tls/openssl_native.h"

namespace tessik::ca {
namespace {

constexpr auto kValidity = std::chrono::hours(8760);

Error CombinedError(const Error& format, const Error& path) {
  return Errorf("parse certificate failed, maybe format error:{}, or path error: {}", format.Text(),
                path.Text());
}

}  // namespace

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey,
                                          const PathPolicy& paths) {
  if (certificate.empty() && privateKey.empty()) {
    auto random = NewRandomTLSKeyPair("rsa");
    if (!random) return Fail(random.error());
    certificate = random->CertificatePEM;
    privateKey = random->PrivateKeyPEM;
    auto pair = tls::X509KeyPair(certificate, privateKey);
    if (!pair) return Fail(pair.error());
    auto shared = std::make_shared<const tls::KeyPair>(std::move(*pair));
    return KeyPairLoader([shared] { return shared; });
  }

  auto inlinePair = tls::X509KeyPair(certificate, privateKey);
  if (inlinePair) {
    auto shared = std::make_shared<const tls::KeyPair>(std::move(*inlinePair));
    return KeyPairLoader([shared] { return shared; });
  }

  auto certPath = ResolveSafeFile(certificate, paths);
  if (!certPath) return Fail(CombinedError(inlinePair.error(), certPath.error()));
  auto keyPath = ResolveSafeFile(privateKey, paths);
  if (!keyPath) return Fail(CombinedError(inlinePair.error(), keyPath.error()));
  auto loaded = tls::LoadX509KeyPair(*certPath, *keyPath);
  if (!loaded) return Fail(CombinedError(inlinePair.error(), loaded.error()));

  auto watched = fswatch::WatchedValue<tls::KeyPair>::Start(
      std::move(*loaded), {*certPath, *keyPath}, [certFile = *certPath, keyFile = *keyPath] {
        return tls::LoadX509KeyPair(certFile, keyFile);
      });
  return KeyPairLoader([watched]() -> tls::KeyPairPtr { return watched->Current(); });
}

Result<std::shared_ptr<tls::CertPool>> LoadCertificates(std::string_view certificate,
                                                        const PathPolicy& paths) {
  auto pool = tls::CertPool::New();
  if (pool->AppendCertsFromPEM(certificate) > 0) return pool;
  // Never the text itself: it may be a private key pasted into the wrong setting.
  Error formatError = Errorf("invalid certificate: {}", pem::Describe(certificate));
  auto path = ResolveSafeFile(certificate, paths);
  if (!path) return Fail(CombinedError(formatError, path.error()));
  auto contents = ReadSmallFile(*path);
  if (!contents) return Fail(CombinedError(formatError, contents.error()));
  pool->AppendCertsFromPEM(*contents);
  return pool;
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType) {
  using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  KeyPtr key(nullptr, &EVP_PKEY_free);
  const EVP_MD* digest = EVP_sha256();
  if (keyType == "ed25519") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    digest = nullptr;  // Ed25519 signs the message itself
  } else if (keyType == "p256") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  } else if (keyType == "p384") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    digest = EVP_sha384();
  } else {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  }
  if (!key) return Fail("generate key: " + tls::OpenSslErrorText("failed"));

  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> empty(X509_NAME_new(), &X509_NAME_free);
  if (!cert || !empty) return Fail("create certificate: out of memory");
  auto now = std::chrono::system_clock::now();
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
            X509_set_subject_name(cert.get(), empty.get()) == 1 &&
            X509_set_issuer_name(cert.get(), empty.get()) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                          std::chrono::system_clock::to_time_t(now - kValidity)) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                          std::chrono::system_clock::to_time_t(now + kValidity)) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            X509_sign(cert.get(), key.get(), digest) > 0;
  if (!ok) return Fail("create certificate: " + tls::OpenSslErrorText("failed"));

  tls::Certificate parsed = tls::AdoptX509(cert.release());
  RandomKeyPair out;
  out.CertificatePEM = pem::Encode("CERTIFICATE", parsed.Raw());
  out.Fingerprint = CalculateFingerprint(parsed.Raw());
  auto keyPem = tls::AdoptKey(key.release()).MarshalPKCS8PEM();
  if (!keyPem) return Fail(keyPem.error());
  out.PrivateKeyPEM = std::move(*keyPem);
  return out;
}

}  // namespace tessik::ca
