#pragma once
// A DNS-over-HTTPS server of ours over HTTP/3 for the DoH client's tests: our QUIC listener
// (ALPN "h3") and HTTP/3 server on a free 127.0.0.1 UDP port in a thread of its own. GET
// "/dns-query?dns=..." is answered with 192.0.2.77 for every A question; it counts
// connections (and those whose 0-RTT it took: it takes a returning client's early data) and
// requests, and records each request's fields and the query id it carried.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "component/quic/quic.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

struct Doh3Request {
  std::string method;
  std::string path;                                         // with the query
  std::vector<std::pair<std::string, std::string>> fields;  // lower-case names
  int dnsId = -1;

  bool Has(const std::string& name) const;
};

class Doh3Peer {
 public:
  // Serves with `cert` (the client must trust it) on UDP `port`, or a free port when 0.
  static std::unique_ptr<Doh3Peer> Start(const PemPair& cert, uint16_t port = 0);
  ~Doh3Peer();
  uint16_t port() const { return port_; }
  int Connections() const { return connections_; }
  int ZeroRttConnections() const { return zeroRtt_; }
  std::vector<Doh3Request> Requests() const;

 private:
  Doh3Peer() = default;
  Task<void> Serve(std::shared_ptr<quic::Listener> listener);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::shared_ptr<quic::Listener> listener_;
  std::atomic<int> connections_{0};
  std::atomic<int> zeroRtt_{0};
  mutable std::mutex mu_;
  std::vector<Doh3Request> requests_;
};

}  // namespace tessik::testing
