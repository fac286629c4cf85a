#pragma once
// An IP tunnel to a MASQUE server: CONNECT-IP (RFC 9484) with HTTP datagrams and capsules
// (RFC 9297), over HTTP/3 on a QUIC connection the caller dialled (datagrams travel as QUIC
// datagrams) or over HTTP/2 on a TLS stream (each IP packet a DATAGRAM capsule of the request
// and response bodies). It also makes the TLS client settings of both: a client certificate made
// from the user's EC key for each handshake, and the server trusted by its public key alone.
//
// Threads: a tunnel's ReadPacket runs in one task and WritePacket in another, Close from any;
// the HTTP/3 tunnel moves each call to its connection's worker (`Executor`), where its callers
// are cheapest.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/httpclient/transport.h"
#include "common/runtime.h"
#include "component/tls/settings.h"
#include "context/context.h"

namespace tessik::quic {
class Connection;
namespace h3dg {
class Session;
}
}  // namespace tessik::quic
namespace tessik::httpclient {
class Http2ClientConn;
}

namespace tessik::masque {

// SETTINGS entry the service expects of its clients (its meaning is the service's).
inline constexpr uint64_t kSettingService = 630;
inline constexpr std::string_view kConnectIpProtocol = "cf-connect-ip";
// A capsule longer than this ends the tunnel: nothing the tunnel carries is larger, and an
// unchecked length of up to 2^62 would be allocated.
inline constexpr uint64_t kMaxCapsuleLength = 65535;

namespace capsule {
inline constexpr uint64_t Datagram = 0x00;
inline constexpr uint64_t AddressAssign = 0x01;
inline constexpr uint64_t AddressRequest = 0x02;
inline constexpr uint64_t RouteAdvertisement = 0x03;
}  // namespace capsule

// "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare
// Access service": the server refused the client certificate (alert 49, access_denied).
const Error& ErrLoginFailed();
// True for the peer's CRYPTO_ERROR with alert 49 (access_denied): the server refused the
// client certificate. A refusal may end the QUIC handshake itself, before any tunnel request.
bool LoginRefused(const Error& err);

class IpConn {
 public:
  virtual ~IpConn() = default;
  // Ends the tunnel; a waiting ReadPacket or WritePacket then fails with the closed-connection
  // error ("use of closed network connection"). Idempotent.
  virtual Status Close() = 0;
  // One IP packet into `buffer`; its length. Datagrams that are no IP packet are dropped.
  virtual Task<Result<size_t>> ReadPacket(std::span<uint8_t> buffer) = 0;
  // A packet already received, as ReadPacket gives it, without waiting; none when ReadPacket
  // would wait (or fail). Only from the task that calls ReadPacket, on Executor(): a reader
  // takes a burst with it and then tells its stack the burst ended.
  virtual std::optional<size_t> TryReadPacket(std::span<uint8_t> buffer) = 0;
  // Sends one IP packet (its TTL or hop limit one lower). A packet that cannot be proxied is
  // dropped with success; the result may hold an ICMP packet for the packet's sender.
  virtual Task<Result<std::vector<uint8_t>>> WritePacket(std::span<const uint8_t> packet) = 0;
  // The worker where the tunnel's calls run without a hop.
  virtual asio::any_io_executor Executor() const = 0;
};

// A capsule: Type, Length (QUIC variable-length integers), Value.
void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value);
// The ROUTE_ADVERTISEMENT value of both whole address ranges, IPv4 first, protocol 0.
std::vector<uint8_t> AllRoutesAdvertisement();

// Reads capsules from a byte stream (a response body, the DATA frames of an HTTP/3 stream).
class CapsuleReader {
 public:
  using ReadFn = std::function<Task<Result<size_t>>(std::span<uint8_t>)>;
  explicit CapsuleReader(ReadFn read) : read_(std::move(read)) {}
  struct Capsule {
    uint64_t type = 0;
    std::vector<uint8_t> value;
  };
  // The next capsule; the stream's error unchanged (ErrEOF() at its end), "connect-ip: capsule
  // too large: %d" past kMaxCapsuleLength, "unexpected EOF" inside a capsule.
  Task<Result<Capsule>> Next();
  // The next capsule when it is whole in what was read already; none otherwise (Next then
  // reads on, or reports the error).
  std::optional<Capsule> TryNext();

 private:
  Task<Result<bool>> Fill(size_t n);
  ReadFn read_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// Checks a received datagram as an IP packet: "connect-ip: empty packet", "connect-ip:
// malformed datagram: too short", "connect-ip: unknown IP versions: %d".
Status CheckReceivedPacket(std::span<const uint8_t> packet);
// Lowers the TTL (with the IPv4 header checksum rewritten) or hop limit of a packet to send,
// in place: "connect-ip: IPv4 packet too short", "connect-ip: datagram TTL too small: %d",
// "connect-ip: IPv6 packet too short", "connect-ip: datagram Hop Limit too small: %d",
// "connect-ip: unknown IP versions: %d". An empty packet passes unchanged.
Status ComposeDatagram(std::span<uint8_t> packet);

// A self-signed certificate of `key` (serial 0, empty subject and issuer, valid from now for
// 24 hours), DER.
Result<std::vector<uint8_t>> GenerateCert(EVP_PKEY* key);

// TLS client settings: a client certificate made from `privateKey` at each handshake (so a
// long-lived adapter never presents an expired one), `serverName`, ALPN "h3", no chain check,
// and the server accepted only when every certificate it presents carries `serverPublicKey`
// ("remote endpoint has a different public key than what we trust"); with `skipVerify`
// nothing of the server is checked. "failed to generate cert: %v". Both keys are up-referenced.
Result<std::shared_ptr<tls::TlsSettings>> PrepareTlsConfig(EVP_PKEY* privateKey,
                                                           EVP_PKEY* serverPublicKey,
                                                           std::string serverName, bool skipVerify);

struct H3Tunnel {
  std::shared_ptr<quic::h3dg::Session> transport;
  std::unique_ptr<IpConn> conn;
};

// CONNECT-IP over HTTP/3 on `conn` (which stays the caller's) to the URI template `uri`. On
// success the caller closes both parts when the tunnel ends; on failure the session is closed.
Task<Result<H3Tunnel>> ConnectTunnel(context::ContextPtr ctx,
                                     std::shared_ptr<quic::Connection> conn, std::string uri);

struct H2Tunnel {
  std::shared_ptr<httpclient::Http2ClientConn> client;
  std::unique_ptr<IpConn> conn;
};

// CONNECT-IP over HTTP/2: `dialTls` (called with "tcp" and ":0") gives a TLS stream with "h2"
// agreed, on which one client connection sends the CONNECT request.
Task<Result<H2Tunnel>> ConnectTunnelH2(context::ContextPtr ctx, httpclient::DialFunc dialTls,
                                       std::string uri);

}  // namespace tessik::masque
