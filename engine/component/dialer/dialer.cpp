#include "component/dialer/dialer.h"

#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "common/sockopt/reuseaddr.h"
#include "common/sync/channel.h"
#include "component/dialer/bind.h"
#include "component/dialer/tfo.h"
#include "component/keepalive/keepalive.h"
#include "log/log.h"

namespace tessik::dialer {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The other family gets its chance at each tick after it connected.
constexpr auto kDualStackTick = std::chrono::milliseconds(300);

std::atomic<std::shared_ptr<const std::string>> gInterfaceName;
std::atomic<int32_t> gRoutingMark{0};
std::atomic<int32_t> gTunRoutingMark{0};
std::atomic<std::shared_ptr<InterfaceFinder>> gInterfaceFinder;
// Whether the two above are set: every dial asks, and a load of an atomic shared_ptr takes its
// lock bit and a reference, writing to lines that every worker shares.
std::atomic<bool> gHasInterfaceName{false};
std::atomic<bool> gHasInterfaceFinder{false};
std::mutex gInterfaceSetMu;  // keeps each flag in step with its value
std::atomic<bool> gConcurrentDial{false};
std::atomic<bool> gRoutingMarkWarned{false};

void WarnRoutingMarkOnce() {
  if (!gRoutingMarkWarned.exchange(true)) {
    log::Warnln("Routing mark on socket is not supported on current platform");
  }
}

Status SetMark(int fd, int32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
    // Without the privilege for it the socket simply goes unmarked.
    WarnRoutingMarkOnce();
  }
  return {};
}

net::ControlFunc ChainControl(net::ControlFunc previous, net::ControlFunc next) {
  if (!previous) return next;
  return [previous = std::move(previous), next = std::move(next)](
             std::string_view network, std::string_view address, int fd) -> Status {
    if (auto st = previous(network, address, fd); !st) return st;
    return next(network, address, fd);
  };
}

option Apply(const std::vector<Option>& options) {
  option opt;
  for (const auto& o : options) {
    if (o) o(opt);
  }
  return opt;
}

std::string InterfaceFor(const option& opt, const net::IpAddr& ip) {
  if (!opt.interfaceName.empty()) return opt.interfaceName;
  if (gHasInterfaceName.load()) {
    if (auto global = gInterfaceName.load(); global && !global->empty()) return *global;
  }
  if (gHasInterfaceFinder.load()) {
    if (auto finder = gInterfaceFinder.load()) return finder->FindInterfaceName(ip);
  }
  return {};
}

int32_t MarkFor(const option& opt) {
  return opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark();
}

// One racer's outcome. A connection still held when the result is dropped (the race is over)
// is closed here.
struct DialResult {
  net::IpAddr ip;
  ConnPtr conn;
  std::optional<Error> error;
  bool isPrimary = false;

  DialResult() = default;
  DialResult(DialResult&&) = default;
  DialResult& operator=(DialResult&&) = default;
  ~DialResult() {
    if (conn) (void)conn->Close();
  }
};

struct Tick {};
using RaceEvent = std::variant<DialResult, Tick>;

DialResult ToResult(Result<ConnPtr> r, net::IpAddr ip, bool primary) {
  DialResult out;
  out.ip = std::move(ip);
  out.isPrimary = primary;
  if (r) {
    out.conn = std::move(*r);
  } else {
    out.error = r.error();
  }
  return out;
}

Error JoinAll(const std::vector<Error>& errors) {
  if (auto joined = Error::Join(errors)) return *joined;
  return ErrNoIPAddress();
}

using FamilyDial = Task<Result<ConnPtr>> (*)(context::ContextPtr ctx, std::string network,
                                             std::vector<net::IpAddr> ips, std::string port,
                                             option opt);

