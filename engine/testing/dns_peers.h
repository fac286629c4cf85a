#pragma once
// DNS peers for the nameserver tests: dnsmasq on a free loopback port with its query log,
// stunnel4 in front of it for DNS over TLS, and unbound serving DNS over HTTPS. Each is
// started and stopped by PID through PeerProcess; a missing program is reported, not failed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/peer_process.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

// The absolute path of a program in the usual directories, or "".
std::string ProgramPath(const std::string& name);
// A port that was free on 127.0.0.1 for both UDP and TCP a moment ago.
uint16_t FreeDnsPort();
// Polls until 127.0.0.1:port accepts TCP connections or `limitMs` passes.
bool WaitTcpListening(uint16_t port, int limitMs = 5000);

// Asks dig over UDP at 127.0.0.1:port for the A record of `name`, again and again (a client
// peer may take a moment to open its port), until it answers exactly `address` or 20 seconds
// pass.
bool DigAnswers(uint16_t port, const std::string& name, const std::string& address);

class DnsmasqPeer {
 public:
  // dnsmasq on 127.0.0.1 with --no-resolv --no-hosts --keep-in-foreground --log-queries and
  // the extra arguments; null with `why` set when it is missing or does not come up.
  static std::unique_ptr<DnsmasqPeer> Start(const std::vector<std::string>& extra,
                                            std::string& why);
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Addr() const;
  // The query lines of the log for that type ("A", "TXT") and name.
  int QueryCount(std::string_view type, std::string_view name) const;
  std::string Log() const;

 private:
  DnsmasqPeer() = default;
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

class StunnelPeer {
 public:
  // A TLS server on a free port that forwards to 127.0.0.1:backendPort, with a certificate
  // for "dns.test" made on the fly.
  static std::unique_ptr<StunnelPeer> Start(uint16_t backendPort, std::string& why);
  uint16_t port() const { return port_; }
  // Stops the process (closing every connection) and starts it again on the same port.
  bool Restart();
  const PemPair& Cert() const { return cert_; }

 private:
  StunnelPeer() = default;
  bool Launch();
  TempDir dir_;
  PemPair cert_;
  uint16_t port_ = 0;
  std::string config_;
  std::string program_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace tessik::testing
