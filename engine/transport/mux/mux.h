#pragma once
// The multiplexing protocol of the "smux" proxy option: many streams and UDP flows over a few
// connections to a proxy server, each connection dialed to a fixed marker destination that the
// server recognises.
//
// An underlying connection starts with the session request: version (1 byte; 1 when padding
// is on, else 0), protocol (1 byte: smux 0, yamux 1, h2mux 2) and, in version 1, the padding
// flag (1 byte) followed, when set, by a big-endian 2-byte length and that many zero bytes.
// With padding the first 16 writes and reads of each direction are then framed as data length
// and padding length (2 bytes big-endian each), the data, and the padding.
//
// Each stream of the session starts with the stream request: flags (2 bytes big-endian: UDP 1,
// addressed packets 2) and the destination as a SOCKS5 address. The server answers with a
// status byte (0 success, 1 error followed by the message as a varint length and its bytes).
// A UDP stream carries datagrams as a 2-byte big-endian length and the payload; with addressed
// packets each datagram is preceded by its SOCKS5 address.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"
#include "transport/mux/brutal.h"
#include "transport/socks5/socks5.h"

namespace tessik::mux {

enum class Protocol : uint8_t { Smux = 0, Yamux = 1, H2Mux = 2 };

// "" (the default, h2mux), "smux", "yamux" or "h2mux"; anything else fails with
// "unknown protocol: <name>".
Result<Protocol> ParseProtocol(std::string_view name);
std::string_view ProtocolName(Protocol protocol);

// Where every underlying connection is dialed; the server takes a connection to it for a
// multiplexed session instead of a destination.
inline constexpr std::string_view MarkerHost = "sp.mux.arpa";
inline constexpr uint16_t MarkerPort = 444;

inline constexpr uint16_t FlagUDP = 1;
inline constexpr uint16_t FlagAddr = 2;
// Writes and reads framed with padding at the start of a padded session, per direction.
inline constexpr int PaddedFrames = 16;

struct SessionRequest {
  Protocol protocol = Protocol::H2Mux;
  bool padding = false;
};
// The request with `padding` as the padding bytes (their count only matters, they are sent as
// zeros); an empty span with padding on is sent as a zero length.
std::vector<uint8_t> EncodeSessionRequest(const SessionRequest& request, size_t paddingLength);
// Reads a session request, skipping its padding. A version above 1 or an unknown protocol fails.
Task<Result<SessionRequest>> ReadSessionRequest(net::Conn& conn);

struct StreamRequest {
  socks5::Addr destination;
  bool udp = false;
  bool packetAddr = false;
};
std::vector<uint8_t> EncodeStreamRequest(const StreamRequest& request);
Task<Result<StreamRequest>> ReadStreamRequest(net::Conn& conn);
// Success, or the error's text as the server's message.
std::vector<uint8_t> EncodeStreamResponse(const Status& status);
// The server's answer: success, or its message as the error ("remote error: <message>").
Task<Status> ReadStreamResponse(net::Conn& conn);

// Reads and drops `n` bytes.
Task<Status> Discard(net::Conn& conn, size_t n);

// The padding framing of a padded session around `conn` (owned).
std::unique_ptr<net::Conn> NewPaddingConn(std::unique_ptr<net::Conn> conn);

// One multiplexed session over an underlying connection. It belongs to the worker that made it:
// its streams are used there, and Close is called there.
class Session {
 public:
  virtual ~Session() = default;
  virtual Task<Result<std::unique_ptr<net::Conn>>> OpenStream() = 0;
  virtual Task<Result<std::unique_ptr<net::Conn>>> AcceptStream() = 0;
  virtual size_t NumStreams() const = 0;
  virtual bool IsClosed() const = 0;
  virtual Status Close() = 0;
};

// A session of `protocol` over `conn` (owned), the session request already exchanged.
Task<Result<std::shared_ptr<Session>>> NewClientSession(std::unique_ptr<net::Conn> conn,
                                                        Protocol protocol);
Task<Result<std::shared_ptr<Session>>> NewServerSession(std::unique_ptr<net::Conn> conn,
                                                        Protocol protocol);

// A stream's client side: the request goes out with the first write (or before the first read,
// for protocols where the server speaks first), the response is read before the first data.
std::unique_ptr<net::Conn> NewClientStream(std::unique_ptr<net::Conn> stream,
                                           StreamRequest request);
// Datagrams over a stream opened with addressed packets.
std::unique_ptr<net::PacketConn> NewClientPacketStream(std::unique_ptr<net::Conn> stream,
                                                       StreamRequest request);

struct ClientOptions {
  // Opens one underlying connection (to MarkerHost:MarkerPort through the wrapped proxy).
  std::function<Task<Result<std::unique_ptr<net::Conn>>>(context::ContextPtr)> dial;
  Protocol protocol = Protocol::H2Mux;
  int64_t maxConnections = 0;
  int64_t minStreams = 0;
  int64_t maxStreams = 0;
  bool padding = false;
  // With `brutal.enabled`, each new session exchanges rates first; a refusal fails the session.
  BrutalOptions brutal;
};

// Spreads streams over sessions: a session takes streams until it carries `minStreams` (8 when
// neither maximum is set), then another one is opened, up to `maxConnections`; a session never
// carries more than `maxStreams`. Sessions are kept per worker, since a session and its streams
// live on one worker; the limits hold per worker. Thread-safe.
class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();

  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx,
                                                       socks5::Addr destination);
  Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(context::ContextPtr ctx,
                                                              socks5::Addr destination);
  // Closes every session (on its own worker) and with it every stream.
  void Reset();

  const ClientOptions& Options() const { return options_; }
  // Sessions open on the calling worker.
  size_t SessionCount();

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    asio::any_io_executor executor;
  };
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  Task<Result<std::unique_ptr<net::Conn>>> OpenStream(context::ContextPtr ctx);
  Task<Result<std::shared_ptr<Session>>> Connect(context::ContextPtr ctx);

  ClientOptions options_;
  std::mutex mu_;  // guards sessions_; never held across a suspension
  std::unordered_map<std::thread::id, std::vector<Entry>> sessions_;
};

}  // namespace tessik::mux