// The single attempt, to an address known as a value: the text of the address is made only
// for a dialer that takes nothing else (a custom one, fast open).
Task<Result<ConnPtr>> dialAddr(context::ContextPtr ctx, std::string network, net::IpAddr ip,
                               uint16_t port, const option& opt) {
  if (resolver::IP4PEnabled() && ip.Is6()) {
    auto [mapped, mappedPort] = resolver::LookupIP4P(ip, std::to_string(port));
    ip = mapped;
    // The conversion writes the port it found as a number of 16 bits.
    (void)std::from_chars(mappedPort.data(), mappedPort.data() + mappedPort.size(), port);
  }
  auto text = [&] { return net::JoinHostPort(ip.String(), std::to_string(port)); };

  auto* platform = dynamic_cast<net::PlatformDialer*>(opt.netDialer.get());
  if (opt.netDialer && platform == nullptr) {
    co_return co_await opt.netDialer->DialContext(std::move(ctx), network, text());
  }
  net::PlatformDialer dialer = platform != nullptr ? *platform : net::PlatformDialer{};
  keepalive::setNetDialer(dialer);
  dialer.MultipathTCP = opt.mpTcp;

  if (std::string iface = InterfaceFor(opt, ip); !iface.empty()) {
    Status bound = opt.fallbackBind ? fallbackBindIfaceToDialer(iface, dialer, network, ip)
                                    : bindIfaceToDialer(iface, dialer, network, ip);
    if (!bound) co_return Fail(bound.error());
  }
  if (int32_t mark = MarkFor(opt); mark != 0) bindMarkToDialer(mark, dialer, network, ip);

  if (opt.tfo && !tfoUnavailable()) co_return dialTFO(ctx, network, text(), dialer);
  co_return co_await dialer.DialAddr(std::move(ctx), network, ip, port);
}

// The single attempt to an address and a port text. A port that is no number goes as text to
// the platform dialer, whose error names it.
Task<Result<ConnPtr>> dialContext(context::ContextPtr ctx, std::string network, net::IpAddr ip,
                                  std::string port, const option& opt) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    auto [dialIp, dialPort] = resolver::LookupIP4P(ip, std::move(port));
    std::string address = net::JoinHostPort(dialIp.String(), dialPort);
    auto* platform = dynamic_cast<net::PlatformDialer*>(opt.netDialer.get());
    if (opt.netDialer && platform == nullptr) {
      co_return co_await opt.netDialer->DialContext(std::move(ctx), network, address);
    }
    net::PlatformDialer dialer = platform != nullptr ? *platform : net::PlatformDialer{};
    co_return co_await dialer.DialContext(std::move(ctx), network, address);
  }
  co_return co_await dialAddr(std::move(ctx), std::move(network), ip, static_cast<uint16_t>(value),
                              opt);
}

Task<Result<ConnPtr>> serialDialContext(context::ContextPtr ctx, std::string network,
                                        std::vector<net::IpAddr> ips, std::string port,
                                        option opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  std::vector<Error> errors;
  for (const auto& ip : ips) {
    auto r = co_await dialContext(ctx, network, ip, port, opt);
    if (r) co_return std::move(*r);
    errors.push_back(r.error());
  }
  co_return Fail(JoinAll(errors));
}

Task<Result<ConnPtr>> parallelDialContext(context::ContextPtr ctx, std::string network,
                                          std::vector<net::IpAddr> ips, std::string port,
                                          option opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  if (ips.size() == 1) co_return co_await dialContext(ctx, network, ips.front(), port, opt);

  auto results = std::make_shared<sync::Channel<RaceEvent>>(0);
  auto executor = co_await asio::this_coro::executor;
  for (const auto& ip : ips) {
    Spawn(executor, [=]() -> Task<void> {
      auto r = co_await dialContext(ctx, network, ip, port, opt);
      // After the race is over the send fails and the result, with its connection, is dropped.
      (void)co_await results->Send(RaceEvent{ToResult(std::move(r), ip, true)});
    });
  }
  std::vector<Error> errors;
  for (size_t i = 0; i < ips.size(); ++i) {
    auto event = co_await results->Receive();
    if (!event) break;
    auto& result = std::get<DialResult>(*event);
    if (result.conn) {
      results->Close();
      co_return std::move(result.conn);
    }
    if (result.error) errors.push_back(*result.error);
  }
  results->Close();
  co_return Fail(JoinAll(errors));
}

