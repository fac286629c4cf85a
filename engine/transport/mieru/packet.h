#pragma once
// mieru over UDP. Every datagram is one segment, sealed on its own with the nonces it carries:
//
//   nonce(24) sealed metadata(48) [nonce(24) sealed payload(payload length + 16)] padding
//
// (the payload part only when the payload length is not 0; `suffix` random bytes at the end).
// The metadata block is the one of a stream (protocol.h); a client's metadata nonce ends in its
// user hint. One UDP socket of a client (an underlay) carries any number of sessions to one
// server port; the server tells its clients apart by their address and keeps, per client, the
// key that opened its first segment, which must be an open-session request with a fresh time
// stamp, never seen before.
//
// Delivery inside a session is reliable and ordered. Every segment but an acknowledgement and
// the close-session response has a sequence number, counted per direction from 0: the open
// request (or response) first, then data, then the close request. In data and acknowledgement
// segments `unacked` is the next number their sender expects and `window` how many segments it
// can still take; an acknowledgement (type 8 or 9) also names in `seq` the segment that made
// it. A sender keeps at most min(congestion window, peer's window) segments unacknowledged
// (one when the peer's window is 0, as a probe), resends a segment after a time-out derived
// from the measured round trip (doubling on each resend) or at once when three later ones were
// acknowledged, and halves its congestion window on a loss. A session whose oldest segment went
// unacknowledged through 12 sends, or that heard nothing for 90 seconds, ends with
// "mieru session timed out"; both ends send an acknowledgement after 20 idle seconds.

#include <array>
#include <atomic>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/channel.h"
#include "transport/mieru/protocol.h"
#include "transport/mieru/session.h"

namespace tessik::mieru {

// The largest datagram either end sends.
inline constexpr size_t kUdpMtu = 1400;
// The largest payload of one datagram: what the MTU leaves after nonces, tags and padding.
inline constexpr size_t kMaxUdpPadding = 32;
inline constexpr size_t kMaxUdpPayload =
    kUdpMtu - 2 * kNonceSize - kSealedMetadataSize - kTagSize - kMaxUdpPadding;
// Segments a session's receiver buffers: the window it starts by announcing.
inline constexpr uint16_t kUdpReceiveWindow = 512;

// How a datagram's nonces are drawn: random, shaped by `pattern` (the metadata nonce of the
// first datagram, or of every one with "applyToAllUDPPacket"), with the user hint of `username`
// when the shape leaves room for it.
struct DatagramSealer {
  Key key{};
  std::string username;  // empty on a server
  TrafficPattern pattern;
  bool first = true;
  // One sealed datagram.
  std::vector<uint8_t> Seal(const Metadata& meta, std::span<const uint8_t> payload);
};

struct OpenedDatagram {
  Metadata meta;
  std::vector<uint8_t> payload;
};
// Opens one datagram with `key`; nullopt when it is malformed or does not open.
std::optional<OpenedDatagram> OpenDatagram(const Key& key, std::span<const uint8_t> datagram);

// How long a session waits for its peer: the longest wait before a resend (the oldest segment
// is given up after 12 sends), and the longest silence.
struct PacketTimeouts {
  net::Clock::duration maxRto = std::chrono::seconds(3);
  net::Clock::duration silence = std::chrono::seconds(90);
};

class PacketUnderlay : public std::enable_shared_from_this<PacketUnderlay> {
 public:
  // Sends one datagram without waiting (a full buffer loses it, as the network may).
  using SendFn = std::function<void(std::vector<uint8_t> datagram)>;
  using Accept = std::function<void(std::unique_ptr<net::Conn> session)>;

  // A client's underlay on `pc` (owned) towards `server`; its reader and timer start on
  // `executor`. It closes `pc` once its last session has ended.
  static std::shared_ptr<PacketUnderlay> Client(
      std::unique_ptr<net::PacketConn> pc, net::Addr server, const Key& key, std::string username,
      asio::any_io_executor executor, TrafficPattern pattern = {}, PacketTimeouts timeouts = {});
  // A server's underlay for the client at `peer`, whose new sessions go to `accept`.
  static std::shared_ptr<PacketUnderlay> Server(SendFn send, net::Addr local, net::Addr peer,
                                                const Key& key, Accept accept,
                                                asio::any_io_executor executor,
                                                TrafficPattern pattern = {});
  ~PacketUnderlay();

