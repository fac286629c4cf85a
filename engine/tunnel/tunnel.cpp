#include "tunnel/tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/net/relay.h"
#include "common/net/stream_wrappers.h"
#include "common/sync/latch.h"
#include "component/proxydialer/services.h"
#include "component/resolver/facade.h"
#include "component/resolver/hosts.h"
#include "component/sniffer/dispatcher.h"
#include "constant/rule_type.h"
#include "context/context.h"
#include "log/log.h"
#include "tunnel/dns_dialer.h"
#include "tunnel/nat.h"
#include "tunnel/retry.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/udp.h"

namespace tessik::tunnel {

namespace {

using constant::Metadata;
using constant::MetadataPtr;
using constant::ProxyPtr;
using constant::RulePtr;

constexpr auto kDNSTimeout = std::chrono::seconds(5);
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kEarlyPeek = std::chrono::milliseconds(200);

// Everything a flow reads of the configuration, replaced whole by the setters.
struct State {
  ProxyMap proxies;
  std::shared_ptr<const NamedProxies> named = std::make_shared<const NamedProxies>();  // proxies
  ProviderMap providers;
  RuleList rules;
  SubRuleMap subRules;
  RuleProviderMap ruleProviders;
  SnifferPtr sniffer;
  bool sniffing = false;
};

std::atomic<std::shared_ptr<const State>> gState{std::make_shared<const State>()};
std::mutex gWriteMu;  // serialises the setters' read-modify-write
std::atomic<TunnelStatus> gStatus{TunnelStatus::Suspend};
std::atomic<TunnelMode> gMode{TunnelMode::Rule};
std::atomic<process::FindProcessMode> gProcessMode{process::FindProcessMode::Strict};

// The hold of the configuration being applied, if any (HoldNewConnections).
struct Hold {
  sync::Latch released{1};
  std::chrono::steady_clock::time_point deadline;
};
std::atomic<std::shared_ptr<Hold>> gHold;
std::atomic<size_t> gHeld{0};

template <typename F>
void Modify(F&& change) {
  std::lock_guard lock(gWriteMu);
  auto next = std::make_shared<State>(*gState.load());
  change(*next);
  gState.store(std::move(next));
}

ProxyPtr Find(const ProxyMap& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string NetText(const Metadata& m) {
  return Upper(constant::String(m.NetWork));
}

// Addresses of a hosts entry for `host`, looked up as an address search.
std::optional<net::IpAddr> HostsAddress(const std::string& host) {
  if (host.empty()) return std::nullopt;
  auto found = resolver::ConfiguredHosts()->Search(host, false);
  if (!found.ok || !found.value || found.value->IsDomain) return std::nullopt;
  auto ip = found.value->RandIP();
  if (!ip) return std::nullopt;
  return *ip;
}

// The rules `m` is matched on; `say` logs which.
const RuleList& GetRules(const State& s, const Metadata& m, bool say = true) {
  if (auto it = s.subRules.find(m.SpecialRules); it != s.subRules.end()) {
    if (say) log::Debugln("[Rule] use {} rules", m.SpecialRules);
    return it->second;
  }
  if (say) log::Debugln("[Rule] use default rules");
  return s.rules;
}

// The choice a matched rule makes: none when its adapter is missing, passes the connection on,
// or cannot carry UDP.
std::optional<Choice> Chosen(const State& s, const Metadata& m, const RulePtr& rule,
                             const std::string& target) {
  // The adapter as `s` holds it, and the walk through borrowed pointers: a proxy's count is
  // shared by every worker, and a copy of it costs each of them a trip for its cache line.
  auto found = s.proxies.find(target);
  if (found == s.proxies.end() || found->second == nullptr) return std::nullopt;
  const ProxyPtr& adapter = found->second;
  ProxyPtr unwrapped;  // a group's current member, held while the walk looks at it
  constant::Proxy* walk = adapter.get();
  while (walk != nullptr && walk->Type() != constant::AdapterType::Pass) {
    unwrapped = walk->Unwrap(m, false);
    walk = unwrapped.get();
  }
  if (walk != nullptr) {
    log::Debugln("{} match Pass rule", adapter->Name());
    return std::nullopt;
  }
  if (m.NetWork == constant::NetWork::UDP && !adapter->SupportUDP()) {
    log::Debugln("{} UDP is not supported", adapter->Name());
    return std::nullopt;
  }
  return Choice{adapter, rule};
}

// The rule walk from rule `at` on as far as it goes without waiting. Most rules answer at once:
// the walk then ends here, and only one that must wait for a look-up costs a task.
struct Walked {
  std::optional<Choice> choice;
  size_t waits = 0;  // the rule that must wait, when there is no choice
};

Walked WalkNow(const State& s, Metadata& m, const RuleList& rules, size_t at,
               constant::RuleMatchHelper& helper) {
  for (; at < rules.size(); ++at) {
    const RulePtr& rule = rules[at];
    auto quick = rule->TryMatch(m, helper);
    if (quick.Waits()) return {std::nullopt, at};
    if (!quick.Matched()) continue;
    // The rule's own text, kept by `s`.
    if (auto choice = Chosen(s, m, rule, quick.Adapter())) return {std::move(choice), 0};
  }
  return {Choice{Find(s.proxies, "DIRECT"), nullptr}, 0};
}

// The rest of the walk from a rule that must wait, on the snapshot `s` it was given; holds no
// lock while rules wait on DNS or on the process look-up.
Task<Choice> WalkWaiting(std::shared_ptr<const State> s, MetadataPtr m, const RuleList& rules,
                         size_t at, constant::RuleMatchHelper& helper) {
  for (;;) {
    const RulePtr& rule = rules[at];
    constant::RuleMatch awaited = co_await rule->Match(*m, helper);
    if (awaited.matched) {
      if (auto choice = Chosen(*s, *m, rule, awaited.adapter)) co_return *choice;
    }
    auto next = WalkNow(*s, *m, rules, at + 1, helper);
    if (next.choice) co_return *next.choice;
    at = next.waits;
  }
}

Task<void> FindProcessOf(MetadataPtr m) {
  auto owner = process::FindProcessName(constant::String(m->NetWork), m->SrcIP, m->SrcPort);
  if (!owner) {
    log::Debugln("[Process] find process error for {}: {}", m->String(), owner.error().Text());
    co_return;
  }
  auto slash = owner->Path.find_last_of("/\\");
  m->Process = slash == std::string::npos ? owner->Path : owner->Path.substr(slash + 1);
  m->ProcessPath = owner->Path;
  m->Uid = owner->Uid;
  if (auto pkg = process::FindPackageName(owner->Path)) m->Process = *pkg;
}

class TunnelImpl final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(std::unique_ptr<net::Conn> conn, MetadataPtr metadata) override {
    return tunnel::HandleTCPConn(std::move(conn), std::move(metadata));
  }
  // A sniffer reads the client's first bytes, which only HandleTCPConn has.
  bool DialsTCP(const Metadata&) const override { return ActiveSniffer() == nullptr; }
  Task<Result<std::unique_ptr<net::Conn>>> DialTCP(MetadataPtr metadata) override;
  void HandleUDPPacket(std::unique_ptr<constant::UDPPacket> packet, MetadataPtr m) override {
    tunnel::HandleUDPPacket(std::move(packet), std::move(m));
  }
  Task<void> HandOffUDPPacket(std::unique_ptr<constant::UDPPacket> packet, MetadataPtr m) override {
    return tunnel::HandOffUDPPacket(std::move(packet), std::move(m));
  }
  Task<void> HandOffUDPPacketHere(std::unique_ptr<constant::UDPPacket> packet,
                                  MetadataPtr m) override {
    return tunnel::HandOffUDPPacketHere(std::move(packet), std::move(m));
  }
  constant::NatTable& NatTable() override { return tunnel::FlowTable(); }
};

class DispatcherSniffer final : public Sniffer {
 public:
  explicit DispatcherSniffer(std::shared_ptr<sniffer::Dispatcher> d) : d_(std::move(d)) {}
  bool Enable() const override { return d_->Enabled(); }
  Task<bool> TCPSniff(net::BufferedConn& conn, Metadata& metadata) override {
    return d_->TCPSniff(conn, metadata);
  }
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapter& packet,
                                     constant::PacketSenderPtr sender) override {
    return d_->UDPSniff(packet, std::move(sender));
  }

