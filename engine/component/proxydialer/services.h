#pragma once
// What the proxy dialers use of the tunnel: its connection statistics and its table of
// proxies. The tunnel installs both; until it does, connections go untracked and every name
// is unknown.
// Thread-safe: the installed objects are swapped atomically and must themselves be safe to
// call from any worker.

#include <memory>
#include <string_view>

#include "constant/adapters.h"

namespace tessik::proxydialer {

// The engine's statistics manager as the proxy dialers use it: the trackers list a connection
// among the engine's connections (with a new id, its start time, its chains and the
// metadata's remote destination) until it is closed, counting its bytes in the entry only,
// not in the engine's traffic totals (no rule, initial totals 0, push off).
class Statistics {
 public:
  virtual ~Statistics() = default;
  virtual std::unique_ptr<constant::Conn> NewTCPTracker(std::unique_ptr<constant::Conn> conn,
                                                        constant::MetadataPtr metadata) = 0;
  virtual std::unique_ptr<constant::PacketConn> NewUDPTracker(
      std::unique_ptr<constant::PacketConn> conn, constant::MetadataPtr metadata) = 0;
};

// The tunnel's current table of proxies; replaced as a whole when a configuration is applied.
class ProxyTable {
 public:
  virtual ~ProxyTable() = default;
  // The proxy of that name, or null.
  virtual constant::ProxyPtr Find(std::string_view name) const = 0;
};

void SetStatistics(std::shared_ptr<Statistics> statistics);
std::shared_ptr<Statistics> GetStatistics();
void SetProxyTable(std::shared_ptr<const ProxyTable> table);
std::shared_ptr<const ProxyTable> GetProxyTable();

}  // namespace tessik::proxydialer
