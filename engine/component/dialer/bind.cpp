#include "component/dialer/bind.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "common/net/ip_kind.h"
#include "component/iface/iface.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace tessik::dialer {

namespace {

uint16_t PortOf(std::string_view text) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

char FamilyOf(std::string_view network) {
  if (network == "ip4" || network == "tcp4" || network == "udp4") return '4';
  if (network == "ip6" || network == "tcp6" || network == "udp6") return '6';
  return 0;
}

net::ControlFunc Chain(net::ControlFunc previous, net::ControlFunc next) {
  if (!previous) return next;
  return [previous = std::move(previous), next = std::move(next)](
             std::string_view network, std::string_view address, int fd) -> Status {
    if (auto st = previous(network, address, fd); !st) return st;
    return next(network, address, fd);
  };
}

net::ControlFunc BindStep(int index, std::string name) {
  return
      [index, name = std::move(name)](std::string_view network, std::string_view address, int fd) {
        return BindSocketToInterface(fd, index, name, network, address);
      };
}

}  // namespace

Status BindSocketToInterface(int fd, int ifaceIndex, const std::string& ifaceName,
                             std::string_view network, std::string_view address) {
  if (auto split = net::SplitHostPort(address)) {
    if (auto ip = net::IpAddr::Parse(split->host); ip && !net::IsGlobalUnicast(*ip)) return {};
  }
  char family = FamilyOf(network);
  if (family == 0) return {};
  // One option serves both families here; the error names the family of the socket.
  int err = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifaceIndex, sizeof(ifaceIndex)) != 0) {
    err = errno;
    if (err == ENOPROTOOPT && !ifaceName.empty()) {
      err = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifaceName.c_str(),
                         static_cast<socklen_t>(ifaceName.size())) == 0
                ? 0
                : errno;
    }
  }
  if (err == 0) return {};
  Error cause = Error::FromErrno(err);
  return Fail(Error::Wrap(cause, family == '4' ? "bind4" : "bind6"));
}

Status bindIfaceToDialer(std::string_view ifaceName, net::PlatformDialer& dialer, std::string_view,
                         const net::IpAddr&) {
  auto iface = iface::ResolveInterface(ifaceName);
  if (!iface) return Fail(iface.error());
  dialer.Control = Chain(std::move(dialer.Control), BindStep((*iface)->Index, (*iface)->Name));
  return {};
}

Result<std::string> bindIfaceToListenConfig(std::string_view ifaceName, net::ListenConfig& config,
                                            std::string_view, std::string_view address,
                                            const net::SocksAddress& rAddrPort) {
  auto iface = iface::ResolveInterface(ifaceName);
  if (!iface) return Fail(iface.error());
  int index = (*iface)->Index;
  std::string name = (*iface)->Name;
  // The remote peer, not the local address, decides whether to pin; without a remote peer
  // the socket is always pinned.
  std::string remote = rAddrPort.IsIp() ? net::JoinHostPort(rAddrPort.Ip().String(),
                                                            std::to_string(rAddrPort.Port()))
                                        : std::string();
  config.Control = Chain(std::move(config.Control),
                         [index, name, remote](std::string_view network, std::string_view, int fd) {
                           return BindSocketToInterface(fd, index, name, network, remote);
                         });
  return std::string(address);
}

Status fallbackBindIfaceToDialer(std::string_view ifaceName, net::PlatformDialer& dialer,
                                 std::string_view network, const net::IpAddr& destination) {
  if (!net::IsGlobalUnicast(destination)) return {};
  uint16_t port = 0;
  if (dialer.LocalAddr && dialer.LocalAddr->IsIp()) port = dialer.LocalAddr->Port();
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, destination, port);
  if (!local) return Fail(local.error());
  dialer.LocalAddr = *local;
  return {};
}

Result<std::string> fallbackBindIfaceToListenConfig(std::string_view ifaceName, net::ListenConfig&,
                                                    std::string_view network,
                                                    std::string_view address,
                                                    const net::SocksAddress&) {
  uint16_t port = 0;
  if (auto split = net::SplitHostPort(address)) port = PortOf(split->port);
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, net::IpAddr(), port);
  if (!local) return Fail(local.error());
  return net::JoinHostPort(local->Ip().String(), std::to_string(local->Port()));
}

Result<net::Addr> LookupLocalAddrFromIfaceName(std::string_view ifaceName, std::string_view network,
                                               const net::IpAddr& rawDestination, uint16_t port) {
  auto iface = iface::ResolveInterface(ifaceName);
  if (!iface) return Fail(iface.error());
  net::IpAddr destination = rawDestination.Unmap();
  std::optional<net::IpAddr> dest;
  if (destination.IsValid()) dest = destination;
  Result<net::Prefix> picked = Fail(iface::ErrAddrNotFound());
  if (network == "tcp4" || network == "udp4") {
    picked = (*iface)->PickIPv4Addr(dest);
  } else if (network == "tcp6" || network == "udp6") {
    picked = (*iface)->PickIPv6Addr(dest);
  } else if (destination.IsValid() && !destination.Is4()) {
    picked = (*iface)->PickIPv6Addr(dest);
  } else {
    picked = (*iface)->PickIPv4Addr(dest);
  }
  if (!picked) return Fail(picked.error());
  if (network.starts_with("tcp")) return net::Addr::Tcp(picked->Addr(), port);
  if (network.starts_with("udp")) return net::Addr::Udp(picked->Addr(), port);
  return Fail(iface::ErrAddrNotFound());
}

}  // namespace tessik::dialer