 private:
  std::shared_ptr<sniffer::Dispatcher> d_;
};

// What the DNS dialer and the proxy dialers see of the tunnel.
class Services final : public DNSDialerTunnel,
                       public proxydialer::Statistics,
                       public proxydialer::ProxyTable {
 public:
  constant::ProxyPtr Proxy(std::string_view name) override {
    return tunnel::Find(gState.load()->proxies, name);
  }
  constant::ProxyPtr Find(std::string_view name) const override {
    return tunnel::Find(gState.load()->proxies, name);
  }
  Task<Result<DNSDialerTunnel::Choice>> ResolveMetadata(MetadataPtr metadata) override {
    auto c = co_await tunnel::ResolveMetadata(std::move(metadata));
    if (!c) co_return Fail(c.error());
    co_return DNSDialerTunnel::Choice{c->proxy, c->rule};
  }
  void LogMetadata(const Metadata& m, const RulePtr& rule,
                   const constant::Connection& conn) override {
    tunnel::LogMetadata(m, rule, conn);
  }
  void LogMetadataErr(const Metadata& m, const RulePtr& rule, const constant::ProxyAdapter& proxy,
                      const Error& err) override {
    tunnel::LogMetadataErr(m, rule, proxy, err);
  }
  std::unique_ptr<constant::Conn> TrackTCP(std::unique_ptr<constant::Conn> conn, MetadataPtr m,
                                           RulePtr rule) override {
    return statistic::NewTCPTracker(std::move(conn), statistic::DefaultManager(), std::move(m),
                                    rule, 0, 0, false);
  }
  std::unique_ptr<constant::PacketConn> TrackUDP(std::unique_ptr<constant::PacketConn> conn,
                                                 MetadataPtr m, RulePtr rule) override {
    return statistic::NewUDPTracker(std::move(conn), statistic::DefaultManager(), std::move(m),
                                    rule, 0, 0, false);
  }
  std::unique_ptr<constant::Conn> NewTCPTracker(std::unique_ptr<constant::Conn> conn,
                                                MetadataPtr m) override {
    return TrackTCP(std::move(conn), std::move(m), nullptr);
  }
  std::unique_ptr<constant::PacketConn> NewUDPTracker(std::unique_ptr<constant::PacketConn> conn,
                                                      MetadataPtr m) override {
    return TrackUDP(std::move(conn), std::move(m), nullptr);
  }
};

}  // namespace

