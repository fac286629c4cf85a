#pragma once
// How every inbound socket of the core is opened: the shared listen configuration (TCP Fast
// Open, multipath TCP and the keep-alive of accepted connections) and the listen helpers that
// apply it, for stream listeners, UDP sockets and the local socket of the REST controller.
//
// The sockets made here may be closed from any thread, also while a task on their worker
// waits on them, and their address is free again when Close returns: the listener manager
// re-creates a listener on the same port from whatever thread applies the configuration.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/io_buffer.h"
#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/net/listener.h"
#include "common/net/udp_batch.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::inbound {

// --- the shared listen configuration (one per process; one read-write lock guards it) ---
void SetTfo(bool on);
bool Tfo();  // off until set
void SetMPTCP(bool on);
bool MPTCP();  // on until set: the platform's default for listeners

// A listening stream socket. Each accept names the worker the new connection belongs to, so an
// accept loop can spread connections over the workers. Thread-safe.
class StreamListener : public net::Listener {
 public:
  // The next connection, belonging to `executor`'s worker; after Close, ErrNetClosing().
  virtual Task<Result<std::unique_ptr<net::Conn>>> AcceptOn(asio::any_io_executor executor) = 0;
  // A connection already queued, taken without a task (a loop that accepts thousands a second
  // mostly finds one waiting); nothing when none is, or when this listener only accepts by
  // AcceptOn. Fails as AcceptOn would.
  virtual std::optional<Result<std::unique_ptr<net::Conn>>> AcceptNow(
      const asio::any_io_executor& executor) {
    (void)executor;
    return std::nullopt;
  }
  // AcceptOn for a caller whose AcceptNow has just found nothing queued: it waits before it
  // looks, where AcceptOn would look at the empty queue a second time first.
  virtual Task<Result<std::unique_ptr<net::Conn>>> AcceptAfterNone(
      asio::any_io_executor executor) {
    return AcceptOn(std::move(executor));
  }
  // A wait on `executor`'s worker for a connection queued on this listener (one that AcceptNow
  // would take), for a loop on another worker than the listener's own; nothing when this
  // listener only accepts by AcceptOn. It ends with ErrNetClosing() after Close.
  class QueueWatch {
   public:
    virtual ~QueueWatch() = default;
    // Returns once a connection has arrived since the wait began; one may already have gone to
    // another accept by then. One wait at a time, awaited on the watch's worker.
    virtual Task<Status> Wait() = 0;
  };
  virtual Result<std::unique_ptr<QueueWatch>> WatchOn(const asio::any_io_executor& executor) {
    (void)executor;
    return std::unique_ptr<QueueWatch>();
  }
  // AcceptOn the next of the default workers.
  Task<Result<std::unique_ptr<net::Conn>>> Accept() override;
  // The worker the listening socket belongs to: accepts started there need no other worker.
  virtual asio::any_io_executor Executor() const = 0;
};

// One received datagram: the payload in a pooled 16384-byte block, the sender, and (on a
// socket that asked for it) the address the datagram was first sent to.
using Datagram = net::ReceivedDatagram;

// A bound UDP socket of an inbound: one reading task (on the socket's worker) and replies sent
// from any worker. Thread-safe.
class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  // The next datagram; an empty one gives a block without storage. After Close, ErrNetClosing().
  // One reader at a time.
  virtual Task<Result<Datagram>> Receive() = 0;
  // Sends one datagram without waiting (a full send buffer fails it, as a lost datagram).
  virtual Result<size_t> SendTo(std::span<const uint8_t> bytes, const net::Addr& to) = 0;
  // Sends datagrams to `to` from the front in as few system calls as it can, without waiting,
  // and stops at the first one it cannot send now (SendTo then tells why): the count sent. A
  // socket without batched sends sends none this way.
  virtual size_t SendBatch(std::span<const std::span<const uint8_t>> datagrams,
                           const net::Addr& to) {
    (void)datagrams;
    (void)to;
    return 0;
  }
  virtual Status Close() = 0;
  virtual net::Addr LocalAddr() const = 0;
  // The worker the socket's reading task runs on.
  virtual asio::any_io_executor Executor() const = 0;
  // Runs `fn` with the socket's handle while it is open (socket options).
  virtual Status Control(const std::function<Status(int fd)>& fn) = 0;
  // Asks the system for the original destination of each datagram (IP_RECVORIGDSTADDR and
  // its IPv6 twin), which Receive then reports.
  virtual Status EnableOriginalDst() = 0;
};

