#pragma once
// The Linux TUN device: /dev/net/tun, its addresses, MTU and link state by rtnetlink, and with
// "auto-route" the policy routes that send the machine's traffic into it. What the device
// installs it removes again on Close; a start first removes rules a killed earlier run left at
// the same priorities, so a crash never leaves the machine routing into a device that is gone
// (the strict route's rules go with the process by themselves).
// Not thread-safe: one owner opens and closes it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/prefix.h"
#include "listener/sing_tun/strict_route.h"

namespace tessik::listener::sing_tun {

struct DeviceOptions {
  std::string Name;
  uint32_t MTU = 9000;
  // "gso": packets carry a virtio header and TCP may pass as segments of up to GSOMaxSize
  // bytes, their checksums left to the kernel.
  bool GSO = false;
  uint32_t GSOMaxSize = 65536;
  // Queues of the device, each with a descriptor of its own (IFF_MULTI_QUEUE above one): the
  // kernel spreads its packets over them by flow, so that each can be read by its own thread.
  uint32_t Queues = 1;
  std::vector<net::Prefix> Inet4Address;
  std::vector<net::Prefix> Inet6Address;
  bool AutoRoute = false;
  bool StrictRoute = false;
  // With "strict-route": the routing mark of the core's own sockets, whose DNS queries still
  // leave by any interface (0: none).
  uint32_t StrictRouteMark = 0;
  int64_t TableIndex = 2022;
  int64_t RuleIndex = 9000;
  // Destinations routed into the device (both defaults when empty) and those kept out.
  std::vector<net::Prefix> Inet4RouteAddress;
  std::vector<net::Prefix> Inet6RouteAddress;
  std::vector<net::Prefix> Inet4RouteExcludeAddress;
  std::vector<net::Prefix> Inet6RouteExcludeAddress;
  int64_t FileDescriptor = 0;
};

class Device {
 public:
  // Creates and configures the device; on failure everything already made is removed again.
  static Result<std::unique_ptr<Device>> Open(const DeviceOptions& options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The non-blocking descriptors of the queues, packets are read from and written to (one IP
  // packet each); the first is the device's own.
  int Fd() const { return fds_.empty() ? -1 : fds_.front(); }
  const std::vector<int>& Fds() const { return fds_; }
  int Index() const { return index_; }
  // True when every packet starts with a virtio header.
  bool VnetHdr() const { return vnetHdr_; }
  const DeviceOptions& Options() const { return options_; }
  // Removes the routes and rules, then the device; the last failure is returned.
  Status Close();

 private:
  Device() = default;
  Status Configure();
  Status InstallRoutes();
  void RemoveRoutes();

  DeviceOptions options_;
  std::vector<int> fds_;
  int index_ = 0;
  bool routed_ = false;
  bool vnetHdr_ = false;
  std::unique_ptr<StrictRoute> strict_;
};

// The interface of the main table's default route of a family (AF_INET, AF_INET6): what the
// machine uses when the TUN's rules are left aside. Empty when there is none.
std::string DefaultRouteInterface(int family);

// Calls a function on every change of links, addresses or routes, from a thread of its own.
class NetworkMonitor {
 public:
  using Callback = std::function<void()>;
  static Result<std::unique_ptr<NetworkMonitor>> Start(Callback onChange);
  ~NetworkMonitor();
  Status Close();

 private:
  NetworkMonitor() = default;
  struct State;
  std::shared_ptr<State> state_;
};

// Removes the priority-`ruleIndex` rules of a family that a run killed before its Close left
// (the device's own start does this too).
void RemoveStaleRules(int64_t ruleIndex);

}  // namespace tessik::listener::sing_tun