namespace {

// Until the hold is released or its limit passes. The apply's own downloads pass while the
// status lets them: the hold ends only after them.
Task<void> AwaitHold(std::shared_ptr<Hold> hold, constant::Type type) {
  if (type == constant::Type::INNER && IsHandle(type)) co_return;
  using boost::asio::experimental::awaitable_operators::operator||;
  gHeld.fetch_add(1);
  (void)co_await (SleepUntil(hold->deadline) || hold->released.Wait());
  gHeld.fetch_sub(1);
}

}  // namespace

ApplyHold HoldNewConnections(std::chrono::milliseconds limit) {
  auto hold = std::make_shared<Hold>();
  hold->deadline = std::chrono::steady_clock::now() + limit;
  gHold.store(hold);
  struct Release {
    std::shared_ptr<Hold> hold;
    ~Release() {
      std::shared_ptr<Hold> expected = hold;
      gHold.compare_exchange_strong(expected, nullptr);
      hold->released.CountDown();
    }
  };
  auto release = std::make_shared<Release>();
  release->hold = std::move(hold);
  return ApplyHold(std::move(release));
}

size_t HeldStreams() {
  return gHeld.load();
}

bool IsHandle(constant::Type type) {
  auto s = gStatus.load();
  return s == TunnelStatus::Running || (s == TunnelStatus::Inner && type == constant::Type::INNER);
}

std::string DumpMetadata(const Metadata& m) {
  nlohmann::ordered_json j;
  to_json(j, m);
  return j.dump();
}

void FixMetadata(Metadata& m) {
  if (m.DstIP.IsValid() && m.DstIP.Is4In6()) m.DstIP = m.DstIP.Unmap();
  if (auto ip = net::IpAddr::Parse(m.Host)) {
    m.DstIP = ip->Unmap();
    m.Host.clear();
  }
}

namespace {

// A fake address the pool never gave out (or has forgotten) has no destination behind it.
Error MissingFakeRecord(const net::IpAddr& ip) {
  return Errorf("fake DNS record {} missing", ip.String());
}

}  // namespace

Status CheckPreHandle(const Metadata& m) {
  if (!resolver::MappingEnabled() || !m.Host.empty() || !m.DstIP.IsValid()) return {};
  if (!resolver::IsFakeIP(m.DstIP) || resolver::FindHostByIP(m.DstIP)) return {};
  return Fail(MissingFakeRecord(m.DstIP));
}

