#pragma once

// The machine's local address on the dashboard: which address to show, and when to look again.
// Address and link changes come from rtnetlink; a burst of them leads to one look-up, 500 ms
// after the last, and a look-up overtaken by a newer one writes nothing.
//
// Threads: the event loop's thread.

#include <QObject>
#include <QSocketNotifier>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/debouncer.h"
#include "model/state.h"
#include "model/timers.h"

namespace tessik::app::shell {

struct NetInterface {
  std::string name;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

// The interfaces with their addresses, loopback and link-local left out, in the system's order.
std::expected<std::vector<NetInterface>, std::string> listInterfaces();
// Wireless and the usual first wired names first, then interfaces with IPv4; the first address
// of the first interface that has one, IPv4 before IPv6. Empty when there is none.
std::string pickLocalIp(std::vector<NetInterface> interfaces);
// The connection kinds the interfaces amount to ("wifi", "ethernet", "vpn", or "none").
std::vector<std::string> connectionKinds(const std::vector<NetInterface>& interfaces);

class LocalIpUpdater {
 public:
  using Lister = std::function<std::expected<std::vector<NetInterface>, std::string>()>;
  LocalIpUpdater(state::Container& c, std::shared_ptr<Timers> timers, Debouncer& debouncer,
                 Lister lister = listInterfaces);
  ~LocalIpUpdater();

  // A list equal to the last one is dropped; another one is logged and, debounced, looked up.
  void handleConnectivityChange(const std::vector<std::string>& kinds);
  void updateLocalIp();

 private:
  state::Container& c_;
  std::shared_ptr<Timers> timers_;
  Debouncer& debouncer_;
  Lister lister_;
  std::optional<std::vector<std::string>> lastKinds_;
  std::uint64_t sequence_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Listens to the kernel's address and link changes and reports the kinds after each batch.
class ConnectivityMonitor : public QObject {
 public:
  explicit ConnectivityMonitor(std::function<void(std::vector<std::string>)> onChange,
                               QObject* parent = nullptr);
  ~ConnectivityMonitor() override;
  bool listening() const { return fd_ >= 0; }

 private:
  void drain();
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void(std::vector<std::string>)> onChange_;
};

}  // namespace tessik::app::shell