struct DualStackRace {
  explicit DualStackRace(const asio::any_io_executor& executor) : ticker(executor) {}
  sync::Channel<RaceEvent> results{0};
  asio::steady_timer ticker;
  int running = 2;  // racers not yet finished; touched only on the caller's worker
};

Task<void> Racer(std::shared_ptr<DualStackRace> race, FamilyDial familyDial,
                 context::ContextPtr ctx, std::string network, std::vector<net::IpAddr> ips,
                 std::string port, option opt, bool primary) {
  net::IpAddr first = ips.empty() ? net::IpAddr() : ips.front();
  auto r = co_await familyDial(std::move(ctx), std::move(network), std::move(ips), std::move(port),
                               std::move(opt));
  (void)co_await race->results.Send(RaceEvent{ToResult(std::move(r), first, primary)});
  // Both racers done: the queue closes, telling the caller nothing more will come.
  if (--race->running == 0) race->results.Close();
}

Task<void> Ticker(std::shared_ptr<DualStackRace> race, Clock::time_point start,
                  std::function<bool()> onTick) {
  for (int k = 1;; ++k) {
    race->ticker.expires_at(start + k * kDualStackTick);
    auto [ec] = co_await race->ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || !onTick()) co_return;
  }
}

std::mutex gTickSourceMu;  // guards gTickSource
detail::TickSource gTickSource;

detail::TickSource CurrentTickSource() {
  std::lock_guard lock(gTickSourceMu);
  return gTickSource;
}

Task<Result<ConnPtr>> dualStackDialContext(context::ContextPtr ctx, FamilyDial familyDial,
                                           std::string network, std::vector<net::IpAddr> ips,
                                           std::string port, option opt) {
  std::vector<net::IpAddr> ipv4;
  std::vector<net::IpAddr> ipv6;
  for (const auto& ip : ips) {
    if (ip.Is4() || ip.Is4In6()) {
      ipv4.push_back(ip.Unmap());
    } else {
      ipv6.push_back(ip);
    }
  }
  if (ipv4.empty() && ipv6.empty()) co_return Fail(ErrNoIPAddress());
  if (ipv4.empty() || ipv6.empty()) {
    co_return co_await familyDial(std::move(ctx), std::move(network),
                                  ipv4.empty() ? std::move(ipv6) : std::move(ipv4), std::move(port),
                                  std::move(opt));
  }

  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<DualStackRace>(executor);
  Clock::time_point start = Clock::now();
  bool ipv4Primary = opt.prefer != 6;
  bool ipv6Primary = opt.prefer != 4;
  Spawn(executor, Racer(race, familyDial, ctx, network, std::move(ipv4), port, opt, ipv4Primary));
  Spawn(executor, Racer(race, familyDial, ctx, network, std::move(ipv6), port, opt, ipv6Primary));
  // A tick reaches the caller only while it waits; one that finds it busy is not owed.
  std::function<bool()> onTick = [race] {
    if (race->results.IsClosed()) return false;
    (void)race->results.TrySend(RaceEvent{Tick{}});
    return true;
  };
  if (auto source = CurrentTickSource()) {
    source(std::move(onTick));
  } else {
    Spawn(executor, Ticker(race, start, std::move(onTick)));
  }

  // Every way out ends the race: the ticker stops, and racers still sending give up and close
  // what they got.
  struct EndRace {
    std::shared_ptr<DualStackRace> race;
    ~EndRace() {
      race->ticker.cancel();
      race->results.Close();
    }
  } endRace{race};

  std::optional<DialResult> held;
  std::deque<Error> errors;
  for (;;) {
    auto event = co_await race->results.Receive();
    if (!event) {
      if (held) co_return std::move(held->conn);
      co_return Fail(JoinAll(std::vector<Error>(errors.begin(), errors.end())));
    }
    if (std::holds_alternative<Tick>(*event)) {
      if (held) co_return std::move(held->conn);
      continue;
    }
    auto& result = std::get<DialResult>(*event);
    if (result.conn) {
      // A held connection of the other family is closed as `held` goes.
      if (result.isPrimary) co_return std::move(result.conn);
      held.emplace(std::move(result));
      continue;
    }
    Error failed = result.error ? *result.error : ErrNoIPAddress();
    Error wrapped = Error::WithCause("connect failed: " + failed.Text(), failed);
    if (result.isPrimary) {
      errors.push_front(std::move(wrapped));
    } else {
      errors.push_back(std::move(wrapped));
    }
  }
}