Status PreHandleMetadata(Metadata& m) {
  if (resolver::MappingEnabled() && m.Host.empty() && m.DstIP.IsValid()) {
    if (auto host = resolver::FindHostByIP(m.DstIP)) {
      m.Host = *host;
      m.DNSMode = constant::DNSMode::Mapping;
      if (resolver::IsFakeIP(m.DstIP)) {
        m.DstIP = net::IpAddr();
        m.DNSMode = constant::DNSMode::FakeIP;
      } else {
        auto found = resolver::ConfiguredHosts()->Search(m.Host, false);
        if (found.value) {
          if (found.value->IsDomain) {
            m.Host = found.value->Domain;
          } else if (auto ip = found.value->RandIP()) {
            m.DstIP = *ip;
          }
        }
      }
    } else if (resolver::IsFakeIP(m.DstIP)) {
      return Fail(MissingFakeRecord(m.DstIP));
    }
    return {};
  }
  if (!m.Host.empty()) {
    auto found = resolver::ConfiguredHosts()->Search(m.Host, true);
    if (found.ok && found.value && found.value->IsDomain) m.Host = found.value->Domain;
  }
  return {};
}

SnifferPtr ActiveSniffer() {
  auto s = gState.load();
  if (s->sniffing && s->sniffer && s->sniffer->Enable()) return s->sniffer;
  return nullptr;
}

SnifferPtr NewDispatcherSniffer(std::shared_ptr<sniffer::Dispatcher> dispatcher) {
  if (dispatcher == nullptr) return nullptr;
  return std::make_shared<DispatcherSniffer>(std::move(dispatcher));
}

std::string_view String(TunnelMode mode) {
  switch (mode) {
    case TunnelMode::Global:
      return "global";
    case TunnelMode::Rule:
      return "rule";
    case TunnelMode::Direct:
      return "direct";
  }
  return "Unknown";
}

Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "global") return TunnelMode::Global;
  if (lower == "rule") return TunnelMode::Rule;
  if (lower == "direct") return TunnelMode::Direct;
  return Fail(Error::New("invalid mode"));
}

std::string_view String(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::Suspend:
      return "suspend";
    case TunnelStatus::Inner:
      return "inner";
    case TunnelStatus::Running:
      return "running";
  }
  return "Unknown";
}

void UpdateProxies(ProxyMap proxies, ProviderMap providers) {
  Modify([&](State& s) {
    s.proxies = std::move(proxies);
    s.named = std::make_shared<const NamedProxies>(s.proxies.begin(), s.proxies.end());
    s.providers = std::move(providers);
  });
}

void UpdateRules(RuleList rules, SubRuleMap subRules, RuleProviderMap ruleProviders) {
  Modify([&](State& s) {
    s.rules = std::move(rules);
    s.subRules = std::move(subRules);
    s.ruleProviders = std::move(ruleProviders);
  });
}

void UpdateSniffer(SnifferPtr sniffer) {
  Modify([&](State& s) {
    s.sniffing = sniffer != nullptr && sniffer->Enable();
    s.sniffer = std::move(sniffer);
  });
}

void SetSniffing(bool on) {
  Modify([&](State& s) {
    if (s.sniffer && s.sniffer->Enable()) s.sniffing = on;
  });
}

void SetMode(TunnelMode mode) {
  gMode.store(mode);
}
void SetFindProcessMode(process::FindProcessMode mode) {
  gProcessMode.store(mode);
}
void OnSuspend() {
  gStatus.store(TunnelStatus::Suspend);
}
void OnInnerLoading() {
  gStatus.store(TunnelStatus::Inner);
}
void OnRunning() {
  gStatus.store(TunnelStatus::Running);
}

