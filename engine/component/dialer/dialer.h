#pragma once
// The engine's outbound dialer: host and port in, connected socket out. It resolves the host
// through the engine's DNS front, keeps the wanted IP family, races the addresses (all at
// once, one after the other, or the two families against each other), pins the socket to an
// interface, and applies keep-alive, routing mark, multipath TCP and TCP fast open.
//
// Threads: DialContext and ListenPacket may be called from any worker; the connection they
// return belongs to the caller's worker. The process-wide settings are atomics read once per
// attempt.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/net/platform_dialer.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "context/context.h"

namespace tessik::dialer {

using ConnPtr = std::unique_ptr<net::Conn>;
using PacketConnPtr = std::unique_ptr<net::PacketConn>;

// What opens each single connection once the dialer has chosen an address.
using NetDialer = net::StreamDialer;

// A plain function of the NetDialer shape, serving as a NetDialer.
class NetDialerFunc final : public NetDialer {
 public:
  using Func = std::function<Task<Result<ConnPtr>>(context::ContextPtr ctx, std::string network,
                                                   std::string address)>;
  explicit NetDialerFunc(Func fn) : fn_(std::move(fn)) {}
  Task<Result<ConnPtr>> DialContext(context::ContextPtr ctx, std::string_view network,
                                    std::string_view address) override {
    return fn_(std::move(ctx), std::string(network), std::string(address));
  }

 private:
  Func fn_;
};

// Names the interface to use towards an address (the TUN inbound's detection); empty when it
// knows none. Must be thread-safe.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const net::IpAddr& address) = 0;
};

// The dialer's options; the zero record means "the process-wide choices".
struct option {
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  int routingMark = 0;
  int network = 0;  // 0 any family, 4 IPv4 only, 6 IPv6 only
  int prefer = 0;   // 0 none, 4 prefer IPv4, 6 prefer IPv6
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;
  std::shared_ptr<NetDialer> netDialer;
};

using Option = std::function<void(option&)>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool on);
Option WithAddrReuse(bool on);
Option WithRoutingMark(int mark);
Option WithResolver(resolver::ResolverPtr resolver);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithOnlySingleStack(bool isIPv4);
Option WithTFO(bool on);
Option WithMPTCP(bool on);
Option WithNetDialer(std::shared_ptr<NetDialer> netDialer);
Option WithOption(option record);
Option WithOptions(std::vector<Option> options);

// Process-wide settings (configuration applier, TUN inbound).
void SetGlobalInterfaceName(std::string name);
std::string GlobalInterfaceName();
// The configured routing mark ("routing-mark" of the general settings).
void SetGlobalRoutingMark(int32_t mark);
int32_t ConfiguredRoutingMark();
// The mark a running TUN's strict route lets out (0: none). It stands while no mark is
// configured, so that applying general settings without one does not take it away.
void SetTunRoutingMark(int32_t mark);
// The mark the core's own sockets carry: the configured one, else the TUN's.
int32_t GlobalRoutingMark();
void SetGlobalInterfaceFinder(std::shared_ptr<InterfaceFinder> finder);
std::shared_ptr<InterfaceFinder> GlobalInterfaceFinder();
// Prepares a ping socket to `destination` as an outbound socket: bound to the process-wide
// interface, else to the one the finder names for the destination, and marked with the
// process-wide routing mark when one is set.
Status ICMPControl(int fd, const net::IpAddr& destination);
// Installs `finder` only while `old` is installed (none: nullptr); true when it did. A TUN
// takes and gives back the finder this way, so that it never removes another's.
bool CompareAndSwapGlobalInterfaceFinder(const std::shared_ptr<InterfaceFinder>& old,
                                         std::shared_ptr<InterfaceFinder> finder);
void SetConcurrentDial(bool on);
bool ConcurrentDial();
// Fast open is unavailable when the system refuses TCP_FASTOPEN_CONNECT; "tfo" is then
// ignored. Decided once.
bool tfoUnavailable();

// Errors of this package.
const Error& ErrNoIPAddress();          // "no ip address"
const Error& ErrInvalidNetworkStack();  // "invalided network stack"

// `network` "tcp", "udp", "tcp4", "tcp6", "udp4", "udp6"; `address` host and port ("[v6]:port").
Task<Result<ConnPtr>> DialContext(context::ContextPtr ctx, std::string_view network,
                                  std::string_view address, std::vector<Option> options = {});
// The same with the options already applied (an adapter applies its own once); `opt` must
// stay alive until the dial returns.
Task<Result<ConnPtr>> DialContextWith(context::ContextPtr ctx, std::string_view network,
                                      std::string_view address, const option& opt);
// A dial to an address already known as a value (a connection's destination IP, a server
// given as an IP): the text round trip and the look-up are skipped, with the look-up's answer
// for an address kept (the family asked for; no IPv6 address while IPv6 is disabled). `opt`
// must stay alive until the dial returns.
Task<Result<ConnPtr>> DialIP(context::ContextPtr ctx, std::string_view network, net::IpAddr ip,
                             uint16_t port, const option& opt);
// A UDP socket on the local `address` (empty: any address, a free port) for the peer
// `rAddrPort` (which only steers the interface choice; may be no address).
Task<Result<PacketConnPtr>> ListenPacket(context::ContextPtr ctx, std::string_view network,
                                         std::string_view address, net::SocksAddress rAddrPort,
                                         std::vector<Option> options = {});

// A dialer with stored options, serving as the engine's Dialer. Immutable after creation;
// share freely.
class Dialer : public constant::Dialer {
 public:
  option Opt;

  Task<Result<ConnPtr>> DialContext(context::ContextPtr ctx, std::string network,
                                    std::string address) override;
  Task<Result<PacketConnPtr>> ListenPacket(context::ContextPtr ctx, std::string network,
                                           std::string address,
                                           net::SocksAddress rAddrPort) override;
};

Dialer NewDialer(std::vector<Option> options = {});

// Sets the routing mark on every socket of `dialer` (SO_MARK). Where the system refuses it
// the dial goes on and a warning is logged once per process.
void bindMarkToDialer(int32_t mark, net::PlatformDialer& dialer, std::string_view network,
                      const net::IpAddr& destination);
void bindMarkToListenConfig(int32_t mark, net::ListenConfig& config, std::string_view network,
                            std::string_view address);

namespace detail {
// Where the dual-stack race gets its ticks: by default every 300 ms from the start of the race.
// A replacement receives the race's tick function and calls it for each tick, until it returns
// false (the race is over); tests use it to tick by hand. Empty restores the timer.
using TickSource = std::function<void(std::function<bool()> tick)>;
void SetTickSource(TickSource source);
// Lets the refused-routing-mark warning come once more, as in a fresh process (tests).
void ResetRoutingMarkWarning();
}  // namespace detail

}  // namespace tessik::dialer
