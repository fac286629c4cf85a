#pragma once
// Encrypted DNS servers for the upstream client tests: unbound answering DNS over TLS and DNS
// over HTTPS (HTTP/2) and forwarding to a backend, and a small DNS over HTTPS responder in
// python3 (HTTP/1.1, over TLS or plain) that records every request it received. Each is
// started and stopped by PID through PeerProcess; a missing program is reported, not failed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/peer_process.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

// The certificate of the test servers: "dns.test" and 127.0.0.1.
PemPair DnsServerCert();

class UnboundDohPeer {
 public:
  // unbound on two free ports: DNS over TLS and DNS over HTTPS at "/dns-query", forwarding
  // everything to 127.0.0.1:backendPort without a cache of its own. Null with `why` set when
  // unbound is missing, lacks HTTP/2 or does not come up.
  static std::unique_ptr<UnboundDohPeer> Start(uint16_t backendPort, std::string& why);
  uint16_t dotPort() const { return dotPort_; }
  uint16_t dohPort() const { return dohPort_; }
  std::string DohUrl() const;
  const PemPair& Cert() const { return cert_; }
  std::string Log() const;

 private:
  UnboundDohPeer() = default;
  TempDir dir_;
  PemPair cert_;
  uint16_t dotPort_ = 0;
  uint16_t dohPort_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// One request as the python responder received it.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string query;
  // Lower-case names, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  int dnsId = -1;      // the id of the DNS query in "dns=", -1 when there was none
  int clientPort = 0;  // tells the connections apart

  bool HasHeader(const std::string& name) const;
  std::string Header(const std::string& name) const;
};

class PyDohPeer {
 public:
  // An HTTP/1.1 server on a free port (TLS with DnsServerCert() and ALPN "http/1.1" unless
  // `plain`) serving: "/dns-query" (the query in "dns=" relayed over UDP to backendPort),
  // "/big" (a 200 reply of 70,000 bytes with its length), "/bigchunked" (a 200 reply of
  // 1 MiB in chunks) and 404 elsewhere.
  static std::unique_ptr<PyDohPeer> Start(uint16_t backendPort, bool plain, std::string& why);
  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port><path>" (http when plain).
  std::string Url(const std::string& path) const;
  std::vector<ReceivedRequest> Requests() const;
  std::string Log() const;

 private:
  PyDohPeer() = default;
  TempDir dir_;
  bool plain_ = false;
  uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace tessik::testing