struct Resolved {
  std::vector<net::IpAddr> ips;
  std::string port;
};

Task<Result<Resolved>> parseAddr(context::ContextPtr ctx, const std::string& network,
                                 std::string_view address, resolver::ResolverPtr r) {
  auto split = net::SplitHostPort(address);
  if (!split) co_return Fail(split.error());
  if (!r) r = resolver::ProxyServerResolver();
  Result<resolver::IpList> ips;
  if (network == "tcp4" || network == "udp4") {
    ips = co_await resolver::LookupIPv4WithResolver(std::move(ctx), split->host, std::move(r));
  } else if (network == "tcp6" || network == "udp6") {
    ips = co_await resolver::LookupIPv6WithResolver(std::move(ctx), split->host, std::move(r));
  } else {
    ips = co_await resolver::LookupIPWithResolver(std::move(ctx), split->host, std::move(r));
  }
  if (!ips) {
    co_return Fail(Error::WithCause("dns resolve failed: " + ips.error().Text(), ips.error()));
  }
  Resolved out;
  out.port = std::move(split->port);
  out.ips.reserve(ips->size());
  for (const auto& ip : *ips) out.ips.push_back(ip.Unmap());
  co_return out;
}

}  // namespace

namespace detail {
void SetTickSource(TickSource source) {
  std::lock_guard lock(gTickSourceMu);
  gTickSource = std::move(source);
}
void ResetRoutingMarkWarning() {
  gRoutingMarkWarned = false;
}
}  // namespace detail

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool on) {
  return [on](option& o) { o.fallbackBind = on; };
}
Option WithAddrReuse(bool on) {
  return [on](option& o) { o.addrReuse = on; };
}
Option WithRoutingMark(int mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithTFO(bool on) {
  return [on](option& o) { o.tfo = on; };
}
Option WithMPTCP(bool on) {
  return [on](option& o) { o.mpTcp = on; };
}
Option WithNetDialer(std::shared_ptr<NetDialer> netDialer) {
  return [netDialer = std::move(netDialer)](option& o) { o.netDialer = netDialer; };
}
Option WithOption(option record) {
  return [record = std::move(record)](option& o) { o = record; };
}
Option WithOptions(std::vector<Option> options) {
  return [options = std::move(options)](option& o) {
    for (const auto& each : options) {
      if (each) each(o);
    }
  };
}

void SetGlobalInterfaceName(std::string name) {
  const bool set = !name.empty();
  std::lock_guard lock(gInterfaceSetMu);
  gInterfaceName.store(std::make_shared<const std::string>(std::move(name)));
  gHasInterfaceName.store(set);
}
std::string GlobalInterfaceName() {
  auto name = gInterfaceName.load();
  return name ? *name : std::string();
}
void SetGlobalRoutingMark(int32_t mark) {
  gRoutingMark.store(mark);
}
int32_t ConfiguredRoutingMark() {
  return gRoutingMark.load();
}
void SetTunRoutingMark(int32_t mark) {
  gTunRoutingMark.store(mark);
}
int32_t GlobalRoutingMark() {
  const int32_t configured = gRoutingMark.load();
  return configured != 0 ? configured : gTunRoutingMark.load();
}
void SetGlobalInterfaceFinder(std::shared_ptr<InterfaceFinder> finder) {
  const bool set = finder != nullptr;
  std::lock_guard lock(gInterfaceSetMu);
  gInterfaceFinder.store(std::move(finder));
  gHasInterfaceFinder.store(set);
}
std::shared_ptr<InterfaceFinder> GlobalInterfaceFinder() {
  return gInterfaceFinder.load();
}
Status ICMPControl(int fd, const net::IpAddr& destination) {
  std::string name = GlobalInterfaceName();
  if (name.empty()) {
    if (auto finder = GlobalInterfaceFinder()) name = finder->FindInterfaceName(destination);
  }
  if (!name.empty()) {
    if (::if_nametoindex(name.c_str()) == 0) return Fail("interface not found");
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                     static_cast<socklen_t>(name.size())) != 0) {
      return Fail(Error::FromErrno(errno));
    }
  }
  if (const int32_t mark = GlobalRoutingMark(); mark != 0) {
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return Fail(Error::FromErrno(errno));
    }
  }
  return {};
}

