#pragma once
// The TUN's stack. With "system" and "mixed" TCP is the kernel's own, reached by rewriting
// addresses: a connection an application opens through the device is rewritten to come from
// the address after the device's own and to go to a listener on the device's own address; what
// that listener accepts is looked up by its source port in the NAT table, and the kernel's
// answers are rewritten back. With "gvisor" TCP is ended in user space (listener/netstack).
// UDP and pings are handled in user space by all three: datagrams become flows (one per source
// and destination, or per source with endpoint-independent NAT) that end after the UDP
// time-out without traffic; hijacked DNS datagrams are answered at once; pings are echoed by
// the TUN or forwarded by an ICMP socket. Thread-safe.

#include <chrono>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/net/prefix.h"
#include "listener/sing_tun/handler.h"

namespace tessik::listener::sing_tun {

struct StackOptions {
  // The device's queues, each read by a thread of its own; the stack reads and writes them,
  // the device closes them. Not empty.
  std::vector<int> Fds;
  // Each packet on the device starts with a virtio header ("gso"): TCP may come and go as
  // segments of up to 64 KiB whose checksum the kernel completes.
  bool VnetHdr = false;
  uint32_t GSOMaxSize = 65536;
  uint32_t MTU = 9000;
  std::vector<net::Prefix> Inet4Address;
  std::vector<net::Prefix> Inet6Address;
  bool EndpointIndependentNat = false;
  std::chrono::seconds UDPTimeout{300};
  ListenerHandlerPtr Handler;
};

// The address after `ip` (the stack's peer address, the TUN's DNS address).
net::IpAddr NextAddr(const net::IpAddr& ip);

class Stack {
 public:
  // "system", "gvisor" or "mixed".
  static Result<std::unique_ptr<Stack>> New(std::string_view kind, StackOptions options);
  ~Stack();
  Status Close();
  // Entries of the TCP NAT table now, or the user-space TCP's connections (tests,
  // diagnostics).
  size_t NatEntries() const;

  struct State;

 private:
  Stack() = default;
  std::shared_ptr<State> state_;
};

}  // namespace tessik::listener::sing_tun
