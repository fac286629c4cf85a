#pragma once
// The OpenSSL objects behind the neutral X.509 values of certificate.h. Only code that talks
// to OpenSSL includes this header.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>
#include <vector>

#include "component/tls/certificate.h"

namespace tessik::tls {

struct Certificate::Impl {
  std::vector<uint8_t> der;
  X509* x509 = nullptr;  // owned
  ~Impl() { X509_free(x509); }
};

struct PrivateKey::Impl {
  EVP_PKEY* key = nullptr;  // owned
  ~Impl() { EVP_PKEY_free(key); }
};

struct CertPool::Impl {
  // X509_STORE locks itself, so verifications may run while certificates are added.
  X509_STORE* store = nullptr;  // owned
  bool systemRoots = false;
  mutable std::mutex mu;  // guards `added`; taken by AddCert and the readers of the list
  std::vector<Certificate> added;
  ~Impl() { X509_STORE_free(store); }
};

// Borrowed pointers; callers up-reference what they keep.
inline X509* NativeX509(const Certificate& cert) {
  return cert.impl().x509;
}
inline EVP_PKEY* NativeKey(const PrivateKey& key) {
  return key.impl().key;
}
inline X509_STORE* NativeStore(const CertPool& pool) {
  return pool.impl().store;
}

// Wraps OpenSSL objects; the new value takes over the caller's reference.
Certificate AdoptX509(X509* x509);
PrivateKey AdoptKey(EVP_PKEY* key);

// The text of the oldest error on OpenSSL's error queue (which is then cleared), or
// `fallback` when the queue is empty.
std::string OpenSslErrorText(std::string_view fallback);

}  // namespace tessik::tls
