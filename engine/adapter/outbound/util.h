#pragma once
// Helpers several adapters share: bandwidth texts, a destination in SOCKS5 address form and
// the UDP address of a proxy server.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "constant/dns.h"
#include "constant/metadata.h"
#include "context/context.h"

namespace tessik::tls {
class TlsContext;
struct TlsSettings;
}  // namespace tessik::tls

namespace tessik::outbound {

// Bytes per second of a bandwidth text: a bare integer is megabits per second; otherwise
// digits, optional blanks, an optional K, M, G or T (powers of ten), then "Bps" (bytes) or
// "bps" (bits, divided by 8). Anything else, or a value that does not fit, gives 0.
uint64_t StringToBps(std::string_view text);

// The metadata's destination as a SOCKS5 address (RFC 1928), port big-endian: a host name as
// type 3, else IPv4 as type 1, else IPv6 (IPv4-mapped included) as type 4; neither host nor IP
// gives type 3 with an empty name.
std::vector<uint8_t> serializesSocksAddr(const constant::Metadata& metadata);

// The UDP address of a server "host:port": the host resolved with the engine's resolver for
// proxy servers by the IP-version preference (IPv4 first unless IPv6 is asked for or
// preferred), then the IP4P conversion. Split, resolver and port errors are returned unchanged.
// `network` is not used.
Task<Result<net::Addr>> resolveUDPAddr(context::ContextPtr ctx, std::string network,
                                       std::string address, constant::DNSPrefer prefer);

// Runs one handshake step on `conn` with `conn` tied to `ctx`: when `ctx` ends first, `conn`
// is closed and the step fails with the context's error, naming the step ("<name> timed out").
// A protocol adapter's handshakes have no time-outs of their own; the caller's context bounds
// them.
Task<Status> RunHandshake(context::ContextPtr ctx, net::Conn& conn, std::string name,
                          Task<Status> step);

// True when both are the same IP endpoint, an IPv4-mapped address read as its IPv4 address.
bool SameUdpEndpoint(const net::Addr& a, const net::Addr& b);

// Drops every datagram whose source is not `only`: a proxy's UDP replies carry no proof of
// origin the socket could check (SOCKS5 none at all, Shadowsocks stream ciphers none), so
// anyone who learns the port could otherwise answer in the server's name.
std::unique_ptr<net::PacketConn> NewSourceFilteredPacketConn(std::unique_ptr<net::PacketConn> pc,
                                                             net::Addr only);

// The TLS client of a proxy's control connection: server name, certificate check, pinned
// fingerprint and client certificate completed by the engine's TLS settings; `alpn` empty offers
// none. Fails with the settings' error (a bad fingerprint, an unreadable certificate or key).
struct ProxyTlsOption {
  std::string ServerName{};
  bool SkipCertVerify = false;
  std::string Fingerprint{};
  std::string Certificate{};
  std::string PrivateKey{};
  std::vector<std::string> NextProtos{};
  uint16_t MinVersion = 0;  // 0: the library's floor
};
Result<std::shared_ptr<const tls::TlsContext>> NewProxyTlsContext(const ProxyTlsOption& option);
// The completed settings alone, for layers that make their own TLS client.
Result<std::shared_ptr<tls::TlsSettings>> NewProxyTlsSettings(const ProxyTlsOption& option);

// TLS over `c` with the handshake run under `ctx`; on failure `c` has been closed and the error
// reads "<address> connect error: <cause>".
Task<Result<std::unique_ptr<net::Conn>>> TlsClientContext(
    context::ContextPtr ctx, std::unique_ptr<net::Conn> c,
    const std::shared_ptr<const tls::TlsContext>& tlsContext, const std::string& address);

}  // namespace tessik::outbound
