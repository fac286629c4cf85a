#pragma once
// What the TUN's stack hands its connections, datagrams and pings to: DNS aimed at a hijack
// target is answered here through the engine's DNS service, pings are answered by the TUN or
// forwarded, everything else goes through the protocol servers' common handler to the
// tunnel. Made once per TUN listener and only read afterwards. Thread-safe.

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/net/addr.h"
#include "common/net/prefix.h"
#include "listener/sing/handler.h"

namespace tessik::listener::sing_tun {

struct AddrPort {
  net::IpAddr addr;
  uint16_t port = 0;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// At most this many hijacked datagram queries are answered at once; more are dropped.
inline constexpr int kMaxDnsInFlight = 256;

class ListenerHandler {
 public:
  ListenerHandler(sing::ListenerHandlerPtr common, std::vector<AddrPort> dnsAddrPorts,
                  std::vector<net::Prefix> inet4, std::vector<net::Prefix> inet6,
                  bool disableICMPForwarding)
      : common_(std::move(common)),
        dnsAddrPorts_(std::move(dnsAddrPorts)),
        inet4_(std::move(inet4)),
        inet6_(std::move(inet6)),
        disableICMPForwarding_(disableICMPForwarding) {}

  // A target matches its own address and port; an unspecified one (either family) any
  // destination with port 53, whatever its own port.
  bool ShouldHijackDns(const net::IpAddr& addr, uint16_t port) const;
  // True when pings to `addr` are answered by the TUN itself.
  bool skipPingForwardingByAddr(const net::IpAddr& addr) const;
  bool AnswerPingLocally(const net::IpAddr& addr) const {
    return disableICMPForwarding_ || skipPingForwardingByAddr(addr);
  }

  // A stream from `source` to `destination`: a hijacked one is answered as DNS over TCP
  // (10 s without a query ends it), any other goes to the tunnel.
  Task<void> NewConnection(std::unique_ptr<net::Conn> conn, net::SocksAddress source,
                           net::SocksAddress destination) const;
  // A UDP flow handed over whole.
  Task<void> NewPacketConnection(std::unique_ptr<net::PacketConn> conn, net::SocksAddress source,
                                 net::SocksAddress destination) const;
  // Answers one hijacked query in a task of its own and calls `reply` with the answer (never,
  // for a query that does not parse, or when too many are in flight). False when dropped.
  using DnsReply = std::function<void(std::span<const uint8_t> answer)>;
  bool RelayDnsPacket(std::vector<uint8_t> query, DnsReply reply) const;
  int DnsInFlight() const { return dnsInFlight_->load(); }

  const sing::ListenerHandler& Common() const { return *common_; }

 private:
  sing::ListenerHandlerPtr common_;
  std::vector<AddrPort> dnsAddrPorts_;
  std::vector<net::Prefix> inet4_;
  std::vector<net::Prefix> inet6_;
  bool disableICMPForwarding_ = false;
  std::shared_ptr<std::atomic<int>> dnsInFlight_ = std::make_shared<std::atomic<int>>(0);
};
using ListenerHandlerPtr = std::shared_ptr<const ListenerHandler>;

}  // namespace tessik::listener::sing_tun
