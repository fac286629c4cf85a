#pragma once
// mieru sessions over TCP connections to the server ("underlays"), and what the two ends
// exchange inside a session: the client opens it (open-session request, answered by the
// open-session response), then asks for a destination in SOCKS5 request form (version 5,
// command, 0, the address) and reads the SOCKS5 reply; UDP then travels inside the session as
// frames of one byte 0x00, the datagram's length (2 bytes, big-endian), the SOCKS5 UDP
// datagram and one byte 0xFF. Closing a session sends a close-session request, which the peer
// answers with the close-session response.
//
// An underlay carries any number of sessions, told apart by their ids; one task per underlay
// reads its segments and hands each session its payload. A session that reads slowly holds up
// the others on its underlay (the hand-over queue is bounded), never memory. A client's
// underlay is closed once its last session is; a server's when the client closes it.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/channel.h"
#include "common/sync/mutex.h"
#include "transport/mieru/protocol.h"
#include "transport/socks5/socks5.h"

namespace tessik::mieru {

// The datagram limit of a UDP association, SOCKS5 header included.
inline constexpr size_t kMaxAssociationDatagram = 16384;

enum class HandshakeMode { Standard, NoWait };

class Underlay : public std::enable_shared_from_this<Underlay> {
 public:
  // A server's new session, already answered; the callee owns it.
  using Accept = std::function<void(std::unique_ptr<net::Conn> session)>;

  // A client's underlay as `username` with `key`; its reader starts on `executor`.
  // `pattern` (checked) shapes what it sends.
  static std::shared_ptr<Underlay> Client(std::unique_ptr<net::Conn> conn, const Key& key,
                                          std::string username, asio::any_io_executor executor,
                                          TrafficPattern pattern = {});
  // A server's underlay whose first metadata `first` was opened by `recv` (the client's user
  // found); the reader serves it and every later segment.
  static std::shared_ptr<Underlay> Server(std::unique_ptr<net::Conn> conn, const Cipher& recv,
                                          const Metadata& first, Accept accept,
                                          asio::any_io_executor executor,
                                          TrafficPattern pattern = {});
  ~Underlay();

  // A new session of a client's underlay; with Standard the open-session response is read
  // first ("mieru session refused: status N" for a refusal).
  Task<Result<std::unique_ptr<net::Conn>>> Open(HandshakeMode mode);
  size_t Sessions() const;
  // True once its connection failed or was closed.
  bool Broken() const { return broken_; }
  Status Close();
  net::Addr LocalAddr() const { return local_; }
  net::Addr RemoteAddr() const { return remote_; }

  struct State;

 private:
  friend class MuxSession;
  Underlay(std::unique_ptr<net::Conn> conn, bool client, const Key& key);
  Task<Status> send(Metadata meta, std::span<const uint8_t> payload);
  Task<Status> sendOf(const std::shared_ptr<State>& st, ProtocolType type,
                      std::span<const uint8_t> payload);
  Task<void> readLoop(std::optional<Metadata> first);
  Task<Result<std::vector<uint8_t>>> readBody(const Metadata& meta);
  std::shared_ptr<State> find(uint32_t id) const;
  void forget(uint32_t id);
  // Sends the close request of a session the user closed, then forgets it.
  Task<void> closeSession(std::shared_ptr<State> st);

  std::unique_ptr<net::Conn> conn_;
  bool client_;
  std::string username_;
  TrafficPattern pattern_;
  Cipher sendCipher_;
  Cipher recvCipher_;
  net::Addr local_, remote_;
  asio::any_io_executor executor_;
  Accept accept_;
  sync::Mutex writeMu_;
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<State>> sessions_;
  bool everOpened_ = false;
  std::atomic<bool> broken_{false};
};

// Opens a session on a new underlay over `underlay` as `username`: the underlay carries only
// this session and closes with it.
Task<Result<std::unique_ptr<net::Conn>>> OpenClientSession(std::unique_ptr<net::Conn> underlay,
                                                           std::string_view username,
                                                           std::string_view password,
                                                           HandshakeMode mode,
                                                           const TrafficPattern& pattern);

// The first segments a server accepted, so that one recorded and sent again is refused while
// its time stamp and key would still pass. A key slot lasts two minutes and a time stamp may be
// kMaxClockSkewMinutes off, so an entry is kept for twice that plus one minute. Only segments
// that opened under a user's key are kept, so only genuine clients fill it; past `capacity`
// the oldest entry goes first. Thread-safe.
inline constexpr int64_t kMaxClockSkewMinutes = 3;
class ReplayCache {
 public:
  explicit ReplayCache(size_t capacity = 1 << 16) : capacity_(capacity) {}
  // False when `head` (a first segment's nonce and sealed metadata) was seen within the
  // window before `unixSeconds`; otherwise remembers it.
  bool Admit(std::span<const uint8_t> head, int64_t unixSeconds);
  size_t Size() const;

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> seen_;      // head -> when it expires
  std::deque<std::pair<int64_t, std::string>> order_;  // in the order admitted
};

struct ServerUser {
  std::string name;
  std::array<uint8_t, 32> hashedPassword;
};
// The users to try for a first segment with `nonce`: those its hint names first, then (unless
// hints are mandatory) the others.
std::vector<const ServerUser*> UsersToTry(std::span<const uint8_t, kNonceSize> nonce,
                                          const std::vector<ServerUser>& users, bool hintMandatory);
// The clock as the metadata and the keys read it.
int64_t UnixSeconds();
uint32_t UnixMinutes();

// Reads a client's first segment, finds its user (the hinted one first; with `hintMandatory`
// only users whose hint matches) by the keys around `unixSeconds` and checks its time stamp;
// then serves the connection as an underlay whose sessions go to `accept` with the user's
// name. Fails with "no user matches", "mieru replayed segment" (a first segment `replay` has
// admitted before) or a read error (the connection is then closed).
Task<Status> ServeServerUnderlay(
    std::unique_ptr<net::Conn> conn, const std::vector<ServerUser>& users, bool hintMandatory,
    ReplayCache& replay, int64_t unixSeconds,
    std::function<void(std::unique_ptr<net::Conn>, std::string)> accept,
    const TrafficPattern& pattern);

struct Request {
  uint8_t command = 0;
  socks5::Addr target;
};

Task<Status> WriteRequest(net::Conn& conn, uint8_t command, const socks5::Addr& target);
// Fails with "unsupported socks version N" or the address's error.
Task<Result<Request>> ReadRequest(net::Conn& conn);
// The reply the server writes first: 05 00 00 01 00 00 00 00 00 00.
std::span<const uint8_t> SuccessReply();
// Reads the reply; a non-zero code fails with socks5::SocksError(code).
Task<Status> ReadReply(net::Conn& conn);

// A UDP association inside a session: each datagram read gives its payload and the address of
// its SOCKS5 header; each write sends the payload with the given address in the header.
// A frame that breaks the framing or is longer than kMaxAssociationDatagram fails the read
// with "packet invalid", and every read after it too.
class AssociationPacketConn final : public net::PacketConn {
 public:
  explicit AssociationPacketConn(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {}
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override;
  Status Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return conn_.get(); }

 private:
  std::unique_ptr<net::Conn> conn_;
  sync::Mutex writeMu_;
  std::array<uint8_t, kMaxAssociationDatagram> frame_{};
  bool broken_ = false;
};

}  // namespace tessik::mieru
