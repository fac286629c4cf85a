#pragma once
// Test helpers for TLS: certificates made on the fly, an `openssl s_server` peer on a free
// loopback port, blocking handshakes, temporary directories and a path policy.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/ca/path_policy.h"
#include "component/tls/settings.h"
#include "testing/wait.h"

namespace tessik::testing {

struct PemPair {
  std::string cert;
  std::string key;
};

struct CertSpec {
  std::string commonName = "test";
  std::vector<std::string> dnsNames{};
  std::vector<std::string> ipAddresses{};
  bool isCA = false;
  std::chrono::system_clock::time_point notBefore =
      std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point notAfter =
      std::chrono::system_clock::now() + std::chrono::hours(24);
  const PemPair* issuer = nullptr;  // none: self-signed
  long serial = 2;
  std::string keyType = "p256";  // "p256", "rsa" (2048 bits) or "ed25519"
};

// A certificate and its PKCS #8 key, signed by the issuer or by itself.
PemPair MakeCert(const CertSpec& spec);

// The DER bytes of the first certificate of a PEM text.
std::vector<uint8_t> CertDer(const std::string& pem);

// A directory removed with its contents when the value goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// Writes `contents` to a temporary file beside `path` and renames it over `path`.
void ReplaceFile(const std::string& path, const std::string& contents);

// A policy whose home directory is `home` and that allows nothing outside it.
ca::PathPolicy HomePolicy(const std::string& home);

// `openssl s_server` on 127.0.0.1 with a port chosen by the system. Stopped (by its PID)
// when the value goes.
class OpensslServer {
 public:
  static bool Available();
  // `args` follow "openssl s_server -accept 127.0.0.1:0"; the log goes to dir/name.log.
  static Result<std::unique_ptr<OpensslServer>> Start(const std::vector<std::string>& args,
                                                      const std::string& dir);
  ~OpensslServer();
  uint16_t port() const { return port_; }

 private:
  OpensslServer() = default;
  pid_t pid_ = -1;
  int stdinFd_ = -1;  // kept open: s_server ends a session when its input ends
  uint16_t port_ = 0;
};

// A blocking client handshake with a context built from the settings; on failure the
// verification failure when there is one, else OpenSSL's reason.
Status Handshake(uint16_t port, std::shared_ptr<const tls::TlsSettings> settings);

// A handshake between a server and a client context built from the two settings, over a
// socket pair. Gives the client's result and the server's.
std::pair<Status, Status> HandshakeInProcess(std::shared_ptr<const tls::TlsSettings> server,
                                             std::shared_ptr<const tls::TlsSettings> client);

}  // namespace tessik::testing
