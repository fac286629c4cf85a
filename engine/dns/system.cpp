#include "dns/system.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/host_port.h"
#include "component/dhcp/dhcp.h"
#include "component/iface/iface.h"
#include "component/resolver/system_dns_blacklist.h"
#include "dns/system_conf.h"
#include "log/log.h"

namespace tessik::dns {

namespace {

dnsClientPtr UdpClientFor(const std::string& ip, std::string proxyName = {}) {
  NameServer server;
  server.Addr = net::JoinHostPort(ip, "53");
  server.ProxyName = std::move(proxyName);
  return transformOne(server, nullptr);
}

std::string JoinAddresses(const std::vector<dnsClientPtr>& clients) {
  std::string out;
  for (const auto& c : clients) {
    if (!out.empty()) out += ",";
    out += c->Address();
  }
  return out;
}

}  // namespace

// --- system ---

systemClient::systemClient(std::vector<dnsClientPtr> defaultNS)
    : defaultNS_(std::move(defaultNS)), read_([] { return dnsReadConfig(); }) {}

Result<std::vector<dnsClientPtr>> systemClient::getDnsClients() {
  std::lock_guard lock(mu_);
  std::optional<Error> readErr;
  auto now = now_();
  if (!lastFlush_ || now - *lastFlush_ > kSystemDnsFlushInterval) {
    auto servers = read_();
    if (servers) {
      log::Debugln("[DNS] system dns update to [{}]", fmt::join(*servers, " "));
      for (const auto& address : *servers) {
        if (resolver::IsSystemDnsBlacklisted({address}) || dnsClients_.contains(address)) continue;
        NameServer server;
        server.Net = "udp";
        server.Addr = net::JoinHostPort(address, "53");
        if (auto client = transformOne(server, nullptr)) {
          dnsClients_.emplace(address, systemDnsClient{0, std::move(client)});
        }
      }
      bool available = false;
      for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
        if (std::find(servers->begin(), servers->end(), it->first) != servers->end()) {
          it->second.disableTimes = 0;
          available = true;
        } else if (it->second.disableTimes > kSystemDnsMaxDisableTimes) {
          it = dnsClients_.erase(it);
          continue;
        } else {
          ++it->second.disableTimes;
        }
        ++it;
      }
      if (available) lastFlush_ = now;
    } else {
      readErr = servers.error();
    }
  }
  std::vector<dnsClientPtr> enabled;
  for (const auto& [address, entry] : dnsClients_) {
    if (entry.disableTimes == 0) enabled.push_back(entry.client);
  }
  if (enabled.empty() && readErr) return Fail(*readErr);
  return enabled;
}

std::map<std::string, uint32_t> systemClient::TableForTest() {
  std::lock_guard lock(mu_);
  std::map<std::string, uint32_t> out;
  for (const auto& [address, entry] : dnsClients_) out[address] = entry.disableTimes;
  return out;
}

std::string systemClient::Address() {
  auto clients = getDnsClients();
  std::vector<dnsClientPtr> list = clients ? std::move(*clients) : std::vector<dnsClientPtr>{};
  std::string mark;
  if (list.empty() && !defaultNS_.empty()) {
    list = defaultNS_;
    mark = "[defaultNS]";
  }
  return fmt::format("system{}({})", mark, JoinAddresses(list));
}

Task<Result<Msg>> systemClient::ExchangeContext(context::ContextPtr ctx, const Msg& query) {
  auto clients = getDnsClients();
  std::vector<dnsClientPtr> list;
  if (clients) list = std::move(*clients);
  if (list.empty() && !defaultNS_.empty()) {
    list = defaultNS_;
  } else if (!clients) {
    co_return Fail(clients.error());
  }
  auto r = co_await batchExchange(std::move(ctx), std::move(list), query);
  if (!r) co_return Fail(r.error());
  co_return std::move(r->msg);
}

std::vector<dnsClientPtr> systemDefaultNameServers() {
  std::vector<NameServer> servers(2);
  servers[0].Addr = "114.114.114.114:53";
  servers[1].Addr = "8.8.8.8:53";
  return transform(servers, nullptr);
}

std::shared_ptr<Resolvers> SystemResolver() {
  static const std::shared_ptr<Resolvers> system = [] {
    auto built = NewResolver(Config{});
    built.main->ReplaceMain({std::make_shared<systemClient>(systemDefaultNameServers())});
    return std::make_shared<Resolvers>(built.main, nullptr, nullptr);
  }();
  return system;
}

namespace {

resolver::ResolverPtr SystemResolverForFacade() {
  return SystemResolver();
}

// The facade's fallback resolver is this package's system resolver from the start of every
// program that links the package. Only a function pointer is stored here (constant-initialised
// storage, so the order of static initialisation does not matter); the resolver itself is
// built at its first use.
[[maybe_unused]] const bool kSystemResolverRegistered =
    (resolver::RegisterSystemDnsResolver(&SystemResolverForFacade), true);

}  // namespace

// --- DHCP ---

