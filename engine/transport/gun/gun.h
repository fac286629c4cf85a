#pragma once
// The gun transport: each proxied stream is one long-lived gRPC-style call over HTTP/2. The
// upstream bytes are the request body, the downstream bytes the response body, both cut into
// gRPC messages that each hold one protobuf message with a single bytes field (number 1):
//
//   00 | BE32 (1 + varint size + n) | 0A | varint n | n payload bytes
//
// Many streams share one HTTP/2 connection. `Conn` is the framed stream of both roles;
// `Transport` is one HTTP/2 client transport with its own connections; `Client` spreads
// streams over several transports; `NewServerHandler` accepts tunnels on the server side.
//
// Threads: `Transport` and `Client` may be used from any worker; a `Conn` belongs to the
// worker that dialled (or accepted) it, like any stream.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/httpclient/transport.h"
#include "common/httpserver/server.h"
#include "common/net/conn.h"
#include "common/net/read_waiter.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::httpclient {
class Http2Transport;
}
namespace tessik::vmess {
struct TLSConfig;
}

namespace tessik::gun {

struct Config {
  std::string ServiceName;  // decides the path (see ServicePath)
  std::string UserAgent;    // empty: kDefaultUserAgent
  std::string Host;         // request authority
  int PingInterval = 0;     // seconds of silence before an HTTP/2 PING; 0: never
};

inline constexpr char kDefaultUserAgent[] = "grpc-go/1.36.0";
inline constexpr char kDefaultServiceName[] = "GunService";
// Room a caller leaves in front of a buffer write: the 6 fixed header bytes and the longest
// varint.
inline constexpr size_t kFrontHeadroom = 16;
// How long a new HTTP/2 connection (dial and TLS) may take.
inline constexpr std::chrono::seconds kDialTimeout{5};
// A server connection that carried no stream for this long is closed.
inline constexpr std::chrono::seconds kServerIdleTimeout{30};

// "/" + name + "/Tun", or the name itself when it begins with "/". The client puts the default
// name in place of an empty one; the server takes the name as given.
std::string ServicePath(std::string_view serviceName);

// "invalid length": a frame whose varint cannot be read.
const Error& ErrInvalidLength();

// Reads one unsigned varint (7 bits per byte, least significant group first) through
// `readByte`; its errors pass through, a varint of more than 64 bits gives "invalid length".
Task<Result<uint64_t>> ReadUVariant(const std::function<Task<Result<uint8_t>>()>& readByte);

// The frame header of a payload of `n` bytes (6 + varint size bytes) into `out`; returns its
// length. `out` holds at least kFrontHeadroom bytes.
size_t PutFrameHeader(std::span<uint8_t> out, uint64_t n);

// Where the frames of one stream go: the request-body pipe (client) or the response (server).
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual Task<Status> Write(std::span<const uint8_t> frame) = 0;
  // A frame given as its header and its payload; writers that can send the two together
  // without joining them first override it.
  virtual Task<Status> WriteParts(std::span<const uint8_t> head, std::span<const uint8_t> payload);
  virtual Task<Status> Flush() { co_return Status{}; }
  virtual Status Close() { return {}; }
};

// The downstream reader the init function hands over: a body that can be closed.
using BodyPtr = std::unique_ptr<httpclient::Body>;

// Filled by the init function: the addresses of the HTTP/2 connection the stream runs on
// (which may live on another worker, hence the lock).
class StreamAddrs {
 public:
  void Set(net::Addr local, net::Addr remote) {
    std::lock_guard lock(mu_);
    local_ = std::move(local);
    remote_ = std::move(remote);
  }
  net::Addr Local() const {
    std::lock_guard lock(mu_);
    return local_;
  }
  net::Addr Remote() const {
    std::lock_guard lock(mu_);
    return remote_;
  }

 private:
  mutable std::mutex mu_;  // guards both addresses
  net::Addr local_;
  net::Addr remote_;
};

