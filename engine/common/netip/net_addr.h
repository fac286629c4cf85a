#pragma once
// A network endpoint as a socket or a protocol library reports it: a network name ("tcp",
// "udp", ...) and a text form, plus optional capabilities that code which only holds the
// abstract value may ask for. Immutable once made; shared freely between threads.

#include <memory>
#include <optional>
#include <string>

#include "common/netip/netip.h"

namespace tessik::netip {

class NetAddr {
 public:
  virtual ~NetAddr() = default;
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;

  // Capabilities; the defaults say "not offered".
  // The address this one wraps (e.g. the real peer behind a relayed endpoint), or null.
  virtual std::shared_ptr<const NetAddr> RawAddr() const { return nullptr; }
  // The address as IP and port. A domain-name endpoint offers it with an unset IP.
  virtual std::optional<AddrPort> AddrPortValue() const { return std::nullopt; }
  // The domain text of a domain-name endpoint.
  virtual std::optional<std::string> AddrString() const { return std::nullopt; }
};

using NetAddrPtr = std::shared_ptr<const NetAddr>;

// An IP endpoint of a TCP or UDP socket.
class IPEndpoint final : public NetAddr {
 public:
  IPEndpoint(std::string network, AddrPort addrPort)
      : network_(std::move(network)), addrPort_(std::move(addrPort)) {}

  std::string Network() const override { return network_; }
  std::string String() const override { return addrPort_.String(); }
  std::optional<AddrPort> AddrPortValue() const override { return addrPort_; }
  const AddrPort& addrPort() const { return addrPort_; }

 private:
  std::string network_;
  AddrPort addrPort_;
};

inline NetAddrPtr TCPAddr(AddrPort ap) {
  return std::make_shared<IPEndpoint>("tcp", std::move(ap));
}
inline NetAddrPtr UDPAddr(AddrPort ap) {
  return std::make_shared<IPEndpoint>("udp", std::move(ap));
}

}  // namespace tessik::netip