// Opens a stream listener through the shared listen configuration. `network` "tcp", "tcp4",
// "tcp6" (or "unix": `address` is then a socket path, used unchanged). The host must be empty
// (all interfaces), "localhost" or an IP literal; anything else fails with
// "invalid network address: <address>" before any socket is made.
Result<std::unique_ptr<StreamListener>> ListenContext(context::ContextPtr ctx,
                                                      std::string_view network,
                                                      std::string_view address);
// Up to `count` stream listeners on one address, each accepting on a worker of its own, so that
// connections are taken on several workers without one socket between them: the system gives
// each new connection to one of them. The first binds as ListenContext's socket does, so a port
// in use fails alike; only sockets of this user that ask to share the port may join it
// afterwards. The others take the first's port (where `address` asks for any) and family.
// Fewer where the system refuses the others (at least one); "unix" gives one.
using StreamListeners = std::vector<std::unique_ptr<StreamListener>>;
Result<StreamListeners> ListenContextShared(context::ContextPtr ctx, std::string_view network,
                                            std::string_view address, size_t count);
// The same for a UDP socket ("udp", "udp4", "udp6"); Fast Open does not apply.
Result<std::unique_ptr<PacketSocket>> ListenPacketContext(context::ContextPtr ctx,
                                                          std::string_view network,
                                                          std::string_view address);
Result<std::unique_ptr<StreamListener>> Listen(std::string_view network, std::string_view address);
Result<std::unique_ptr<PacketSocket>> ListenPacket(std::string_view network,
                                                   std::string_view address);

// A plain TCP listener without the shared configuration's switches (the redirect and
// transparent-proxy listeners), with `transparent` set: IP_TRANSPARENT before the bind.
Result<std::unique_ptr<StreamListener>> ListenPlainTCP(std::string_view address, bool transparent);
// Its group on one port, as ListenContextShared's.
Result<StreamListeners> ListenPlainTCPShared(std::string_view address, bool transparent,
                                             size_t count);
// A plain UDP socket (the forwarders and the transparent-proxy listener).
Result<std::unique_ptr<PacketSocket>> ListenPlainUDP(std::string_view address, bool transparent);
// Up to `count` plain UDP sockets on one address (the port of the first where `address` asks
// for any), each read on a worker of its own. The system gives each client's datagrams to one
// of them by the client's address, so a client's datagrams stay in order on one reader while
// many clients spread over the workers. The first socket binds as ListenPlainUDP's does, so a
// port in use fails alike; only sockets of this user that ask to share the port may join it
// afterwards. Fewer sockets where the system refuses the others (at least one).
Result<std::vector<std::unique_ptr<PacketSocket>>> ListenPlainUDPShared(std::string_view address,
                                                                        size_t count);

// The local socket of the REST controller: a Unix stream socket at `path`, which only its
// owner may open (mode 0600). The security-descriptor text of the environment variable
// "LISTEN_NAMEDPIPE_SDDL" (when set and not empty) must still parse as one; a malformed one
// fails before anything is created.
Result<std::unique_ptr<StreamListener>> ListenNamedPipe(std::string_view path);

// How long a client may take from accept over the TLS handshake, its first byte, its SOCKS
// handshake and each HTTP request header: 30 seconds. Tests shorten it. Thread-safe.
std::chrono::steady_clock::duration HandshakeTimeout();
void SetHandshakeTimeout(std::chrono::steady_clock::duration timeout);

}  // namespace tessik::inbound