bool CompareAndSwapGlobalInterfaceFinder(const std::shared_ptr<InterfaceFinder>& old,
                                         std::shared_ptr<InterfaceFinder> finder) {
  const bool set = finder != nullptr;
  std::lock_guard lock(gInterfaceSetMu);
  if (gInterfaceFinder.load() != old) return false;
  gInterfaceFinder.store(std::move(finder));
  gHasInterfaceFinder.store(set);
  return true;
}
void SetConcurrentDial(bool on) {
  gConcurrentDial.store(on);
}
bool ConcurrentDial() {
  return gConcurrentDial.load();
}

bool tfoUnavailable() {
  static const bool unavailable = !net::FastOpenConnectSupported();
  return unavailable;
}

const Error& ErrNoIPAddress() {
  static const Error& e = *new Error(Error::New("no ip address"));
  return e;
}

const Error& ErrInvalidNetworkStack() {
  static const Error& e = *new Error(Error::New("invalided network stack"));
  return e;
}

namespace {

// The network the options leave: "ip-version" may pin the family.
std::string NetworkFor(std::string_view network, const option& opt) {
  if (opt.network == 4 || opt.network == 6) {
    bool tcp = network.find("tcp") != std::string_view::npos;
    return std::string(tcp ? "tcp" : "udp") + (opt.network == 4 ? "4" : "6");
  }
  return std::string(network);
}

// What the look-up of an address written as text gives for the address itself: it stands for
// itself when its family is the one asked for and IPv6 is not switched off for an IPv6 one.
Status LiteralFits(std::string_view network, const net::IpAddr& ip) {
  auto failed = [](const Error& e) {
    return Fail(Error::WithCause("dns resolve failed: " + e.Text(), e));
  };
  bool only4 = network == "tcp4" || network == "udp4";
  bool only6 = network == "tcp6" || network == "udp6";
  if (only6 && resolver::IPv6Disabled()) return failed(resolver::ErrIPv6Disabled());
  if ((only4 || (!only6 && resolver::IPv6Disabled())) && !ip.Is4()) {
    return failed(resolver::ErrIPVersion());
  }
  if (only6 && !ip.Is6()) return failed(resolver::ErrIPVersion());
  return {};
}

bool KnownNetwork(std::string_view network) {
  return network == "tcp" || network == "udp" || network == "tcp4" || network == "tcp6" ||
         network == "udp4" || network == "udp6";
}

}  // namespace

Task<Result<ConnPtr>> DialContext(context::ContextPtr ctx, std::string_view networkView,
                                  std::string_view addressView, std::vector<Option> options) {
  option opt = Apply(options);
  co_return co_await DialContextWith(std::move(ctx), networkView, addressView, opt);
}

