#pragma once
// The one handler through which the protocol servers hand what they decoded to the tunnel: a
// stream or a packet connection with its source and destination becomes the engine's metadata
// with the server's additions. Streams addressed to a marker name are served here instead:
// stream multiplexing ("sp.mux.arpa"), the VMess multiplexing ("v1.mux.cool") and UDP over the
// stream ("sp.udp-over-tcp.arpa", "sp.v2.udp-over-tcp.arpa"); a packet connection addressed to
// "sp.packet-addr.v2fly.arpa" carries its own address in every packet.
//
// A handler is made once per server and only read afterwards, by the tasks of every connection
// of that server on any worker. Thread-safe.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "adapter/inbound/addition.h"
#include "common/buf/io_buffer.h"
#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "listener/sing/mux_option.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::sing {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

inline constexpr std::string_view kMuxMarker = "sp.mux.arpa";
inline constexpr std::string_view kVmessMuxMarker = "v1.mux.cool";
inline constexpr std::string_view kUoTLegacyMarker = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUoTMarker = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kPacketAddrMarker = "sp.packet-addr.v2fly.arpa";

struct ListenerConfig {
  TunnelPtr Tunnel;
  constant::Type Type = constant::Type::SHADOWSOCKS;
  tessik::inbound::Additions Additions;
  sing::MuxOption MuxOption;
};

// What a server knows of the connection a stream or packet connection came in on: the
// additions for it (after the handler's own), the user it authenticated (empty: none) and the
// inbound address of its packets (unset: the packet connection's local address).
struct ConnContext {
  tessik::inbound::Additions additions;
  std::string user;
  net::Addr inAddr;
};

// The protocol's view of one stream or packet connection.
struct Metadata {
  std::string protocol;
  net::SocksAddress source;
  net::SocksAddress destination;
};

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  static Result<std::shared_ptr<const ListenerHandler>> NewListenerHandler(ListenerConfig config);

  // Serves a stream until the tunnel is done with it; the stream is the handler's from the call
  // on. Errors come only from serving a marker.
  Task<Status> NewConnection(ConnContext ctx, std::unique_ptr<net::Conn> conn,
                             Metadata metadata) const;
  // Serves a packet connection until a read fails; it is closed then. Returns the read error
  // unless it is a normal end (ShouldIgnorePacketError).
  Task<Status> NewPacketConnection(ConnContext ctx, std::unique_ptr<net::PacketConn> conn,
                                   Metadata metadata) const;
  // One packet of a flow that a stack hands over packet by packet (the TUN stack's): the flow's
  // reply writer comes from `writer` (its local address, when it has one, is the inbound
  // address); the packet's source is the real client address, with no identity of its own.
  void NewPacket(ConnContext ctx, buf::IOBuffer buffer,
                 const std::function<std::shared_ptr<net::PacketConn>()>& writer,
                 Metadata metadata) const;
  // Logs "<type> listener get error: <error>".
  void NewError(const Error& err) const;
  // A stream whose target the server decoded itself; closed when serving a marker fails.
  // Not a coroutine: the task it returns is the tunnel's own, so an idle stream keeps no frame
  // of this call (nor a copy of the address) for its life.
  Task<void> HandleSocket(const socks5::Addr& target, std::unique_ptr<net::Conn> conn,
                          tessik::inbound::Additions additions) const;
  // Serves a stream addressed to a marker name, or fails with "not special fqdn" (the stream
  // is closed then too).
  Task<Status> ParseSpecialFqdn(ConnContext ctx, std::unique_ptr<net::Conn> conn,
                                Metadata metadata) const;

  const ListenerConfig& Config() const { return config_; }

 private:
  explicit ListenerHandler(ListenerConfig config) : config_(std::move(config)) {}
  Task<Status> ServeMux(ConnContext ctx, std::unique_ptr<net::Conn> conn, Metadata metadata) const;
  // HandleSocket's marker branch.
  Task<void> HandleSpecialSocket(std::unique_ptr<net::Conn> conn, constant::MetadataPtr m,
                                 tessik::inbound::Additions additions) const;
  void ApplyContext(constant::Metadata& metadata, const ConnContext& ctx) const;
  // The metadata of one packet from `source` to `destination` that came in on `inAddr`.
  constant::MetadataPtr PacketMetadata(const ConnContext& ctx, const net::SocksAddress& source,
                                       const net::Addr& destination, const net::Addr& inAddr) const;

  ListenerConfig config_;
};
using ListenerHandlerPtr = std::shared_ptr<const ListenerHandler>;

// The core's own TCP connections opened through the tunnel (the rules, or `proxy` when not
// empty), for a handshake that needs a stream of its own. Thread-safe.
class Dialer {
 public:
  Dialer(TunnelPtr tunnel, std::string proxy) : t_(std::move(tunnel)), proxy_(std::move(proxy)) {}
  // "tcp", "tcp4" and "tcp6" only ("unsupported network <network>" otherwise); `destination`
  // is "host:port".
  Result<std::unique_ptr<net::Conn>> DialContext(std::string_view network,
                                                 std::string_view destination) const;
  // Always "unsupported ListenPacket".
  Status ListenPacket(std::string_view destination) const;

 private:
  TunnelPtr t_;
  std::string proxy_;
};

// A stream's destination in the SOCKS5 address form, or null when it does not read. Read in a
// frame of its own and kept on the heap: an address takes some 260 bytes, which a server's
// frame would otherwise hold for the stream's life once it is handed to HandleSocket.
Task<std::unique_ptr<socks5::Addr>> ReadTarget(net::Conn& conn);

// True when the destination is one of the four stream markers (exact and case-sensitive).
bool IsSpecialFqdn(std::string_view host);
// The protocol's view of a metadata: the destination is the host, else the IP's text, else
// "<nil>".
Metadata ConvertMetadata(const constant::Metadata& metadata);
// A time-out, a closed connection, a cancellation or an expired deadline: a normal end.
bool ShouldIgnorePacketError(const Error& err);

}  // namespace tessik::listener::sing