TunnelStatus CurrentStatus() {
  return gStatus.load();
}
TunnelMode CurrentMode() {
  return gMode.load();
}
process::FindProcessMode FindProcessMode() {
  return gProcessMode.load();
}
bool IsSniffing() {
  return gState.load()->sniffing;
}
ProxyMap ProxyTable() {
  return gState.load()->proxies;
}
// Built on each call: providers load and update in the background after the configuration is
// installed, and their proxies must be found by name as soon as they are there.
ProxyMap AllProxies() {
  const auto state = gState.load();
  ProxyMap all = state->proxies;
  for (const auto& [_, p] : state->providers) {
    if (!p) continue;
    for (const auto& proxy : p->Proxies()) {
      if (proxy) all[proxy->Name()] = proxy;
    }
  }
  return all;
}
std::shared_ptr<const NamedProxies> SharedAllProxies() {
  auto state = gState.load();
  for (const auto& [_, p] : state->providers) {
    if (!p) continue;
    for (const auto& proxy : p->Proxies()) {
      if (!proxy) continue;
      auto it = state->proxies.find(proxy->Name());
      if (it == state->proxies.end() || it->second != proxy) {
        auto all = AllProxies();
        return std::make_shared<const NamedProxies>(all.begin(), all.end());
      }
    }
  }
  return state->named;
}
constant::ProxyPtr FindNamed(const NamedProxies& proxies, std::string_view name) {
  auto it = std::lower_bound(proxies.begin(), proxies.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it != proxies.end() && it->first == name ? it->second : nullptr;
}
ProviderMap ProviderTable() {
  return gState.load()->providers;
}
RuleList Rules() {
  return gState.load()->rules;
}
RuleProviderMap RuleProviders() {
  return gState.load()->ruleProviders;
}
std::shared_ptr<constant::provider::RuleProvider> FindRuleProvider(std::string_view name) {
  auto state = gState.load();
  auto it = state->ruleProviders.find(name);
  return it == state->ruleProviders.end() ? nullptr : it->second;
}

namespace {

// What the lazy look-ups of one match share: the matching that calls them ends before its
// owner does. Each helper function holds a plain pointer to it, which a function object keeps
// in place without an allocation.
struct Lookups {
  MetadataPtr m;
  bool resolved = false;
  bool wantProcess = false;
};

std::optional<Result<Choice>> SpecialChoice(const State& s, const Metadata& m) {
  if (m.SpecialProxy.empty()) return std::nullopt;
  auto p = Find(s.proxies, m.SpecialProxy);
  if (p == nullptr) return Result<Choice>(Fail(Errorf("proxy {} not found", m.SpecialProxy)));
  return Result<Choice>(Choice{p, nullptr});
}

std::optional<Choice> ModeChoice(const State& s) {
  switch (gMode.load()) {
    case TunnelMode::Global:
      return Choice{Find(s.proxies, "GLOBAL"), nullptr};
    case TunnelMode::Direct:
      return Choice{Find(s.proxies, "DIRECT"), nullptr};
    default:
      return std::nullopt;
  }
}

// A hosts entry for the destination's name gives its address before any rule asks for one.
void ApplyHosts(Lookups& lookups) {
  if (auto ip = HostsAddress(lookups.m->Host)) {
    lookups.m->DstIP = *ip;
    lookups.resolved = true;
  }
}

Task<void> FindProcessOnce(Lookups* lookups) {
  if (!lookups->wantProcess) co_return;
  lookups->wantProcess = false;
  co_await FindProcessOf(lookups->m);
}

// The helper of a walk over `lookups`: the DNS look-up always, the process look-up when the
// process mode leaves it to the rules (neither always nor off).
constant::RuleMatchHelper HelperOf(Lookups* lookups, process::FindProcessMode mode) {
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [lookups]() -> Task<void> {
    auto& m = lookups->m;
    if (lookups->resolved || m->Host.empty() || m->DstIP.IsValid()) co_return;
    lookups->resolved = true;
    auto [ctx, cancel] = context::WithTimeout(context::Background(), kDNSTimeout);
    auto ip =
        co_await resolver::ResolveIPWithResolver(ctx, m->Host, resolver::ConfiguredResolver());
    cancel();
    if (!ip) {
      log::Debugln("[DNS] resolve {} error: {}", m->Host, ip.error().Text());
      co_return;
    }
    log::Debugln("[DNS] {} --> {}", m->Host, ip->String());
    m->DstIP = *ip;
  };
  if (mode != process::FindProcessMode::Always && mode != process::FindProcessMode::Off) {
    helper.FindProcess = [lookups]() { return FindProcessOnce(lookups); };
  }
  return helper;
}

// How far matching `m` goes without a task: the choice (most connections: no look-up is
// needed, or the rules decide before one is), or the rule that must wait for a look-up, from
// which ResolveOn goes on; neither when the process look-up comes first. What it did to `m` (a
// hosts entry's address) ResolveOn does again alike.
struct Resolution {
  std::optional<Result<Choice>> choice;
  std::optional<size_t> waits;
};

Resolution ResolveNow(const State& s, const MetadataPtr& m) {
  if (auto special = SpecialChoice(s, *m)) return {std::move(special), std::nullopt};
  const auto processMode = gProcessMode.load();
  Lookups lookups{m, false, m->Type != constant::Type::INNER};
  if (processMode == process::FindProcessMode::Always && lookups.wantProcess) return {};
  ApplyHosts(lookups);
  if (auto chosen = ModeChoice(s)) return {Result<Choice>(std::move(*chosen)), std::nullopt};
  // The walk asks only whether each look-up is there: it never calls one without waiting.
  auto helper = HelperOf(&lookups, processMode);
  auto now = WalkNow(s, *m, GetRules(s, *m), 0, helper);
  if (now.choice) return {Result<Choice>(std::move(*now.choice)), std::nullopt};
  return {std::nullopt, now.waits};
}

// ResolveMetadata on the snapshot `s` the caller already holds; `from`: the rule where
// ResolveNow's walk stopped to wait, the rules before it having been tried.
Task<Result<Choice>> ResolveOn(std::shared_ptr<const State> s, MetadataPtr m,
                               std::optional<size_t> from = std::nullopt) {
  if (!from) {
    if (auto special = SpecialChoice(*s, *m)) co_return std::move(*special);
  }
  Lookups shared{m, false, m->Type != constant::Type::INNER};
  Lookups* lookups = &shared;
  ApplyHosts(shared);
  const auto processMode = gProcessMode.load();
  if (processMode == process::FindProcessMode::Always) co_await FindProcessOnce(lookups);
  auto helper = HelperOf(lookups, processMode);
  size_t at = 0;
  if (from) {
    at = *from;
  } else {
    if (auto chosen = ModeChoice(*s)) co_return std::move(*chosen);
  }
  // The rules belong to `s`, which the walk keeps.
  const RuleList& rules = GetRules(*s, *m, !from);
  if (!from) {
    auto now = WalkNow(*s, *m, rules, 0, helper);
    if (now.choice) co_return *now.choice;
    at = now.waits;
  }
  co_return co_await WalkWaiting(std::move(s), m, rules, at, helper);
}

}  // namespace

Task<Result<Choice>> ResolveMetadata(MetadataPtr m) {
  return ResolveOn(gState.load(), std::move(m));
}

void LogMetadata(const Metadata& m, const RulePtr& rule, const constant::Connection& conn) {
  // Every connection passes here: skip building the line's parts when nobody would see it.
  if (!log::Wanted(log::LogLevel::INFO)) return;
  std::string net = NetText(m);
  std::string chain = conn.Chains().String();
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", net, m.SourceDetail(), m.RemoteAddress(), chain);
  } else if (rule != nullptr) {
    std::string payload = rule->Payload();
    std::string text(constant::String(rule->RuleType()));
    if (!payload.empty()) text = fmt::format("{}({})", text, payload);
    log::Infoln("[{}] {} --> {} match {} using {}", net, m.SourceDetail(), m.RemoteAddress(), text,
                chain);
  } else if (gMode.load() == TunnelMode::Global) {
    log::Infoln("[{}] {} --> {} using GLOBAL", net, m.SourceDetail(), m.RemoteAddress());
  } else if (gMode.load() == TunnelMode::Direct) {
    log::Infoln("[{}] {} --> {} using DIRECT", net, m.SourceDetail(), m.RemoteAddress());
  } else {
    log::Infoln("[{}] {} --> {} doesn't match any rule using {}", net, m.SourceDetail(),
                m.RemoteAddress(), chain);
  }
}