Task<Result<ConnPtr>> DialContextWith(context::ContextPtr ctx, std::string_view networkView,
                                      std::string_view addressView, const option& opt) {
  std::string network = NetworkFor(networkView, opt);
  std::string address(addressView);
  if (ctx == nullptr) ctx = context::Background();
  auto resolved = co_await parseAddr(ctx, network, address, opt.resolver);
  if (!resolved) co_return Fail(resolved.error());

  bool concurrent = ConcurrentDial();
  bool known = KnownNetwork(network);
  // One address leaves every strategy with one attempt: make it directly.
  if (known && resolved->ips.size() == 1) {
    co_return co_await dialContext(ctx, network, resolved->ips.front(), resolved->port, opt);
  }
  if (network == "tcp" || network == "udp") {
    if (concurrent && opt.prefer != 0) {
      co_return co_await dualStackDialContext(ctx, &parallelDialContext, network,
                                              std::move(resolved->ips), resolved->port, opt);
    }
    if (concurrent) {
      co_return co_await parallelDialContext(ctx, network, std::move(resolved->ips), resolved->port,
                                             opt);
    }
    co_return co_await dualStackDialContext(ctx, &serialDialContext, network,
                                            std::move(resolved->ips), resolved->port, opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (concurrent) {
      co_return co_await parallelDialContext(ctx, network, std::move(resolved->ips), resolved->port,
                                             opt);
    }
    co_return co_await serialDialContext(ctx, network, std::move(resolved->ips), resolved->port,
                                         opt);
  }
  co_return Fail(ErrInvalidNetworkStack());
}

namespace {

Task<Result<ConnPtr>> Failed(Error err) {
  co_return Fail(std::move(err));
}

}  // namespace

// No task of its own: the checks never wait, and the one attempt is what the caller awaits.
Task<Result<ConnPtr>> DialIP(context::ContextPtr ctx, std::string_view networkView, net::IpAddr ip,
                             uint16_t port, const option& opt) {
  std::string network = NetworkFor(networkView, opt);
  ip = ip.Unmap();
  if (auto fits = LiteralFits(network, ip); !fits) return Failed(fits.error());
  if (!KnownNetwork(network)) return Failed(ErrInvalidNetworkStack());
  if (ctx == nullptr) ctx = context::Background();
  return dialAddr(std::move(ctx), std::move(network), ip, port, opt);
}

Task<Result<PacketConnPtr>> ListenPacket(context::ContextPtr ctx, std::string_view networkView,
                                         std::string_view addressView, net::SocksAddress rAddrPort,
                                         std::vector<Option> options) {
  option opt = Apply(options);
  std::string network(networkView);
  std::string address(addressView);
  net::ListenConfig config;
  if (opt.addrReuse) {
    config.Control = [](std::string_view, std::string_view, int fd) {
      return sockopt::RawConnReuseaddr(fd);
    };
  }
  net::IpAddr remote = rAddrPort.IsIp() ? rAddrPort.Ip().Unmap() : net::IpAddr();
  std::string iface = InterfaceFor(opt, remote);
  if (remote.IsValid() && remote.IsLoopback()) iface.clear();
  if (!iface.empty()) {
    auto local = opt.fallbackBind
                     ? fallbackBindIfaceToListenConfig(iface, config, network, address, rAddrPort)
                     : bindIfaceToListenConfig(iface, config, network, address, rAddrPort);
    if (!local) co_return Fail(local.error());
    address = std::move(*local);
  }
  if (int32_t mark = MarkFor(opt); mark != 0) {
    bindMarkToListenConfig(mark, config, network, address);
  }
  auto conn = co_await config.ListenPacket(std::move(ctx), network, address);
  if (!conn) co_return Fail(conn.error());
  co_return std::move(*conn);
}

Task<Result<ConnPtr>> Dialer::DialContext(context::ContextPtr ctx, std::string network,
                                          std::string address) {
  co_return co_await dialer::DialContextWith(std::move(ctx), network, address, Opt);
}

Task<Result<PacketConnPtr>> Dialer::ListenPacket(context::ContextPtr ctx, std::string network,
                                                 std::string address, net::SocksAddress rAddrPort) {
  std::vector<Option> options = {WithOption(Opt)};
  co_return co_await dialer::ListenPacket(std::move(ctx), network, address, std::move(rAddrPort),
                                          std::move(options));
}

Dialer NewDialer(std::vector<Option> options) {
  Dialer d;
  d.Opt = Apply(options);
  return d;
}

void bindMarkToDialer(int32_t mark, net::PlatformDialer& dialer, std::string_view,
                      const net::IpAddr&) {
  dialer.Control = ChainControl(
      std::move(dialer.Control),
      [mark](std::string_view, std::string_view, int fd) { return SetMark(fd, mark); });
}

void bindMarkToListenConfig(int32_t mark, net::ListenConfig& config, std::string_view,
                            std::string_view) {
  config.Control = ChainControl(
      std::move(config.Control),
      [mark](std::string_view, std::string_view, int fd) { return SetMark(fd, mark); });
}

}  // namespace tessik::dialer
