#pragma once
// The REALITY server, on the engine's TLS server role. For every client it first opens an
// inner connection to "dest" (the real site it imitates), then reads the client hello. A
// client whose session ID opens under the key shared with our static X25519 key, and whose
// short id, server name and clock are accepted, gets TLS 1.3 with an Ed25519 certificate
// whose signature field is the HMAC of its key under the shared key (what our client checks).
// Every other client is relayed to "dest" unchanged, each direction throttled after its first
// "after-bytes" by a token bucket; it never reaches the protocol handler.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/tls/certificate.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/hello.h"
#include "component/tls/settings.h"
#include "constant/adapters.h"
#include "listener/config/config.h"

namespace tessik::listener::reality {

struct ServerSettings {
  std::shared_ptr<const tls::engine::EcdhKey> key;
  std::set<std::string> serverNames;
  std::set<std::array<uint8_t, 8>> shortIds;
  int64_t maxTimeDifference = 0;  // microseconds; 0: any clock
  std::function<std::chrono::system_clock::time_point()> now;
  // The inner connection to "dest".
  std::function<Result<std::unique_ptr<net::Conn>>()> dialDest;
  config::RealityLimitFallback upload;
  config::RealityLimitFallback download;
};

// The settings of a "reality-config" (its checks are CheckRealityConfig's); "dest" is reached
// through `tunnel` by the named proxy or the rules.
Result<std::shared_ptr<const ServerSettings>> Build(const config::RealityConfig& config,
                                                    std::shared_ptr<constant::Tunnel> tunnel);

// The shared key of a client hello that carries a valid token for `settings`, or nothing.
std::optional<std::vector<uint8_t>> Authenticate(const ServerSettings& settings,
                                                 const tls::engine::ParsedClientHello& hello);

// A fresh Ed25519 certificate whose signature field is HMAC-SHA512(authKey, its public key).
tls::KeyPairPtr ProofCertificate(std::span<const uint8_t> authKey);

// "reality: relayed to dest": the client was not ours and has been served by the real site.
const Error& ErrRelayed();

// Runs the server side on `raw`: an authenticated client's TLS connection, or (after relaying
// the client to "dest" until either side ends) ErrRelayed(), or the failure. Exceptions thrown
// inside are logged ("reality server panic: ...") and end only this connection.
Task<Result<std::unique_ptr<net::Conn>>> Accept(std::shared_ptr<const ServerSettings> settings,
                                                std::unique_ptr<net::Conn> raw);

// A token bucket in front of a direction: the first `afterBytes` pass, then `rate` bytes per
// second with room for a burst of max(burst, rate). A zero rate never throttles.
class FallbackBucket {
 public:
  using Clock = std::chrono::steady_clock;
  FallbackBucket(const config::RealityLimitFallback& limit, Clock::time_point start);
  // How long to wait before `n` more bytes may go, at `now`; takes them.
  Clock::duration Take(size_t n, Clock::time_point now);
  // The most bytes one step may take (the bucket's size), or SIZE_MAX when unthrottled.
  size_t StepLimit() const;

 private:
  uint64_t afterBytes_;
  double rate_;
  double size_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace tessik::listener::reality
