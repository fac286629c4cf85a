#pragma once
// The Hysteria 2 client: one QUIC connection at a time, opened at first use and shared by every
// stream and UDP session, replaced at the next use once it failed. A new connection
// authenticates over HTTP/3, then takes the sender the rates call for (Brutal, or BBR through
// the installer), and with a port list moves to another server port now and then.
//
// The QUIC connection lives on the client's home worker; every operation on it runs there.
// Holding it, making it once for concurrent first uses and routing its datagrams are
// shared_conn.h's.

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
#include "common/sync/channel.h"
#include "common/sync/mutex.h"
#include "component/quic/quic.h"
#include "context/context.h"
#include "transport/hysteria2/shared_conn.h"
#include "transport/tuic/types/stream_conn.h"

namespace tessik::httpclient {
class Http3ClientConn;
}

namespace tessik::transport::hysteria2 {

using ConnPtr = std::shared_ptr<quic::Connection>;
// Dials the QUIC connection to `address` ("host:port") with `config` (which carries
// Salamander when it is on).
using QuicDialFunc = std::function<Task<Result<ConnPtr>>(context::ContextPtr ctx,
                                                         std::string address, quic::Config config)>;

struct ClientOptions {
  QuicDialFunc dial;
  std::string serverAddress;  // "host:port"
  // Port hopping: empty for none.
  std::vector<uint16_t> serverPorts;
  std::chrono::seconds hopIntervalMin{30};
  std::chrono::seconds hopIntervalMax{30};
  uint64_t sendBps = 0;
  uint64_t receiveBps = 0;
  std::string salamanderPassword;  // "" without obfuscation
  std::string password;
  quic::Config quic;
  std::function<void(quic::Connection&)> installBBR;
  uint32_t udpMTU = 1197;
  asio::any_io_executor home;  // none: a worker of the default pool
};

// The queue of one UDP session: when its reader falls behind by this many messages, newer
// ones are dropped.
inline constexpr size_t SessionQueue = 1024;
// How long the authentication may take once the QUIC handshake completed.
inline constexpr std::chrono::seconds AuthTimeout{10};

// Moves `conn` to a random port of `ports` after a random wait within [low, high], again and
// again until the connection ends. Both protocol versions hop this way.
Task<void> HopPorts(std::vector<uint16_t> ports, std::chrono::seconds low,
                    std::chrono::seconds high, ConnPtr conn);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions options);
  ~Client();

  // A TCP stream to `address` ("host:port") once the server accepted it; a refusal fails with
  // the server's message.
  Task<Result<std::unique_ptr<net::Conn>>> DialTCP(context::ContextPtr ctx, std::string address);
  // A UDP session; fails when the server does not relay UDP.
  Task<Result<std::unique_ptr<net::PacketConn>>> ListenUDP(context::ContextPtr ctx);
  // Ends the client for good: the connection closes with `err`'s text and every later use
  // fails with `err`. A second call does nothing.
  void Close(const Error& err);

  struct Session;
  struct Link;

 private:
  explicit Client(ClientOptions options);
  Task<Result<std::shared_ptr<Link>>> Current(context::ContextPtr ctx);
  Task<Result<std::shared_ptr<Link>>> Connect(context::ContextPtr ctx);
  static Task<void> Receive(std::weak_ptr<SharedConn<Link>> shared, std::shared_ptr<Link> link);
  void Drop(const std::shared_ptr<Link>& link);
  Task<Result<std::unique_ptr<tuic::StreamConn>>> OpenStream(context::ContextPtr ctx,
                                                             std::string address);
  Task<Result<std::unique_ptr<net::PacketConn>>> OpenSession(context::ContextPtr ctx);

  ClientOptions options_;
  std::shared_ptr<SharedConn<Link>> shared_;
};

}  // namespace tessik::transport::hysteria2
