#pragma once
// The trust tunnel's client side: `Client` opens tunnels (one CONNECT each) to one server over
// one HTTP transport (HTTP/2 over TLS, or HTTP/3 over QUIC), and `PoolClient` spreads tunnels
// over several clients by how many each carries. `Dial` and `ListenPacket` return at once: the
// exchange runs on, and its failure ("unexpected status code: %d", the transport's error, the
// cancellation error of a CONNECT unanswered within 5 seconds) shows in the tunnel's reads, while
// its writes fail with the closed-pipe error.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/httpclient/http3.h"
#include "common/httpclient/transport.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::trusttunnel {

struct ClientOptions {
  // HTTP/2: dials the server and runs the TLS handshake over it (ALPN as `ALPN` says).
  httpclient::DialFunc DialTLS;
  // HTTP/3 ("quic"): dials the server's QUIC connection with the configuration given (the
  // address and TLS settings it is given may be ignored) and sets its congestion control.
  bool Quic = false;
  httpclient::QuicDialFunc DialQUIC;
  std::shared_ptr<const tls::TlsSettings> QuicTLS;  // NextProtos becomes "h3"
  std::string Server;                               // "host:port"
  std::string Username;
  std::string Password;
  // The TLS settings' ALPN list; empty becomes "h2" ("h3" with `Quic`), a list without it is
  // refused.
  std::vector<std::string> ALPN;
  bool HealthCheck = false;
  // How long the health checks wait between answers; a setting only tests change.
  std::chrono::milliseconds HealthCheckInterval{7000};
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails with "require alpn h2" or "require alpn h3". Does not dial.
  static Result<std::shared_ptr<Client>> New(context::ContextPtr ctx, ClientOptions options);
  ~Client();

  // A stream tunnel to `destination` ("host:port").
  std::unique_ptr<net::Conn> Dial(const std::string& destination);
  // A "_udp2" tunnel.
  std::unique_ptr<net::PacketConn> ListenPacket();
  // One "_check" exchange.
  Task<Status> HealthCheck(context::ContextPtr ctx);
  // Closes the transport's connections and ends the health checks.
  void Close();
  // Open tunnels (closed ones no longer count).
  int64_t Count() const { return count_->load(); }
  const ClientOptions& Options() const { return options_; }

  struct Tunnel;
  struct HealthState;

 private:
  Client(context::ContextPtr ctx, ClientOptions options);
  std::shared_ptr<Tunnel> Open(std::string authority, std::string userAgent);
  void Start();
  void RearmHealthCheck();

  ClientOptions options_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  std::string auth_;
  std::shared_ptr<httpclient::RoundTripper> transport_;
  std::once_flag started_;
  std::shared_ptr<std::atomic<int64_t>> count_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<HealthState> health_;
};

class PoolClient {
 public:
  // With the three pool values 0: 8 connections and 5 streams. Fails as Client::New does.
  static Result<std::unique_ptr<PoolClient>> New(context::ContextPtr ctx, ClientOptions options);
  ~PoolClient();

  Result<std::unique_ptr<net::Conn>> Dial(const std::string& destination);
  Result<std::unique_ptr<net::PacketConn>> ListenPacket();
  // Closes every client; the pool stays usable (a later dial makes a new first client).
  void Close();
  size_t NumClients();

 private:
  PoolClient(context::ContextPtr ctx, ClientOptions options);
  Result<std::shared_ptr<Client>> Pick();
  Result<std::shared_ptr<Client>> NewClientLocked();

  std::mutex mu_;
  int maxConnections_, minStreams_, maxStreams_;
  context::ContextPtr ctx_;
  ClientOptions options_;
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace tessik::trusttunnel