struct dhcpClient::State {
  std::string ifaceName;
  std::mutex lock;  // guards every field below
  SteadyClock::time_point ifaceInvalidate{};
  SteadyClock::time_point dnsInvalidate{};
  std::optional<net::Prefix> ifaceAddr;
  std::shared_ptr<sync::Channel<int>> done;  // closed when the running discovery ends
  std::optional<std::vector<dnsClientPtr>> clients;
  std::optional<Error> err;

  Discover discover = [](context::ContextPtr ctx, std::string iface) {
    return dhcp::ResolveDNSFromDHCP(std::move(ctx), std::move(iface));
  };
  InterfaceAddr ifaceAddrOf = [](const std::string& name) -> Result<net::Prefix> {
    auto iface = iface::ResolveInterface(name);
    if (!iface) return Fail(iface.error());
    return (*iface)->PickIPv4Addr(std::nullopt);
  };
  SteadyNow now = [] { return SteadyClock::now(); };

  // Whether to start a discovery; called under `lock`.
  std::pair<bool, std::optional<Error>> invalidate() {
    auto t = now();
    if (t < ifaceInvalidate) return {false, std::nullopt};
    ifaceInvalidate = t + std::chrono::seconds(20);
    auto addr = ifaceAddrOf(ifaceName);
    if (!addr) return {false, addr.error()};
    if (t < dnsInvalidate && ifaceAddr && *ifaceAddr == *addr) return {false, std::nullopt};
    dnsInvalidate = t + std::chrono::hours(1);
    ifaceAddr = *addr;
    return {done == nullptr, std::nullopt};
  }
};

namespace {

Task<void> Discovery(std::shared_ptr<dhcpClient::State> state,
                     std::shared_ptr<sync::Channel<int>> done) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(60));
  auto ips = co_await state->discover(ctx, state->ifaceName);
  cancel();
  std::vector<dnsClientPtr> clients;
  if (ips) {
    // Bound to the interface through the proxy name, which the DNS dialer takes as an
    // interface name when no proxy bears it.
    for (const auto& ip : *ips) {
      if (auto c = UdpClientFor(ip.String(), state->ifaceName)) clients.push_back(std::move(c));
    }
  }
  std::lock_guard lock(state->lock);
  done->Close();
  state->done.reset();
  if (ips) {
    state->clients = std::move(clients);
    state->err.reset();
  } else {
    state->clients.reset();
    state->err = ips.error();
  }
}

Task<Result<int>> WaitDone(std::shared_ptr<sync::Channel<int>> done) {
  co_await done->Receive();
  co_return 0;
}

}  // namespace

dhcpClient::dhcpClient(std::string ifaceName) : state_(std::make_shared<State>()) {
  state_->ifaceName = std::move(ifaceName);
}

void dhcpClient::SetDiscoverForTest(Discover discover) {
  state_->discover = std::move(discover);
}
void dhcpClient::SetInterfaceAddrForTest(InterfaceAddr addr) {
  state_->ifaceAddrOf = std::move(addr);
}
void dhcpClient::SetClockForTest(SteadyNow now) {
  state_->now = std::move(now);
}

Task<Result<std::vector<dnsClientPtr>>> dhcpClient::resolve(context::ContextPtr ctx) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<sync::Channel<int>> started;
  {
    std::lock_guard lock(state_->lock);
    auto [start, err] = state_->invalidate();
    if (err) state_->err = err;
    if (start) {
      state_->done = std::make_shared<sync::Channel<int>>(0);
      started = state_->done;
    }
  }
  // Started outside the lock: a discovery that fails at once (no such interface, no socket)
  // may run to its end inside Spawn, and it takes the lock to store its result.
  if (started) Spawn(executor, Discovery(state_, std::move(started)));
  for (;;) {
    std::shared_ptr<sync::Channel<int>> done;
    {
      std::lock_guard lock(state_->lock);
      if (state_->err) co_return Fail(*state_->err);
      if (state_->clients) co_return *state_->clients;
      done = state_->done;
    }
    if (!done) co_return Fail(Errorf("dhcp: no nameservers known for {}", state_->ifaceName));
    auto waited = co_await context::RunWithContext(ctx, WaitDone(done));
    if (!waited) co_return Fail(waited.error());
  }
}

Task<Result<Msg>> dhcpClient::ExchangeContext(context::ContextPtr ctx, const Msg& query) {
  auto clients = co_await resolve(ctx);
  if (!clients) co_return Fail(clients.error());
  auto r = co_await batchExchange(std::move(ctx), std::move(*clients), query);
  if (!r) co_return Fail(r.error());
  co_return std::move(r->msg);
}

std::string dhcpClient::Address() {
  std::lock_guard lock(state_->lock);
  return state_->clients ? JoinAddresses(*state_->clients) : std::string();
}

void dhcpClient::ResetConnection() {
  std::vector<dnsClientPtr> clients;
  {
    std::lock_guard lock(state_->lock);
    if (state_->clients) clients = *state_->clients;
  }
  for (const auto& c : clients) c->ResetConnection();
}

}  // namespace tessik::dns
