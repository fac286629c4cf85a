#pragma once
// The platform's stream dialer and packet listen configuration: they open one socket for one
// literal IP endpoint (names are resolved above them), apply keep-alive and the socket-control
// step, and connect or bind. The engine's dialer (component/dialer) prepares them per attempt.
//
// Values are plain and copyable; a dial runs on the calling coroutine's worker and returns a
// connection that belongs to that worker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/net/host_port.h"
#include "context/context.h"

namespace tessik::net {

// TCP keep-alive of one socket. Durations of zero leave the system's default, negative ones
// leave the value alone; a count of 0 takes the system's default, -1 leaves it alone.
struct KeepAliveConfig {
  bool Enable = false;
  std::chrono::nanoseconds Idle{0};
  std::chrono::nanoseconds Interval{0};
  int Count = 0;
};

// Runs on a socket after it is made and before it connects (dial) or binds (listen).
// `network` is "tcp4", "tcp6", "udp4" or "udp6"; `address` the remote (dial) or local (listen)
// endpoint as "host:port"; `fd` the raw socket. An error stops the socket.
using ControlFunc =
    std::function<Status(std::string_view network, std::string_view address, int fd)>;

// What opens one stream connection to an address ("host:port").
class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  virtual Awaitable<Result<std::unique_ptr<Conn>>> DialContext(context::ContextPtr ctx,
                                                               std::string_view network,
                                                               std::string_view address) = 0;
};

class PlatformDialer final : public StreamDialer {
 public:
  // `KeepAliveCfg` when it is enabled; else a negative value turns keep-alive off, and zero or a
  // positive value turns it on (a positive value sets idle time and interval, zero keeps the
  // system's timing).
  std::chrono::nanoseconds KeepAlive{0};
  KeepAliveConfig KeepAliveCfg;
  // Local endpoint to bind before connecting; none: the system chooses.
  std::optional<Addr> LocalAddr;
  ControlFunc Control;
  // Multipath TCP: falls back to plain TCP where the system does not offer it.
  bool MultipathTCP = false;

  // `network` "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; `address` an IP literal and a
  // numeric port. A UDP dial gives a connected UDP socket seen as a stream connection.
  // The context bounds the connect.
  Awaitable<Result<std::unique_ptr<Conn>>> DialContext(context::ContextPtr ctx,
                                                       std::string_view network,
                                                       std::string_view address) override;

  // The same dial for an address already known as a value: nothing is formatted or parsed
  // unless the control step or an error needs the address text.
  Awaitable<Result<std::unique_ptr<Conn>>> DialAddr(context::ContextPtr ctx,
                                                    std::string_view network, IpAddr ip,
                                                    uint16_t port) const;

  // A TCP dial with fast open (TCP_FASTOPEN_CONNECT) that writes `first` before returning: with
  // a cookie for the server the bytes travel in the SYN. Without fast open support it dials
  // and writes normally.
  Awaitable<Result<std::unique_ptr<Conn>>> DialFastOpen(context::ContextPtr ctx,
                                                        std::string_view network,
                                                        std::string_view address,
                                                        std::span<const uint8_t> first) const;

 private:
  Awaitable<Result<std::unique_ptr<Conn>>> Dial(
      context::ContextPtr ctx, std::string_view network, std::string_view address,
      std::optional<std::span<const uint8_t>> first) const;
  // `address` may be empty: it is then made from the endpoint when first needed.
  Awaitable<Result<std::unique_ptr<Conn>>> DialEndpoint(
      context::ContextPtr ctx, std::string network, std::string address, IpAddr ip, uint16_t port,
      std::optional<std::span<const uint8_t>> first) const;
};

class ListenConfig {
 public:
  std::chrono::nanoseconds KeepAlive{0};
  KeepAliveConfig KeepAliveCfg;
  ControlFunc Control;

  // `network` "udp", "udp4" or "udp6"; `address` "host:port" with an IP literal or empty host
  // (any address), or empty (any address, a free port). "udp" with an empty host listens on
  // both families where the system allows it.
  Awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(context::ContextPtr ctx,
                                                              std::string_view network,
                                                              std::string_view address) const;
};

// Applies keep-alive to a TCP socket as PlatformDialer::KeepAlive describes.
Status ApplyKeepAlive(int fd, std::chrono::nanoseconds keepAlive, const KeepAliveConfig& config);

// True when the system accepts TCP_FASTOPEN_CONNECT (probed once).
bool FastOpenConnectSupported();

}  // namespace tessik::net
