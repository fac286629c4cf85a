#pragma once
// A mieru session over one TCP connection to the server, and what the two ends exchange inside
// it: the client opens the session (open-session request, answered by the open-session
// response), then asks for a destination in SOCKS5 request form (version 5, command, 0, the
// address) and reads the SOCKS5 reply; UDP then travels inside the session as frames of one
// byte 0x00, the datagram's length (2 bytes, big-endian), the SOCKS5 UDP datagram and one byte
// 0xFF. Either end closing the session sends a close-session request; the peer answers it and
// reads the end of the stream.
//
// Each connection carries one session: the multiplexing levels are taken and kept, but no
// level puts two sessions on one connection yet.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/mutex.h"
#include "transport/mieru/protocol.h"
#include "transport/socks5/socks5.h"

namespace tessik::mieru {

// The datagram limit of a UDP association, SOCKS5 header included.
inline constexpr size_t kMaxAssociationDatagram = 16384;

class Session final : public net::Conn {
 public:
  Session(std::unique_ptr<net::Conn> underlay, bool client, const Key& key, uint32_t id);

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  Status Close() override { return underlay_->Close(); }
  net::Addr LocalAddr() const override { return underlay_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return underlay_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return underlay_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return underlay_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return underlay_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return underlay_.get(); }

  uint32_t Id() const { return id_; }
  // Sends a close-session request; the session reads the peer's answer as its end.
  net::Awaitable<Status> CloseSession();

  // The client's first segment: starts the write direction at `nonce` (hint included) and
  // sends the open-session request.
  net::Awaitable<Status> SendOpen(std::span<const uint8_t, kNonceSize> nonce);
  // The server's answer to the open request, in the server's first segment.
  net::Awaitable<Status> SendOpenResponse();
  // Reads the next segment; payload bytes of data segments are queued for Read.
  net::Awaitable<Result<Metadata>> ReadSegment();
  // The rest of a segment whose metadata was opened: its payload (queued for Read when the
  // segment carries data) and its padding.
  net::Awaitable<Status> ReadBody(const Metadata& meta);
  // Takes over the read direction from the cipher that opened the client's first metadata.
  void AdoptReadCipher(const Cipher& cipher) { recvCipher_ = cipher; }
  // Queues bytes as if read.
  void Queue(std::span<const uint8_t> bytes);

 private:
  net::Awaitable<Status> sendSegment(Metadata meta, std::span<const uint8_t> payload);
  Metadata newMeta(ProtocolType type) const;

  std::unique_ptr<net::Conn> underlay_;
  bool client_;
  Cipher sendCipher_;
  Cipher recvCipher_;
  uint32_t id_;
  uint32_t sendSeq_ = 0;
  uint32_t recvSeq_ = 0;
  std::vector<uint8_t> pending_;
  size_t pendingOff_ = 0;
  bool ended_ = false;
  sync::Mutex writeMu_;
};

enum class HandshakeMode { Standard, NoWait };

// Opens a session on `underlay` as `username`; with Standard the open-session response is read
// before this returns ("mieru session refused: status N" for a refusal).
net::Awaitable<Result<std::unique_ptr<Session>>> OpenClientSession(
    std::unique_ptr<net::Conn> underlay, std::string_view username, std::string_view password,
    HandshakeMode mode);

struct ServerUser {
  std::string name;
  std::array<uint8_t, 32> hashedPassword;
};

struct AcceptedSession {
  std::unique_ptr<Session> session;
  std::string user;
};

// Reads a client's first segment, finds its user (the hinted one first; with `hintMandatory`
// only users whose hint matches) by the keys around `unixSeconds`, checks its time stamp and
// answers the open request. Fails with "no user matches" or a read error.
net::Awaitable<Result<AcceptedSession>> AcceptServerSession(std::unique_ptr<net::Conn> underlay,
                                                            const std::vector<ServerUser>& users,
                                                            bool hintMandatory,
                                                            int64_t unixSeconds);

struct Request {
  uint8_t command = 0;
  socks5::Addr target;
};

net::Awaitable<Status> WriteRequest(net::Conn& conn, uint8_t command, const socks5::Addr& target);
// Fails with "unsupported socks version N" or the address's error.
net::Awaitable<Result<Request>> ReadRequest(net::Conn& conn);
// The reply the server writes first: 05 00 00 01 00 00 00 00 00 00.
std::span<const uint8_t> SuccessReply();
// Reads the reply; a non-zero code fails with socks5::SocksError(code).
net::Awaitable<Status> ReadReply(net::Conn& conn);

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
