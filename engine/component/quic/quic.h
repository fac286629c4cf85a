#pragma once
// QUIC version 1 (RFC 9000, 9001, 9002) with unreliable datagrams (RFC 9221), client and
// server, on the engine's TLS 1.3 handshake and over any packet connection.
//
// A client connection is dialled over a packet connection that it then owns and serves alone
// (the transport beneath may obfuscate or hop ports); a listener serves many connections on one
// packet connection, told apart by the connection IDs it issued. Every connection runs on the
// worker of its packet connection: its operations are called there, and its streams belong to
// it. The connection's task sends, acknowledges, retransmits and paces; a caller's operation
// only queues work and wakes that task.
//
// Congestion control is per connection: the built-in CUBIC sender until a caller installs
// another through `SetCongestionControl` (congestion.h); the controller sees the connection's
// RTT statistics.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/pool/frames.h"
#include "common/runtime.h"
#include "component/quic/congestion.h"
#include "component/tls/settings.h"

namespace tessik::tls::engine {
class ClientSessionCache;
struct HelloIdentity;
}  // namespace tessik::tls::engine

namespace tessik::quic {

// Transport error codes (RFC 9000, section 20.1); CRYPTO_ERROR is 0x100 + the TLS alert.
namespace transport_error {
inline constexpr uint64_t NoError = 0x0;
inline constexpr uint64_t Internal = 0x1;
inline constexpr uint64_t ConnectionRefused = 0x2;
inline constexpr uint64_t FlowControl = 0x3;
inline constexpr uint64_t StreamLimit = 0x4;
inline constexpr uint64_t StreamState = 0x5;
inline constexpr uint64_t FinalSize = 0x6;
inline constexpr uint64_t FrameEncoding = 0x7;
inline constexpr uint64_t TransportParameter = 0x8;
inline constexpr uint64_t ConnectionIdLimit = 0x9;
inline constexpr uint64_t ProtocolViolation = 0xa;
inline constexpr uint64_t InvalidToken = 0xb;
inline constexpr uint64_t Application = 0xc;
inline constexpr uint64_t CryptoBufferExceeded = 0xd;
inline constexpr uint64_t KeyUpdate = 0xe;
inline constexpr uint64_t AeadLimit = 0xf;
inline constexpr uint64_t NoViablePath = 0x10;
inline constexpr uint64_t Crypto = 0x100;
}  // namespace transport_error

// Address-validation tokens that servers hand out in NEW_TOKEN frames, kept for the next
// connection to the same server (RFC 9000, section 8.1.3): at most `origins` servers of
// `perOrigin` tokens each, the least recently used server first out. A token is used once.
// Thread-safe: one store may serve the connections of many workers.
class TokenStore {
 public:
  TokenStore(size_t origins, size_t perOrigin);
  ~TokenStore();
  void Put(const std::string& origin, std::vector<uint8_t> token);
  // The newest token of `origin`, taken out of the store.
  std::optional<std::vector<uint8_t>> Pop(const std::string& origin);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Config {
  std::chrono::milliseconds handshakeTimeout{10'000};
  // Our idle time-out; the connection uses the smaller of ours and the peer's.
  std::chrono::milliseconds maxIdleTimeout{30'000};
  // A PING after this much silence keeps the connection from idling out; 0: none.
  std::chrono::milliseconds keepAlivePeriod{0};
  // Receive windows: they start here and grow (up to the maximum) while the reader keeps up.
  uint64_t initialStreamWindow = 512 * 1024;
  uint64_t maxStreamWindow = 6 * 1024 * 1024;
  uint64_t initialConnectionWindow = 768 * 1024;
  uint64_t maxConnectionWindow = 15 * 1024 * 1024;
  // Streams the peer may have open at once, by kind (at most 2^60).
  uint64_t maxIncomingStreams = 100;
  uint64_t maxIncomingUniStreams = 100;
  // Unreliable datagrams (RFC 9221), and the largest DATAGRAM frame we take.
  bool enableDatagrams = false;
  uint64_t maxDatagramFrameSize = 65535;
  // The UDP payload size packets start with (1200-1452). Path MTU discovery (RFC 8899) then
  // probes for larger ones up to 1452 (or the peer's limit), unless switched off.
  uint16_t packetSize = 1252;
  bool disablePathMtuDiscovery = false;
  // Servers: the key of stateless resets (RFC 9000, section 10.3). A server restarted with
  // the same key resets the connections its predecessor had; without one, a random key per
  // listener.
  std::optional<std::array<uint8_t, 32>> statelessResetKey;
  // Servers: every client proves its address with a Retry round trip first (RFC 9000, 8.1.2),
  // unless it brings a token of an earlier connection's NEW_TOKEN frame.
  bool requireAddressValidation = false;
  // A disguise of every datagram both ways, applied on the socket's batch path too: `obfuscate`
  // writes a datagram's disguised form into `out` (room for `obfuscationOverhead` bytes more)
  // and gives its size; `deobfuscate` turns one received datagram back in place and gives its
  // plain size, 0 to drop it. Both unset: datagrams go as they are.
  std::function<Result<size_t>(std::span<const uint8_t> in, std::span<uint8_t> out)> obfuscate;
  std::function<size_t(std::span<uint8_t> datagram)> deobfuscate;
  size_t obfuscationOverhead = 0;
  // Clients: where the tokens of NEW_TOKEN frames are kept and taken from (by server name, or
  // by address without one); none: tokens are not kept.
  std::shared_ptr<TokenStore> tokenStore;
  // Clients: where the servers' session tickets are kept (by server name, or by address
  // without one) for resumption and 0-RTT. A ticket is offered once and then forgotten; each
  // connection brings its successor. None: every handshake is a full one.
  std::shared_ptr<tls::engine::ClientSessionCache> sessionCache;
  // Clients: the browser whose hello the handshake imitates, as far as QUIC carries it (the
  // TLS 1.3 part, see AdaptSpecForQuic); none or empty: the engine's plain hello.
  std::shared_ptr<const tls::engine::HelloIdentity> helloIdentity;
  // Servers: ask clients not to move to another address (disable_active_migration). A
  // client whose address changes all the same (a NAT rebinding) is still followed once the
  // new address answers a PATH_CHALLENGE.
  bool disableMigration = false;
  // Servers: take the 0-RTT data of a returning client. Its ticket is redeemed once: a
  // replayed flight has its early data refused and goes on in 1-RTT.
  bool allow0Rtt = false;
  // Servers: ask every client for a certificate and judge it (tls::engine::ServerOptions's
  // checkClientCertificate); unset: none asked for.
  std::function<std::optional<uint8_t>(const std::vector<std::vector<uint8_t>>& chain)>
      checkClientCertificate;
};

// How a connection ended, as the closing side reported it.
struct CloseInfo {
  bool remote = false;       // the peer closed
  bool application = false;  // an application close (code space of the application)
  uint64_t code = 0;
  uint64_t frameType = 0;
  std::string reason;
  bool idleTimeout = false;
  bool handshakeTimeout = false;
  bool statelessReset = false;
};

// Errors known by identity (`Is`); the errors a connection gives wrap one of them.
const Error& ErrIdleTimeout();        // "quic: no recent network activity" (a time-out)
const Error& ErrHandshakeTimeout();   // "quic: handshake did not complete in time" (a time-out)
const Error& ErrApplicationClose();   // "quic: closed by the application"
const Error& ErrTransportClose();     // "quic: closed by a transport error"
const Error& ErrStatelessReset();     // "quic: received a stateless reset"
const Error& ErrStreamReset();        // "quic: stream reset by the peer"
const Error& ErrStreamStopped();      // "quic: the peer stopped reading the stream"
const Error& ErrStreamCanceled();     // "quic: stream canceled locally"
const Error& ErrTooManyStreams();     // "quic: too many open streams"
const Error& ErrDatagramTooLarge();   // "quic: datagram too large"
const Error& ErrDatagramsDisabled();  // "quic: datagrams not negotiated"
// "quic: 0-RTT rejected": the server refused our early data and its limits no longer cover
// what was sent under them.
const Error& Err0RttRejected();

// The close of an error a connection or stream gave, when it came from a connection close.
std::optional<CloseInfo> CloseInfoOf(const Error& err);
// The stream error code of a reset or stop error.
std::optional<uint64_t> StreamErrorCodeOf(const Error& err);
// The largest datagram payload that fits now, carried by a too-large error.
std::optional<size_t> DatagramFitsOf(const Error& err);

namespace detail {
struct ConnImpl;
struct StreamState;
class Endpoint;
}  // namespace detail

// One QUIC stream as a connection: reads give the peer's bytes in order, writes queue bytes
// (waiting for flow-control room), CloseWrite sends FIN, Close ends the sending side with FIN
// and stops reading.
class Stream final : public net::Conn, public net::WriteCloser {
 public:
  ~Stream() override;
  uint64_t StreamId() const { return id_; }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  // Queues the buffer's bytes whole, keeping a pooled block of its own as it is (no copy; it
  // goes back to the pool once acknowledged), and releases it, also on failure. Waits for
  // room for all of it as Write does for its first byte.
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  Status Close() override;
  Status CloseWrite() override;
  // Abandons the receiving side (STOP_SENDING) or the sending side (RESET_STREAM) with `code`.
  void CancelRead(uint64_t code);
  void CancelWrite(uint64_t code);
  // Runs `fn` once, on the connection's worker, when the peer asks this stream's sending side
  // to stop (STOP_SENDING): at once when it has already. For servers that must notice a client
  // gone while they have nothing to send.
  void OnPeerStop(std::function<void()> fn);
  // The bytes that a read would give now, without taking them.
  size_t Peek(std::span<uint8_t> buffer) const;
  // Queues what fits now without waiting (possibly nothing) and gives how much that was;
  // fails as Write does. For writers that serve many streams from one task.
  Result<size_t> TryWrite(std::span<const uint8_t> bytes);
  // Queues all of `buffer` as WriteBuffer does when it fits now (its size; the buffer is then
  // taken), else nothing (0; the buffer stays the caller's); fails as Write does.
  Result<size_t> TryWriteBuffer(buf::IOBuffer& buffer);
  // How much TryWrite would take now (0 when it would take nothing or fail). Each byte
  // queued lowers it by at most two: one of the peer's credit, one of the room ahead of it.
  uint64_t WriteRoom() const;
  // Waits until TryWrite would take at least one byte, the stream can no longer be written,
  // or the write deadline passes (then a time-out).
  Task<Status> WaitWritable();
  // The largest buffer that WriteBuffer queues whole (larger ones are copied piece by piece).
  static constexpr size_t kMaxWholeBuffer = 64 * 1024;

  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;

  Stream(std::shared_ptr<detail::ConnImpl> conn, uint64_t id);

 private:
  // Waits until a write could queue `n` bytes at once (or fail), within the write deadline.
  Task<Status> WaitRoom(uint64_t n);

  std::shared_ptr<detail::ConnImpl> conn_;
  uint64_t id_;
  net::Deadline readDeadline_{};
  net::Deadline writeDeadline_{};
  bool closed_ = false;
};

}  // namespace tessik::quic

// A stream's reads and writes (and their waits) come and go with every wake-up of its reader or
// writer: their frames come from the frame pool.
template <>
inline constexpr bool tessik::pool::kPooledFrames<tessik::quic::Stream> = true;

namespace tessik::quic {

class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnImpl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits until the handshake completed (an early listener's connections come before).
  Task<Status> HandshakeComplete();

  // A new stream now; ErrTooManyStreams when the peer's limit is reached.
  Result<std::unique_ptr<Stream>> OpenStream();
  Result<std::unique_ptr<Stream>> OpenUniStream();
  // A new stream, waiting for the peer's stream credit.
  Task<Result<std::unique_ptr<Stream>>> OpenStreamSync();
  Task<Result<std::unique_ptr<Stream>>> OpenUniStreamSync();
  Task<Result<std::unique_ptr<Stream>>> AcceptStream();
  Task<Result<std::unique_ptr<Stream>>> AcceptUniStream();

  // One unreliable datagram; a too-large error carries what fits now (DatagramFitsOf). A
  // datagram that finds the send queue full is lost (no error), as the path would lose it.
  Status SendDatagram(std::span<const uint8_t> payload);
  // Whether `bytes` of datagrams would all be queued now: the pieces of one packet are sent
  // together or not at all.
  bool DatagramRoom(size_t bytes) const;
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram();
  // A datagram already received, without waiting: false when none is queued. The storage
  // `out` held goes back to the connection for a later datagram.
  bool TryReceiveDatagram(std::vector<uint8_t>& out);
  size_t MaxDatagramPayload() const;

  // Closes with an application error code and reason; idempotent.
  Status CloseWithError(uint64_t code, std::string_view reason);
  // Resolves once the connection has ended; its close.
  Task<CloseInfo> Done();
  std::optional<CloseInfo> Closed() const;
  // The error that operations give once the connection ended (CloseInfoOf reads its close).
  Error CloseError() const;

  tls::ConnectionState State() const;
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                    std::optional<std::span<const uint8_t>> context,
                                                    size_t length) const;
  std::string NegotiatedProtocol() const;
  // Whether early data went as 0-RTT and the server took it (so far, before the handshake
  // completes on a client).
  bool Used0Rtt() const;

  // The UDP payload size of the connection's packets (the config's, or the peer's limit).
  size_t PacketSize() const;
  // Replaces the congestion controller; it gets the connection's RTT statistics first.
  void SetCongestionControl(std::unique_ptr<CongestionControl> controller);
  const RttStats& Rtt() const;
  // Sends to a new peer address from now on (client).
  void SetRemoteAddr(const net::Addr& addr);
  net::Addr LocalAddr() const;
  net::Addr RemoteAddr() const;
  // Starts a key update of the sending side (after the handshake is confirmed).
  Status InitiateKeyUpdate();

  // The worker the connection runs on.
  const asio::any_io_executor& Executor() const;

  const std::shared_ptr<detail::ConnImpl>& Impl() const { return impl_; }

 private:
  std::shared_ptr<detail::ConnImpl> impl_;
};

// Dials `remote` over `conn`, which the connection owns (it closes it when it ends). The
// settings need NextProtos; ServerName and the trust settings as for TLS. With `early` and a
// ticket of the server in the config's session cache, the connection comes at once and its
// streams go as 0-RTT (HandshakeComplete tells when the server has answered); otherwise it
// comes when the handshake completed. Data the server refused as 0-RTT goes again in 1-RTT.
Task<Result<std::shared_ptr<Connection>>> Dial(std::unique_ptr<net::PacketConn> conn,
                                               net::Addr remote,
                                               std::shared_ptr<const tls::TlsSettings> tls,
                                               Config config = {}, bool early = false);

// Serves QUIC on a packet connection. `Accept` gives connections when the handshake completed,
// or at once with `early` (their handshake completes later: HandshakeComplete).
//
// The packet connection is read on `executor`'s worker. With `workers` and a system socket,
// the connections are spread over those workers too (each connection ID names its worker, so
// a packet from a new address still reaches its connection): a connection's operations are
// then called on its own worker, `Connection::Executor`. Accept is called on `executor`'s.
class Listener {
 public:
  static Result<std::unique_ptr<Listener>> Listen(asio::any_io_executor executor,
                                                  std::unique_ptr<net::PacketConn> conn,
                                                  std::shared_ptr<const tls::TlsSettings> tls,
                                                  Config config = {}, bool early = false,
                                                  std::vector<asio::any_io_executor> workers = {});
  ~Listener();
  Task<Result<std::shared_ptr<Connection>>> Accept();
  // Stops accepting and closes every connection and the packet connection. Callable from any
  // thread, as is the destructor: the close runs on the listener's worker (at once when the
  // caller runs there, else soon after).
  Status Close();
  net::Addr Addr() const;

 private:
  Listener() = default;
  std::shared_ptr<detail::Endpoint> endpoint_;
};

}  // namespace tessik::quic
