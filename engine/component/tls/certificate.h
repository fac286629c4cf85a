#pragma once
// Library-neutral X.509 values shared by the engine's TLS clients and servers: parsed
// certificates, private keys, certificate/key pairs and pools of trusted certificates.
// The OpenSSL objects behind them are reached only through openssl_native.h, so this header
// stays cheap to include.
//
// Certificates, keys and pairs are immutable once made and may be shared by any threads.
// A CertPool may be added to while other threads verify against it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessik::tls {

class Certificate {
 public:
  static Result<Certificate> ParseDER(std::span<const uint8_t> der);

  // The certificate's DER encoding.
  std::span<const uint8_t> Raw() const;

  bool operator==(const Certificate& other) const;

  // The native object behind a certificate; see openssl_native.h.
  struct Impl;
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Every certificate of the "CERTIFICATE" PEM blocks of the text, in order. Other blocks,
// blocks with headers and blocks that do not parse are skipped.
std::vector<Certificate> ParseCertificatesPEM(std::string_view text);

class PrivateKey {
 public:
  // The first private-key block of the text: PKCS #8, PKCS #1 RSA or SEC 1 EC.
  static Result<PrivateKey> ParsePEM(std::string_view text);
  // The key in an unencrypted PKCS #8 "PRIVATE KEY" block.
  Result<std::string> MarshalPKCS8PEM() const;

  struct Impl;
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// A certificate chain with its private key, as a TLS endpoint presents it.
struct KeyPair {
  std::vector<Certificate> Chain;  // leaf first
  std::optional<PrivateKey> Key;
  std::vector<uint16_t> SupportedSignatureAlgorithms;  // empty: derived from the key
  std::vector<uint8_t> OCSPStaple;
  std::vector<std::vector<uint8_t>> SignedCertificateTimestamps;
  std::optional<Certificate> Leaf;  // the parsed leaf, when known
};

// Parses a PEM certificate chain and a PEM private key that belong together.
// Error texts describe what failed, never the input.
Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);
// Reads both files and parses them as X509KeyPair does.
Result<KeyPair> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// A set of trusted certificates, optionally backed by the operating system's roots
// (OpenSSL's default locations, which honour SSL_CERT_FILE and SSL_CERT_DIR).
class CertPool {
 public:
  static std::shared_ptr<CertPool> New();
  static std::shared_ptr<CertPool> System();

  void AddCert(const Certificate& cert);
  // Adds every certificate that ParseCertificatesPEM finds; gives how many were added.
  size_t AppendCertsFromPEM(std::string_view text);
  // The certificates added explicitly (the system roots are not counted).
  std::vector<Certificate> Certificates() const;
  size_t Len() const;
  bool HasSystemRoots() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

 private:
  explicit CertPool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessik::tls
