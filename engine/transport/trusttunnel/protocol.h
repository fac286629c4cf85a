#pragma once
// What both ends of the trust tunnel share. A tunnel is one HTTP CONNECT request (HTTP/2 over
// TLS or HTTP/3): the request body carries the client's bytes, the response body the server's.
// The authority names the destination of a TCP stream or a pseudo-host ("_udp2": UDP records,
// "_check": a health check, "_icmp": an ICMP relay); only 200 opens a tunnel.
//
// A "_udp2" tunnel carries datagrams as records, big-endian, each led by the count of bytes
// after its length field. A client record: length (4), source address (16 zero bytes) and port
// (0), destination address (16) and port (2), N (1) and the first N bytes of the engine's
// name, then the payload. A server record: length (4), source address (16) and port (2),
// 16 zero bytes and a zero port, then the payload. An IPv4 address travels as 12 zero bytes
// and its four; IPv6 as its 16 bytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/httpclient/message.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::trusttunnel {

inline constexpr std::string_view kUdpHost = "_udp2";
inline constexpr std::string_view kHealthCheckHost = "_check";
inline constexpr std::string_view kIcmpHost = "_icmp";

// Both ends of an HTTP/3 tunnel keep an idle QUIC connection this long.
inline constexpr auto kQuicIdleTimeout = std::chrono::seconds(74);

// The "User-Agent" of a TCP stream tunnel: "windows velmora/1.10.0".
const std::string& TcpUserAgent();
inline constexpr std::string_view kUdpUserAgent = "windows _udp2";
inline constexpr std::string_view kHealthCheckUserAgent = "windows";

struct BasicAuth {
  std::string user;
  std::string password;
  friend bool operator==(const BasicAuth&, const BasicAuth&) = default;
};

// "Basic " and the standard Base64 ("=" kept) of "user:password".
std::string BasicAuthValue(std::string_view user, std::string_view password);
// A "Proxy-Authorization" value: "Basic " in any letter case, then Base64 of a text with a
// colon; the user is what precedes the first colon, the password all after it.
std::optional<BasicAuth> ParseBasicAuth(std::string_view value);

// `ip` in the records' 16-byte form; an IPv4-mapped IPv6 address stays mapped.
std::array<uint8_t, 16> Put16BytesIp(const net::IpAddr& ip);
// 12 zero bytes and anything but 0.0.0.1 read as IPv4 (16 zero bytes as 0.0.0.0), all else as
// IPv6, so ::1 stays IPv6.
net::IpAddr Parse16BytesIp(std::span<const uint8_t, 16> bytes);

inline constexpr size_t kServerHeaderSize = 40;
// The client record's header with the engine's name: 41 + N.
size_t ClientHeaderSize();

// One record as the client writes it (to `to`) or the server writes it (from `from`), header
// and payload in one buffer; fails with "only support IP" for an address without an IP.
Result<std::vector<uint8_t>> ClientRecord(std::span<const uint8_t> payload, const net::Addr& to);
Result<std::vector<uint8_t>> ServerRecord(std::span<const uint8_t> payload, const net::Addr& from);

// Reads one of the peer's records from `body`: the payload into `out` (its size is how much
// fits; a longer payload fails with ErrShortBuffer() and stays unread) and the payload's size
// and address (the server record's source; the client record's destination). A length field
// below the record's fixed part fails with "invalid udp length: <length field>"; either leaves
// the stream out of step, to be closed.
struct Record {
  size_t n = 0;
  net::Addr addr;
};
// An HTTP body as the reading side of a connection, for the record readers; writes fail and
// it has no addresses or deadlines of its own.
class BodyReadConn final : public net::Conn {
 public:
  explicit BodyReadConn(httpclient::Body& body) : body_(body) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t>) override;
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  httpclient::Body& body_;
};

Task<Result<Record>> ReadServerRecord(net::Conn& body, std::span<uint8_t> out);
Task<Result<Record>> ReadClientRecord(net::Conn& body, std::span<uint8_t> out);

}  // namespace tessik::trusttunnel