void LogMetadataErr(const Metadata& m, const RulePtr& rule, const constant::ProxyAdapter& proxy,
                    const Error& err) {
  std::string net = NetText(m);
  if (rule != nullptr) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", net, proxy.Name(),
                constant::String(rule->RuleType()), rule->Payload(), m.SourceDetail(),
                m.RemoteAddress(), err.Text());
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", net, proxy.Name(), m.SourceDetail(),
                m.RemoteAddress(), err.Text());
  }
}

namespace {

// The inbound side of a connection being set up, whose first bytes an outbound that sends its
// handshake with the first write may carry; none when the caller writes them itself.
struct EarlyData {
  std::unique_ptr<net::Conn>* conn = nullptr;
  net::Deadline until = net::kNoDeadline;
  bool mayPeek = false;

  // The inbound with a reader in front, put there on first use: only an outbound that sends a
  // handshake reads ahead of the relay, and every other connection goes without the layer.
  net::BufferedConn& Buffered() const {
    *conn = net::NewBufferedConn(std::move(*conn));
    return static_cast<net::BufferedConn&>(**conn);
  }
};

// What the attempts of one connection's dial share, kept in Connect's frame: the two functions
// Retry holds point to it with one pointer each, which a function object keeps in place without
// an allocation.
struct Attempts {
  const ProxyPtr& proxy;
  const MetadataPtr& m;
  const MetadataPtr& dialMd;
  const RulePtr& rule;
  EarlyData& client;
  int64_t early = 0;
};

using Dialed = Result<std::unique_ptr<constant::Conn>>;

// Whether the outbound just dialled sends its handshake with the first write, which then
// carries the client's first bytes.
bool WantsEarly(const Attempts& a, const Dialed& out) {
  if (!out || a.client.conn == nullptr) return false;
  auto* ec = net::FindCapability<net::EarlyConn>(out->get());
  return ec != nullptr && ec->NeedHandshake();
}

Task<Dialed> SendEarly(Attempts& a, Dialed out) {
  EarlyData& client = a.client;
  net::BufferedConn& conn = client.Buffered();
  if (client.mayPeek && conn.Buffered() == 0 && net::Clock::now() < client.until) {
    (void)conn.SetReadDeadline(client.until);
    auto peeked = co_await conn.Peek(1);
    (void)conn.SetReadDeadline(net::kNoDeadline);
    // Past the wait or at a clean end the client stays as it was. Any other failure (a reset)
    // is reported to this one read alone: the relay would read a clean end in its place and
    // only half-close the far end. Closed, the client ends the relay as that failure would, and
    // nothing is sent for it.
    if (!peeked && !Is(peeked.error(), ErrTimeout()) && !Is(peeked.error(), ErrEOF())) {
      (void)conn.Close();
      co_return out;
    }
  }
  // Written even when the client has sent nothing yet: the empty write still sends the
  // handshake, and a server-first protocol (a banner, a greeting) never opens without it.
  std::vector<uint8_t> copy;
  if (size_t n = conn.Buffered(); n > 0) {
    auto bytes = co_await conn.Peek(n);
    if (!bytes) co_return out;
    copy.assign(bytes->begin(), bytes->end());
  }
  auto w = co_await (*out)->Write(copy);
  if (!w) {
    for (const auto& name : (*out)->Chains()) {
      if (name == "REJECT") co_return out;
    }
    co_return Fail(w.error());
  }
  a.early = static_cast<int64_t>(*w);
  (void)co_await conn.Discard(*w);
  co_return out;
}

// Matches `m` on `state`, dials the proxy chosen with retries and wraps the outbound in its
// tracker. Every failure is logged here.
Task<Result<std::unique_ptr<constant::Conn>>> Connect(std::shared_ptr<const State> state,
                                                      MetadataPtr m, EarlyData client) {
  auto resolved = ResolveNow(*state, m);
  std::optional<Result<Choice>>& found = resolved.choice;
  if (!found) found = co_await ResolveOn(std::move(state), m, resolved.waits);
  Result<Choice>& choice = *found;
  if (!choice || choice->proxy == nullptr) {
    std::string why = choice ? std::string("proxy DIRECT not found") : choice.error().Text();
    log::Warnln("[Metadata] parse failed: {}", why);
    co_return Fail(std::move(why));
  }
  // Held by `choice` until the end.
  const ProxyPtr& proxy = choice->proxy;
  const RulePtr& rule = choice->rule;

  MetadataPtr dialMd = m;
  if (auto ip = HostsAddress(m->Host); ip && !resolver::IsFakeIP(*ip)) {
    m->DstIP = *ip;
    m->DNSMode = constant::DNSMode::Hosts;
    dialMd = constant::Pure(m);
  }

  Attempts attempts{proxy, m, dialMd, rule, client};
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kDialTimeout);
  auto dial = [a = &attempts](context::ContextPtr c) -> Task<Dialed> {
    auto out = co_await a->proxy->DialContext(std::move(c), a->dialMd);
    if (!WantsEarly(*a, out)) co_return out;
    co_return co_await SendEarly(*a, std::move(out));
  };
  auto onError = [a = &attempts](const Error& err) {
    LogMetadataErr(*a->m, a->rule, *a->proxy, err);
  };
  // Most dials succeed at once: the retry and its task only after a first failure, and the
  // first attempt without a task of its own.
  auto remote = co_await proxy->DialContext(ctx, dialMd);
  if (WantsEarly(attempts, remote)) remote = co_await SendEarly(attempts, std::move(remote));
  if (!remote) {
    onError(remote.error());
    if (!ShouldStopRetry(remote.error())) {
      remote = co_await Retry<std::unique_ptr<constant::Conn>>(ctx, dial, onError, nullptr,
                                                               remote.error());
    }
  }
  cancel();
  if (!remote) co_return Fail(remote.error());
  LogMetadata(*m, rule, **remote);
  co_return statistic::NewTCPTracker(std::move(*remote), statistic::DefaultManager(), m, rule,
                                     attempts.early, 0, true);
}