// One framed stream.
class Conn final : public net::Conn, public net::Headroom {
 public:
  using InitFn = std::function<Task<Result<BodyPtr>>(std::shared_ptr<StreamAddrs> addrs)>;

  Conn(asio::any_io_executor executor, InitFn init, std::unique_ptr<FrameWriter> writer);
  ~Conn() override;

  // Runs the init function once (later and concurrent callers wait for that run); returns
  // its error.
  Task<Status> Init();
  // Starts Init in a task of its own (the client does, so that the request exchange runs
  // while the caller writes).
  void StartInit();

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  Status Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  // A non-zero time closes the whole stream once it passes; the zero time disarms that.
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override { return SetDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return SetDeadline(t); }
  size_t FrontHeadroom() const override { return kFrontHeadroom; }
  size_t RearHeadroom() const override { return 0; }

  // Called once by Close (the client lowers its transport's stream count).
  void SetOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

  struct State;

 private:
  Task<Status> AfterWrite(Status written);

  std::shared_ptr<State> state_;
  std::function<void()> onClose_;
};

// One HTTP/2 client transport and its connections.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // `dial` reaches the proxy server (network and address are what HTTP/2 asks for; callers may
  // ignore them); `tls` (may be null) runs over each new connection.
  static std::shared_ptr<Transport> New(httpclient::DialFunc dial,
                                        std::shared_ptr<const vmess::TLSConfig> tls, Config config);
  ~Transport();

  // Opens one tunnel stream; fails only when the transport is closed. The request exchange
  // runs in the background: its failures show on the stream's first read or write.
  Task<Result<std::unique_ptr<net::Conn>>> Dial();
  // Ends every stream of the transport and closes its connections. Idempotent.
  Status Close();
  // Streams open now.
  int64_t Count() const { return count_->load(); }

 private:
  friend class Client;
  Transport() = default;
  Task<Result<std::unique_ptr<net::Conn>>> DialCounted();

  Config config_;
  std::string path_;
  std::shared_ptr<httpclient::Http2Transport> h2_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  std::once_flag closeOnce_;
  std::shared_ptr<std::atomic<int64_t>> count_ = std::make_shared<std::atomic<int64_t>>(0);
};

// A set of transports that spreads streams over them. Thread-safe.
class Client {
 public:
  using Maker = std::function<std::shared_ptr<Transport>()>;
  // When all three limits are 0, at most one connection is made.
  Client(Maker maker, int maxConnections, int minStreams, int maxStreams);
  ~Client();

  Task<Result<std::unique_ptr<net::Conn>>> Dial();
  // Closes every transport and forgets them; later dials start afresh.
  Status Close();
  // Transports made so far (for tests and statistics).
  size_t TransportCount() const;

 private:
  std::shared_ptr<Transport> Pick();

  mutable std::mutex mutex_;  // guards transports_; held only to choose, add or forget
  int maxConnections_;
  int minStreams_;
  int maxStreams_;
  std::vector<std::shared_ptr<Transport>> transports_;
  Maker maker_;
};

// The server side: serves one accepted connection (TLS with "h2" first in its ALPN list, or
// cleartext) with HTTP/2 and HTTP/1.1, answering tunnel requests (POST to the service path
// with a content type beginning "application/grpc") and passing every other request to
// `fallback` (none: 404). Each tunnel is handed to `callback` as a stream; its request stays
// open until the callback returns, and writes after that fail.
using StreamCallback = std::function<Task<void>(std::unique_ptr<net::Conn> stream)>;
using ConnHandler = std::function<Task<void>(std::unique_ptr<net::Conn> conn)>;
ConnHandler NewServerHandler(std::string serviceName, StreamCallback callback,
                             httpserver::Handler fallback);
// The per-request part of NewServerHandler, for servers that serve HTTP themselves.
httpserver::Handler NewTunnelHandler(std::string serviceName, StreamCallback callback,
                                     httpserver::Handler fallback);

}  // namespace tessik::gun
