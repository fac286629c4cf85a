#pragma once
// Two upstreams that stand for a changing set of servers: "system", the nameservers the
// operating system has configured, and "dhcp", the nameservers a DHCP server offers on one
// interface. Each keeps plain UDP clients for what it learned and races them all.
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/ip_kind.h"
#include "common/sync/channel.h"
#include "dns/client.h"
#include "dns/resolver.h"

namespace tessik::dns {

using SteadyClock = std::chrono::steady_clock;
using SteadyNow = std::function<SteadyClock::time_point()>;

// The system's list is read at most this often while it names a known server.
inline constexpr std::chrono::seconds kSystemDnsFlushInterval{300};
// A server missing from this many reads in a row (14) is dropped.
inline constexpr uint32_t kSystemDnsMaxDisableTimes = 12;

class systemClient final : public dnsClient {
 public:
  using Reader = std::function<Result<std::vector<std::string>>()>;

  explicit systemClient(std::vector<dnsClientPtr> defaultNS = {});

  // "system(udp://a:53,udp://b:53)", or "system[defaultNS](...)" when only the defaults serve.
  std::string Address() override;
  Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override {}

  // The enabled servers (re-reading the system's list when due); the read's error when none.
  Result<std::vector<dnsClientPtr>> getDnsClients();

  // Replace the system list and the clock (tests).
  void SetReaderForTest(Reader reader) { read_ = std::move(reader); }
  void SetClockForTest(SteadyNow now) { now_ = std::move(now); }
  // Every server in the table with its count of reads without it.
  std::map<std::string, uint32_t> TableForTest();

 private:
  struct systemDnsClient {
    uint32_t disableTimes = 0;
    dnsClientPtr client;
  };

  std::mutex mu_;  // guards dnsClients_ and lastFlush_, held for all of getDnsClients
  std::map<std::string, systemDnsClient> dnsClients_;
  std::optional<SteadyClock::time_point> lastFlush_;
  std::vector<dnsClientPtr> defaultNS_;
  Reader read_;
  SteadyNow now_ = [] { return SteadyClock::now(); };
};

// The default servers of the system resolver: 114.114.114.114:53 and 8.8.8.8:53 over UDP.
std::vector<dnsClientPtr> systemDefaultNameServers();

class dhcpClient final : public dnsClient {
 public:
  // Learns the servers offered on the interface; the function is the discovery (tests
  // replace it), by default the real DHCP exchange.
  using Discover = std::function<Task<Result<std::vector<net::IpAddr>>>(context::ContextPtr ctx,
                                                                        std::string iface)>;
  using InterfaceAddr = std::function<Result<net::Prefix>(const std::string& iface)>;

  explicit dhcpClient(std::string ifaceName);

  // The learned servers' addresses joined with ","; empty while none are known.
  std::string Address() override;
  Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override;

  Task<Result<std::vector<dnsClientPtr>>> resolve(context::ContextPtr ctx);

  void SetDiscoverForTest(Discover discover);
  void SetInterfaceAddrForTest(InterfaceAddr addr);
  void SetClockForTest(SteadyNow now);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The resolver of last resort: an empty configuration whose only upstream is a system client
// with the default servers. Built once.
std::shared_ptr<Resolvers> SystemResolver();

}  // namespace tessik::dns