void LogGiveUp(const Metadata& m) {
  log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
               m.SourceDetail(), m.RemoteAddress());
}

}  // namespace

namespace {

// Both ends of a connection that is ready to relay.
struct Ready {
  std::unique_ptr<net::Conn> inbound;
  std::unique_ptr<constant::Conn> outbound;
};

// Everything before the relay: the checks, sniffing, matching and dialling. Its frame ends
// before the relay starts; nothing when the connection ends here.
Task<std::optional<Ready>> Prepare(std::unique_ptr<net::Conn> raw, MetadataPtr m) {
  if (auto hold = gHold.load()) co_await AwaitHold(std::move(hold), m->Type);
  if (!IsHandle(m->Type)) {
    (void)raw->Close();
    co_return std::nullopt;
  }
  std::unique_ptr<net::Conn> owned = std::move(raw);
  // Set when the inbound has a reader in front: a listener's, or the sniffer's below.
  auto* conn = net::LayerCast<net::BufferedConn>(owned.get());
  // Closes the inbound on every way out before the relay, which then owns it.
  struct Closer {
    std::unique_ptr<net::Conn>* c;
    ~Closer() {
      if (c != nullptr && *c != nullptr) (void)(*c)->Close();
    }
  } closer{&owned};

  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: {}", DumpMetadata(*m));
    co_return std::nullopt;
  }
  FixMetadata(*m);
  bool preHandleFailed = false;
  if (auto pre = PreHandleMetadata(*m); !pre) {
    log::Debugln("[Metadata PreHandle] error: {}", pre.error().Text());
    preHandleFailed = true;
  }
  if (conn != nullptr) conn->ResetPeeked();
  auto state = gState.load();
  if (state->sniffing && state->sniffer && state->sniffer->Enable()) {
    if (conn == nullptr) {
      owned = net::NewBufferedConn(std::move(owned));
      conn = static_cast<net::BufferedConn*>(owned.get());
    }
    if (co_await state->sniffer->TCPSniff(*conn, *m)) preHandleFailed = false;
    // Sniffing may wait for the client: match on the state of after it.
    state = gState.load();
  }
  if (preHandleFailed) {
    LogGiveUp(*m);
    co_return std::nullopt;
  }

