#pragma once
// The Trojan wire format: the key made from a password, the request header that opens every
// Trojan stream, and the UDP record that carries datagrams inside one stream, with
// `PacketConn`, the packet connection that reads and writes those records. The stream given is
// already wrapped in the adapter's TLS or WebSocket layers (or unwrapped by the listener).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/sync/mutex.h"
#include "transport/socks5/socks5.h"

namespace tessik::trojan {

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 3;
inline constexpr uint8_t CommandMux = 0x7f;

// Payload bytes a writer puts in one record at most, and what ReadPacket accepts.
inline constexpr size_t MaxPacketPayload = 8192;
// What WaitReadFrom accepts: its pooled buffer.
inline constexpr size_t MaxWaitPayload = 16384;

// The lower-case hex of SHA-224 of the password's bytes as they are.
using HexKey = std::array<uint8_t, 56>;
HexKey Key(std::string_view password);

// Key, CR LF, command, address, CR LF: in one write.
net::Awaitable<Status> WriteHeader(net::Conn& conn, const HexKey& key, uint8_t command,
                                   const socks5::Addr& addr);

// The payload as records of at most 8192 bytes, each in one write. Gives the payload bytes of
// the records written, with the error of the first failed write.
struct WriteCount {
  size_t n = 0;
  Status status;
};
net::Awaitable<WriteCount> WritePacket(net::Conn& conn, const socks5::Addr& addr,
                                       std::span<const uint8_t> payload);

struct PacketRead {
  net::Addr from;   // a UDP address
  size_t n = 0;     // payload bytes at the start of the buffer
  size_t rest = 0;  // payload bytes of the record still unread
};
// The next record into `buffer` (at least 259 bytes). Failures: "read addr error", "parse addr
// error", "read length error", "packet invalid" (above 8192), "read crlf error", "read packet
// error"; the cause is dropped.
net::Awaitable<Result<PacketRead>> ReadPacket(net::Conn& conn, std::span<uint8_t> buffer);

// Datagrams over one Trojan stream that carried a header with command 3. It owns the stream:
// closing it closes the stream. Reads are serialised by a lock of their own; each record
// leaves in one write, so writers need none beyond the stream's one-writer rule.
class PacketConn final : public net::EnhancePacketConn {
 public:
  explicit PacketConn(std::unique_ptr<net::Conn> conn);
  ~PacketConn() override;

  // A record longer than `buffer` comes in parts over the following calls, each with the
  // record's source address.
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override;
  // One record of up to 16384 payload bytes in a pooled buffer; an empty one has no storage.
  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override;
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr& to) override;
  Status Close() override;
  net::Addr LocalAddr() const override;
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;
  net::Layer* Upstream() const override { return conn_.get(); }
  // The Trojan stream itself.
  net::Conn& Stream() const { return *conn_; }

 private:
  std::unique_ptr<net::Conn> conn_;
  sync::Mutex readMu_;  // serialises ReadFrom and WaitReadFrom, which own remain_ and rAddr_
  size_t remain_ = 0;
  net::Addr rAddr_;
};

}  // namespace tessik::trojan
