#pragma once
// The Hysteria version 1 client: one QUIC connection at a time, opened at first use and shared
// by every stream and UDP session, replaced at the next use once it failed. A new connection
// exchanges the two hellos on its control stream (bounded, so that a mute server cannot hold
// every dial), then sends with Brutal at the rate the server grants.
//
// The QUIC connection lives on the client's home worker; every operation on it runs there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/runtime.h"
#include "common/sync/mutex.h"
#include "component/quic/quic.h"
#include "context/context.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria2/shared_conn.h"

namespace tessik::transport::hysteria::core {

using ConnPtr = std::shared_ptr<quic::Connection>;
// Dials the QUIC connection to `address` ("host:port") with `config` (which carries the
// carrier's disguise).
using QuicDialFunc = std::function<Task<Result<ConnPtr>>(context::ContextPtr ctx,
                                                         std::string address, quic::Config config)>;

struct ClientOptions {
  QuicDialFunc dial;
  std::string serverAddress;          // "host:port"
  std::vector<uint16_t> serverPorts;  // port hopping; empty for none
  std::chrono::seconds hopInterval{10};
  std::string protocol = "udp";  // "udp", "wechat-video"; others fail at the first dial
  uint64_t sendBps = 0;
  uint64_t recvBps = 0;
  std::string auth;
  std::shared_ptr<const obfs::Obfuscator> obfuscator;  // none: no obfuscation
  quic::Config quic;
  bool fastOpen = false;
  asio::any_io_executor home;  // none: a worker of the default pool
};

inline constexpr size_t UDPQueue = 1024;
// How long the hello exchange may take once the QUIC handshake completed.
inline constexpr std::chrono::seconds HelloTimeout{10};

// Close codes of the QUIC connection.
inline constexpr uint64_t CloseOK = 0;
inline constexpr uint64_t CloseProtocolError = 1;
inline constexpr uint64_t CloseAuthError = 2;

// "closed": every use after Close.
const Error& ErrClosed();

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails on a negative hop interval, which no ticker can run with.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();

  // A TCP stream to `host`:`port` through the server. Without fast open the server's answer is
  // awaited and a refusal fails with "connection rejected: <message>"; with it the refusal
  // surfaces at the first read.
  Task<Result<std::unique_ptr<net::Conn>>> DialTCP(context::ContextPtr ctx, std::string host,
                                                   uint16_t port);
  // A UDP session; each packet's address is the peer's "host:port".
  Task<Result<std::unique_ptr<net::PacketConn>>> DialUDP(context::ContextPtr ctx);
  // Closes the connection with code 0; every later use fails with "closed".
  Status Close();

  struct Link;
  struct Session;

 private:
  explicit Client(ClientOptions options);
  Task<Result<std::shared_ptr<Link>>> Current(context::ContextPtr ctx);
  Task<Result<std::shared_ptr<Link>>> Connect(context::ContextPtr ctx);
  static Task<void> Receive(std::weak_ptr<hysteria2::SharedConn<Link>> shared,
                            std::shared_ptr<Link> link);
  void Drop(const std::shared_ptr<Link>& link);
  Task<Result<std::shared_ptr<quic::Stream>>> Open(context::ContextPtr ctx,
                                                   std::shared_ptr<Link>& link);
  Task<Result<std::unique_ptr<net::Conn>>> OpenTCP(context::ContextPtr ctx, std::string host,
                                                   uint16_t port);
  Task<Result<std::unique_ptr<net::PacketConn>>> OpenUDP(context::ContextPtr ctx);

  ClientOptions options_;
  std::shared_ptr<hysteria2::SharedConn<Link>> shared_;
};

}  // namespace tessik::transport::hysteria::core