  // Early data: an outbound that sends its handshake with the first write carries the
  // client's first bytes when they come within 200 ms of here (matching and dialling count
  // against that time). No other outbound waits for them or reads them: the relay carries
  // them, spliced where it can, and most connections never pay for a timer and a read.
  EarlyData early{&owned, net::DeadlineAfter(kEarlyPeek), conn == nullptr || !conn->Peeked()};
  auto tracked = co_await Connect(std::move(state), m, early);
  if (!tracked) co_return std::nullopt;
  closer.c = nullptr;
  co_return Ready{std::move(owned), std::move(*tracked)};
}

}  // namespace

Task<void> HandleTCPConn(std::unique_ptr<net::Conn> raw, MetadataPtr m) {
  auto ready = co_await Prepare(std::move(raw), std::move(m));
  if (!ready) co_return;
  // An idle connection may be held for hours: the set-up's frame (matching, dialling,
  // retries) has ended, and this one holds little beside the relay's. Relaying in this task
  // rather than one of its own spares a task's start per connection.
  co_await net::Relay(std::move(ready->inbound), std::move(ready->outbound));
}

namespace {

// HandleTCPConn's way to a destination without a client connection to relay: the caller's own
// first write carries an outbound's handshake.
Task<Result<std::unique_ptr<net::Conn>>> DialTCP(MetadataPtr m) {
  if (auto hold = gHold.load()) co_await AwaitHold(std::move(hold), m->Type);
  if (!IsHandle(m->Type)) co_return Fail("tunnel is not running");
  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: {}", DumpMetadata(*m));
    co_return Fail("metadata not valid");
  }
  FixMetadata(*m);
  if (auto pre = PreHandleMetadata(*m); !pre) {
    log::Debugln("[Metadata PreHandle] error: {}", pre.error().Text());
    LogGiveUp(*m);
    co_return Fail(pre.error());
  }
  auto tracked = co_await Connect(gState.load(), m, {});
  if (!tracked) co_return Fail(tracked.error());
  co_return std::unique_ptr<net::Conn>(std::move(*tracked));
}

}  // namespace

Task<Result<std::unique_ptr<net::Conn>>> TunnelImpl::DialTCP(MetadataPtr metadata) {
  return tunnel::DialTCP(std::move(metadata));
}

constant::Tunnel& Default() {
  static TunnelImpl tunnel;
  static const bool installed = [] {
    auto services = std::make_shared<Services>();
    SetDNSDialerTunnel(services);
    proxydialer::SetStatistics(services);
    proxydialer::SetProxyTable(services);
    return true;
  }();
  (void)installed;
  return tunnel;
}

}  // namespace tessik::tunnel
