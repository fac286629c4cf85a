#pragma once
// The engine's trust store and the completion of TLS settings for its clients: trusted
// roots, certificate pinning by SHA-256, client certificates from inline PEM or watched
// files, CA pools for servers, throw-away self-signed pairs and client-auth mode names.
//
// Every function may be called from any thread. The process-wide store serialises its own
// operations; pools it hands out may be verified against while certificates are added.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "component/ca/path_policy.h"
#include "component/tls/settings.h"

namespace tessik::ca {

// The trust store: the system roots, the built-in bundle and the certificates that the
// configuration adds. One process-wide instance serves the engine (DefaultTrustStore);
// tests make their own with other sources.
class TrustStore {
 public:
  struct Sources {
    std::string_view embeddedBundle{};  // PEM fixed at build time
    bool disableEmbedded = false;       // "DISABLE_EMBED_CA"
    bool disableSystem = false;         // "DISABLE_SYSTEM_CA"
  };

  explicit TrustStore(Sources sources);
  // Sources from the environment variables and the built-in bundle (empty in this build).
  static Sources SourcesFromEnvironment(std::string_view embeddedBundle);

  // The current pool, built on first use.
  std::shared_ptr<tls::CertPool> GetCertPool();
  // Adds PEM certificates, or else one DER certificate given as the text's bytes.
  Status AddCertificate(std::string_view certificate);
  // Rebuilds the pool from its sources; pools handed out before stay with their holders.
  void ResetCertificate();
  // The built-in bundle alone, built once; none when the bundle yields no certificate.
  std::shared_ptr<tls::CertPool> ZeroTrustPool();

 private:
  std::shared_ptr<tls::CertPool> Build() const;

  Sources sources_;
  std::mutex mu_;  // the store lock: guards pool_ for each whole operation on it
  std::shared_ptr<tls::CertPool> pool_;
  std::once_flag zeroTrustOnce_;
  std::shared_ptr<tls::CertPool> zeroTrust_;  // written once under zeroTrustOnce_
};

// The process-wide store; the switches are read from the environment on first use.
TrustStore& DefaultTrustStore();

std::shared_ptr<tls::CertPool> GetCertPool();
Status AddCertificate(std::string_view certificate);
void ResetCertificate();

// Reads an environment flag: "1", "t", "T", "TRUE", "true", "True" are on; anything else off.
bool EnvFlag(const char* name);

struct Option {
  std::shared_ptr<tls::TlsSettings> TLSConfig{};  // completed in place; made when absent
  std::string Fingerprint{};                      // SHA-256 pin; empty for none
  bool ZeroTrust = false;                         // trust only the built-in bundle
  std::string Certificate{};                      // client chain: PEM or a file path
  std::string PrivateKey{};                       // its key: PEM or a file path
  // The NTP-corrected clock to verify with; when empty the settings keep their own clock.
  tls::ClockFunc Clock{};
};

// Completes the settings of a TLS client: clock, roots, pinning, client certificate.
// A client certificate given as file paths is read here and watched from then on, so call
// this when a configuration is applied (and copy the settings per connection), not per dial.
Result<std::shared_ptr<tls::TlsSettings>> GetTLSConfig(Option option, const PathPolicy& paths,
                                                       TrustStore& store = DefaultTrustStore());

// Checks a peer chain (leaf first) against a pin for a server name.
using Verifier =
    std::function<Status(std::span<const tls::Certificate> chain, std::string_view serverName)>;
Result<Verifier> NewFingerprintVerifier(std::string_view pin, tls::ClockFunc clock = {});
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string CalculateFingerprint(std::span<const uint8_t> der);

// Gives the current certificate/key pair; copies share one source (and one file watcher).
using KeyPairLoader = std::function<tls::KeyPairPtr()>;
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey,
                                          const PathPolicy& paths);

// A pool of the PEM certificates in the text, or in the file it names.
Result<std::shared_ptr<tls::CertPool>> LoadCertificates(std::string_view certificate,
                                                        const PathPolicy& paths);

struct RandomKeyPair {
  std::string CertificatePEM;
  std::string PrivateKeyPEM;  // PKCS #8
  std::string Fingerprint;    // as CalculateFingerprint
};
// A self-signed pair: "rsa" (also any unknown text), "ed25519", "p256" or "p384".
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType);

tls::ClientAuthType ClientAuthTypeFromString(std::string_view text);

}  // namespace tessik::ca
