// OpenSSL implementation of the neutral X.509 values.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "common/pem/pem.h"
#include "common/read_file.h"
#include "component/tls/certificate.h"
#include "component/tls/openssl_native.h"
#include "component/tls/verify.h"

namespace tessik::tls {

std::string OpenSslErrorText(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Certificate AdoptX509(X509* x509) {
  auto impl = std::make_shared<Certificate::Impl>();
  impl->x509 = x509;
  int len = i2d_X509(x509, nullptr);
  if (len > 0) {
    impl->der.resize(static_cast<size_t>(len));
    unsigned char* out = impl->der.data();
    i2d_X509(x509, &out);
  }
  return Certificate(std::move(impl));
}

PrivateKey AdoptKey(EVP_PKEY* key) {
  auto impl = std::make_shared<PrivateKey::Impl>();
  impl->key = key;
  return PrivateKey(std::move(impl));
}

Result<Certificate> Certificate::ParseDER(std::span<const uint8_t> der) {
  const unsigned char* in = der.data();
  X509* x509 = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  if (x509 == nullptr) {
    return Fail("x509: " + OpenSslErrorText("malformed certificate"));
  }
  if (in != der.data() + der.size()) {
    X509_free(x509);
    return Fail("x509: trailing data after certificate");
  }
  auto impl = std::make_shared<Impl>();
  impl->x509 = x509;
  impl->der.assign(der.begin(), der.end());
  return Certificate(std::move(impl));
}

std::span<const uint8_t> Certificate::Raw() const {
  return impl_->der;
}

bool Certificate::operator==(const Certificate& other) const {
  return std::ranges::equal(impl_->der, other.impl_->der);
}

std::vector<Certificate> ParseCertificatesPEM(std::string_view text) {
  std::vector<Certificate> out;
  while (auto decoded = pem::Decode(text)) {
    text = decoded->rest;
    if (decoded->block.type != "CERTIFICATE" || !decoded->block.headers.empty()) continue;
    if (auto cert = Certificate::ParseDER(decoded->block.bytes)) out.push_back(std::move(*cert));
  }
  return out;
}

Result<PrivateKey> PrivateKey::ParsePEM(std::string_view text) {
  bool sawBlock = false;
  bool sawCertificate = false;
  while (auto decoded = pem::Decode(text)) {
    text = decoded->rest;
    sawBlock = true;
    const std::string& type = decoded->block.type;
    if (type == "CERTIFICATE") sawCertificate = true;
    if (type != "PRIVATE KEY" && !type.ends_with(" PRIVATE KEY")) continue;
    if (type == "ENCRYPTED PRIVATE KEY" || !decoded->block.headers.empty()) {
      return Fail("tls: encrypted private keys are not supported");
    }
    const unsigned char* in = decoded->block.bytes.data();
    EVP_PKEY* key =
        d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(decoded->block.bytes.size()));
    if (key == nullptr) {
      ERR_clear_error();
      return Fail("tls: failed to parse private key");
    }
    return AdoptKey(key);
  }
  if (sawCertificate) return Fail("tls: found a certificate rather than a key in the key input");
  if (!sawBlock) return Fail("tls: failed to find any PEM data in key input");
  return Fail("tls: failed to find a PEM block of a private key in key input");
}

Result<std::string> PrivateKey::MarshalPKCS8PEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), impl_->key, nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    return Fail("tls: encode private key: " + OpenSslErrorText("failed"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  KeyPair pair;
  pair.Chain = ParseCertificatesPEM(certPEM);
  if (pair.Chain.empty()) {
    if (!pem::Decode(certPEM)) return Fail("tls: failed to find any PEM data in certificate input");
    return Fail("tls: failed to find a \"CERTIFICATE\" PEM block in certificate input");
  }
  auto key = PrivateKey::ParsePEM(keyPEM);
  if (!key) return Fail(key.error());
  if (X509_check_private_key(NativeX509(pair.Chain.front()), NativeKey(*key)) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  pair.Key = std::move(*key);
  pair.Leaf = pair.Chain.front();
  return pair;
}

Result<KeyPair> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = ReadSmallFile(certFile);
  if (!cert) return Fail(cert.error());
  auto key = ReadSmallFile(keyFile);
  if (!key) return Fail(key.error());
  return X509KeyPair(*cert, *key);
}

CertPool::CertPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CertPool::~CertPool() = default;

std::shared_ptr<CertPool> CertPool::New() {
  auto impl = std::make_unique<Impl>();
  impl->store = X509_STORE_new();
  return std::shared_ptr<CertPool>(new CertPool(std::move(impl)));
}

std::shared_ptr<CertPool> CertPool::System() {
  auto pool = New();
  if (X509_STORE_set_default_paths(pool->impl_->store) == 1) {
    pool->impl_->systemRoots = true;
  }
  ERR_clear_error();
  return pool;
}

void CertPool::AddCert(const Certificate& cert) {
  std::lock_guard lock(impl_->mu);
  if (std::ranges::find(impl_->added, cert) != impl_->added.end()) return;
  impl_->added.push_back(cert);
  X509_STORE_add_cert(impl_->store, NativeX509(cert));
  ERR_clear_error();
}

size_t CertPool::AppendCertsFromPEM(std::string_view text) {
  auto certs = ParseCertificatesPEM(text);
  for (const auto& cert : certs) AddCert(cert);
  return certs.size();
}

std::vector<Certificate> CertPool::Certificates() const {
  std::lock_guard lock(impl_->mu);
  return impl_->added;
}

size_t CertPool::Len() const {
  std::lock_guard lock(impl_->mu);
  return impl_->added.size();
}

bool CertPool::HasSystemRoots() const {
  return impl_->systemRoots;
}

}  // namespace tessik::tls

namespace tessik::tls {
namespace {

bool IsAddressLiteral(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

const CertPool& SystemRoots() {
  static const std::shared_ptr<CertPool> pool = CertPool::System();
  return *pool;
}

Result<std::vector<Certificate>> VerifyChain(const Certificate& leaf,
                                             std::span<const Certificate> intermediates,
                                             const ChainCheck& check) {
  const CertPool& roots = check.roots != nullptr ? *check.roots : SystemRoots();
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  if (!chain || !ctx) return Fail("x509: out of memory");
  for (const auto& cert : intermediates) sk_X509_push(chain.get(), NativeX509(cert));
  if (X509_STORE_CTX_init(ctx.get(), NativeStore(roots), NativeX509(leaf), chain.get()) != 1) {
    return Fail("x509: " + OpenSslErrorText("cannot start verification"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (check.partialChain) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(check.now));
  std::string name(check.serverName);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!name.empty()) {
    int ok = IsAddressLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) return Fail("x509: invalid server name");
  }
  if (X509_verify_cert(ctx.get()) <= 0) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Fail(Errorf("x509: {}", X509_verify_cert_error_string(code)));
  }
  std::vector<Certificate> verified;
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; built != nullptr && i < sk_X509_num(built); ++i) {
    X509* cert = sk_X509_value(built, i);
    X509_up_ref(cert);
    verified.push_back(AdoptX509(cert));
  }
  return verified;
}

}  // namespace tessik::tls
