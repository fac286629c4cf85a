#pragma once
// Conn over a TCP socket and PacketConn over a UDP socket (Boost.Asio), with the deadline
// rule of conn.h: a deadline cancels only the one pending operation it governs, through the
// operation's own cancellation slot raced by a timer, so a timed-out read consumes nothing.
// Include this header only where sockets are made (dialers, listeners, tests); everything
// else works on Conn/PacketConn.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "common/net/conn.h"

namespace tessik::net {

// Readiness of the socket under a connection, for code that must not hold memory while a
// connection is idle (the stream copy) or that reads with its own system calls. A wait
// returns at once when the operation would not block now (also at end of stream or on a
// socket error, which the next operation reports); waits obey the connection's read / write
// deadline and fail like reads and writes do.
class SocketReadiness {
 public:
  virtual ~SocketReadiness() = default;
  virtual int NativeHandle() const = 0;
  virtual Awaitable<Status> WaitReadable() = 0;
  virtual Awaitable<Status> WaitWritable() = 0;
};

// True when a read of `layer` obeys read deadlines by itself: a system socket, or a layer that
// says it needs no emulating wrapper (ReadDeadlineNeed).
bool HasOwnReadDeadlines(const Layer* layer);

// Addresses of a socket that its maker already knows (the peer from accept or connect, the
// listener's own address), so the connection need not ask the kernel again. The peer comes as
// the system gave it, which is also how the connection keeps it.
struct KnownAddrs {
  std::optional<Addr> local;
  std::optional<boost::asio::ip::tcp::endpoint> remote;
};

class TcpConn final : public Conn, public WriteCloser, public SocketReadiness {
 public:
  explicit TcpConn(boost::asio::ip::tcp::socket socket, KnownAddrs known = {});
  ~TcpConn() override;

  Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  // One writev of the parts.
  Awaitable<Result<size_t>> WriteV(std::span<const std::span<const uint8_t>> parts) override;
  Status Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Status SetDeadline(Deadline t) override;
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;
  Status CloseWrite() override;

  int NativeHandle() const override;
  Awaitable<Status> WaitReadable() override;
  Awaitable<Status> WaitWritable() override;
  // As WaitReadable/WaitWritable, for a caller whose own non-blocking call on the descriptor
  // just failed with EAGAIN: the socket is known not ready, so no readiness probe is made.
  Awaitable<Status> WaitReadableAfterAgain();
  Awaitable<Status> WaitWritableAfterAgain();
  // What waits for readiness without a task (AsyncWaitReadable). The wait owns it and hands it
  // back with the outcome; a wait dropped unfinished (its worker stopped) destroys it.
  class ReadableWaiter {
   public:
    virtual ~ReadableWaiter() = default;
    virtual void Ready(std::unique_ptr<ReadableWaiter> self, Status ready) = 0;
  };
  // WaitReadable for a caller with no task of its own yet: `waiter` gets what WaitReadable
  // would return, on the socket's worker (before this returns when the socket is ready now or
  // the wait cannot start). While waiting, nothing but the wait and the waiter is held, which
  // keeps a client that has not sent its first byte cheap. A readiness it reports answers the
  // next WaitReadable without another probe, unless a read comes first.
  void AsyncWaitReadable(std::unique_ptr<ReadableWaiter> waiter);
  // Why a read cannot start now (closed, read deadline passed), for callers that read the
  // descriptor themselves.
  Status CanRead() const;
  // Writes what the socket takes at once, without waiting: the count, 0 when it takes nothing
  // or no write may start now (closed, deadline passed, a write pending, a failure; a Write
  // then reports it). A write that completes at once through Write still costs a trip through
  // the worker's queue; callers with small or rare writes on their own socket skip it.
  size_t WriteNow(std::span<const uint8_t> bytes);
  // Reads what has arrived, without waiting: the count, 0 when nothing is there yet (or a read
  // is pending); fails as a Read would at the end of the stream, on a socket error, once closed
  // or past the read deadline, so that a caller can tell a peer that has gone from one that
  // has not spoken yet.
  Result<size_t> ReadNow(std::span<uint8_t> buffer);

  boost::asio::ip::tcp::socket& Socket();
  // Moves the connection to `executor`'s worker: its operations start and complete there from
  // now on, and its deadlines still hold. Called on its present worker, while no operation or
  // wait of it is pending (the caller goes over to the new worker next); false and unchanged
  // when one is, or when it is closed; false and closed when the system refuses the move.
  bool MoveTo(const boost::asio::any_io_executor& executor);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class UdpConn final : public PacketConn, public SocketReadiness {
 public:
  explicit UdpConn(boost::asio::ip::udp::socket socket);
  ~UdpConn() override;

  Awaitable<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override;
  Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes, const Addr& to) override;
  Status Close() override;
  Addr LocalAddr() const override;
  Status SetDeadline(Deadline t) override;
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;

  int NativeHandle() const override;
  Awaitable<Status> WaitReadable() override;
  Awaitable<Status> WaitWritable() override;
  // As WaitReadable, for a caller whose own non-blocking receive just failed with EAGAIN: the
  // socket is known not ready, so no readiness probe is made.
  Awaitable<Status> WaitReadableAfterAgain();
  bool Closed() const;

  boost::asio::ip::udp::socket& Socket();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<TcpConn> NewTcpConn(boost::asio::ip::tcp::socket socket, KnownAddrs known = {});

// `fd`, a TCP socket this process made itself (socket or accept4) with SOCK_NONBLOCK and never
// duplicated, as an asio socket of `executor` that knows both: neither asio nor the connection
// sets the mode with a system call of its own, and its close needs no explicit removal from
// the worker's epoll set (closing the only descriptor removes it). Closes `fd` on failure.
Result<boost::asio::ip::tcp::socket> AdoptTcpSocket(const boost::asio::any_io_executor& executor,
                                                    const boost::asio::ip::tcp& protocol, int fd);
std::unique_ptr<UdpConn> NewUdpConn(boost::asio::ip::udp::socket socket);

// Endpoint conversions.
IpAddr FromAsio(const boost::asio::ip::address& address);
boost::asio::ip::address ToAsio(const IpAddr& ip);
Addr FromEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
Addr FromEndpoint(const boost::asio::ip::udp::endpoint& endpoint);
// An IP address of `addr` (a custom address gives its raw one's); nullopt for a domain or
// no address.
std::optional<boost::asio::ip::udp::endpoint> ToUdpEndpoint(const Addr& addr);
// From a system socket address (AF_INET / AF_INET6; the IPv6 scope id becomes the zone);
// no address for other families.
Addr FromSockaddr(const void* sockaddr, size_t length, std::string_view network);

}  // namespace tessik::net

#include "common/net/listener.h"

namespace tessik::net {

class TcpListener final : public Listener {
 public:
  explicit TcpListener(boost::asio::ip::tcp::acceptor acceptor);
  // Listens on `endpoint` (port 0 picks a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(
      const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);
  Awaitable<Result<std::unique_ptr<Conn>>> Accept() override;
  Status Close() override;
  net::Addr Addr() const override { return addr_; }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  net::Addr addr_;
  bool closed_ = false;
};

}  // namespace tessik::net