  // A new session; with Standard the open-session response is awaited first.
  Task<Result<std::unique_ptr<net::Conn>>> Open(HandshakeMode mode);
  // One opened datagram of this underlay.
  void Input(const Metadata& meta, std::span<const uint8_t> payload);
  size_t Sessions() const;
  bool Broken() const { return broken_; }
  // Ends every session at once.
  Status Close();
  // A server's underlay that has had no session for a while; its server may forget it.
  bool Idle() const;
  const Key& KeyBytes() const { return sealer_.key; }
  net::Addr LocalAddr() const { return local_; }
  net::Addr RemoteAddr() const { return remote_; }

  struct Session;

 private:
  friend class PacketSession;
  PacketUnderlay(bool client, const Key& key, asio::any_io_executor executor);
  void emitLocked(Session& s, ProtocolType type, uint32_t seq, std::span<const uint8_t> payload);
  void ackLocked(Session& s, uint32_t seq);
  void flushLocked(Session& s);
  void ackedLocked(Session& s, const Metadata& meta);
  void deliverLocked(Session& s, ProtocolType type, std::vector<uint8_t> payload,
                     std::vector<std::function<void()>>& after);
  void endLocked(Session& s, std::string why);
  void forgetLocked(uint32_t id);
  // Queues a sequenced segment behind the session's others; false when it cannot (closed).
  bool queueLocked(Session& s, ProtocolType type, std::vector<uint8_t> payload);
  Task<void> readLoop(std::shared_ptr<net::PacketConn> pc);
  Task<void> writeLoop(std::shared_ptr<net::PacketConn> pc);
  Task<void> tickLoop();
  void tick();
  void sendDatagram(std::vector<uint8_t> datagram);

  bool client_;
  asio::any_io_executor executor_;
  DatagramSealer sealer_;
  net::Addr local_, remote_;
  SendFn send_;
  Accept accept_;
  std::shared_ptr<net::PacketConn> pc_;  // a client's socket
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Session>> sessions_;
  bool everOpened_ = false;
  net::Clock::time_point emptySince_;
  std::atomic<bool> broken_{false};
  PacketTimeouts timeouts_;
  // A client's datagrams on their way to the socket.
  std::mutex outMu_;
  std::vector<std::vector<uint8_t>> out_;
  sync::Channel<uint8_t> outReady_{1};
};

// Opens a session on a new client underlay over `pc` towards `server`: the underlay carries
// only this session and closes with it.
Task<Result<std::unique_ptr<net::Conn>>> OpenClientPacketSession(
    std::unique_ptr<net::PacketConn> pc, net::Addr server, std::string_view username,
    std::string_view password, HandshakeMode mode, const TrafficPattern& pattern,
    PacketTimeouts timeouts = {});

// The server's side of one UDP port: datagrams in, one underlay per client address. A client
// is known by the first datagram it sends: an open-session request that one of `users`' keys
// around the clock opens (the hinted users first; with `hintMandatory` only those), with a time
// stamp at most kMaxClockSkewMinutes off, that `replay` has not admitted before. Anything else
// from an unknown address is dropped without an answer. Thread-safe.
class PacketServer : public std::enable_shared_from_this<PacketServer> {
 public:
  using SendTo = std::function<void(std::span<const uint8_t>, const net::Addr& to)>;
  using Accept = std::function<void(std::unique_ptr<net::Conn> session, std::string user)>;
  static std::shared_ptr<PacketServer> New(std::vector<ServerUser> users, bool hintMandatory,
                                           std::shared_ptr<ReplayCache> replay,
                                           TrafficPattern pattern, SendTo send, net::Addr local,
                                           Accept accept, asio::any_io_executor executor);
  ~PacketServer();
  void Input(std::span<const uint8_t> datagram, const net::Addr& from, int64_t unixSeconds);
  // Ends every client's sessions; later datagrams are dropped.
  void Close();
  size_t Clients() const;

 private:
  PacketServer() = default;
  std::shared_ptr<PacketUnderlay> admit(std::span<const uint8_t> datagram, const net::Addr& from,
                                        int64_t unixSeconds);
  Task<void> reapLoop();

  // The keys each user's datagrams may open with, as of the key slot `keysSlot_`: an unknown
  // sender's datagram is tried against them without deriving a key.
  std::array<Key, 3> keysOf(const ServerUser& user, int64_t unixSeconds);

  std::vector<ServerUser> users_;
  std::mutex keysMu_;
  int64_t keysSlot_ = INT64_MIN;
  std::unordered_map<const ServerUser*, std::array<Key, 3>> keys_;
  bool hintMandatory_ = false;
  std::shared_ptr<ReplayCache> replay_;
  TrafficPattern pattern_;
  SendTo send_;
  net::Addr local_;
  Accept accept_;
  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, std::vector<std::shared_ptr<PacketUnderlay>>> clients_;
};

}  // namespace tessik::mieru
