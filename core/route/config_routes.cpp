// The endpoints that read and change the configuration, proxies and groups, proxy and rule
// providers, and rules.

#include <chrono>
#include <sstream>

#include "adapter/inbound/access.h"
#include "adapter/outboundgroup/group.h"
#include "adapter/provider/provider.h"
#include "common/format.h"
#include "common/net/prefix.h"
#include "common/utils/json.h"
#include "common/utils/ranges.h"
#include "component/dialer/dialer.h"
#include "component/process/process.h"
#include "component/profile/cachefile/cache_file.h"
#include "component/resolver/resolver.h"
#include "config/general.h"
#include "constant/path.h"
#include "constant/rule.h"
#include "constant/test_url.h"
#include "constant/tun.h"
#include "context/context.h"
#include "core/common.h"
#include "core/executor.h"
#include "core/route/call.h"
#include "core/route/route.h"
#include "hub/executor/general.h"
#include "listener/listener.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tessik::core::route {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::shared_ptr<outboundgroup::ProxyGroup> AsGroup(const constant::ProxyPtr& proxy) {
  if (!proxy) return nullptr;
  return std::dynamic_pointer_cast<outboundgroup::ProxyGroup>(proxy->Adapter());
}

std::shared_ptr<constant::Tunnel> TunnelHandler() {
  // The process-wide tunnel outlives every listener; the pointer only lends it.
  return std::shared_ptr<constant::Tunnel>(&tunnel::Default(), [](constant::Tunnel*) {});
}

// One JSON value from the front of the body; what follows it is not looked at.
std::optional<json> DecodeBody(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    json value;
    in >> value;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The body as a JSON object, or nullopt after answering: 413 above `limit` (a body is never
// held beyond it), 400 "Body invalid" when it is no JSON object.
Task<std::optional<json>> ReadObject(Call& call, size_t limit) {
  auto body = co_await readBody(call, limit);
  if (body && !*body) {
    co_await replyError(call, 413, "payload too large");
    co_return std::nullopt;
  }
  std::optional<json> value;
  if (body) value = DecodeBody(**body);
  if (!value || !value->is_object()) {
    co_await replyError(call, 400, "Body invalid");
    co_return std::nullopt;
  }
  co_return value;
}

// Typed reads of an optional key; a present value of the wrong type fails the whole body.
struct Reader {
  const json& object;
  bool ok = true;

  const json* Get(const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::optional<bool> Bool(const char* key) {
    auto v = Get(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) return ok = false, std::nullopt;
    return v->get<bool>();
  }
  std::optional<int64_t> Int(const char* key) {
    auto v = Get(key);
    if (!v) return std::nullopt;
    if (!v->is_number_integer()) return ok = false, std::nullopt;
    return v->get<int64_t>();
  }
  std::optional<std::string> Text(const char* key) {
    auto v = Get(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return ok = false, std::nullopt;
    return v->get<std::string>();
  }
  std::optional<std::vector<std::string>> Texts(const char* key) {
    auto v = Get(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) return ok = false, std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) return ok = false, std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  std::optional<std::vector<net::Prefix>> Prefixes(const char* key) {
    auto texts = Texts(key);
    if (!texts) return std::nullopt;
    std::vector<net::Prefix> out;
    for (const auto& t : *texts) {
      auto p = net::Prefix::Parse(t);
      if (!p) return ok = false, std::nullopt;
      out.push_back(*p);
    }
    return out;
  }
};

// --- look-ups ---

// Answers 404 for what nothing bears.
template <typename Ptr>
Task<bool> Found(Call& call, const Ptr& found) {
  if (found) co_return true;
  co_await replyError(call, 404, "Resource not found");
  co_return false;
}

// {"<key>":{"<name>":<json>,...}} over a name-ordered table, skipping empty entries;
// `appendJson` writes an entry's JSON at the end of the text.
template <typename Table, typename AppendJson>
std::string JsonTable(std::string_view key, const Table& table, AppendJson appendJson) {
  std::string out = "{";
  utils::AppendQuotedJSON(out, key);
  out += ":{";
  bool first = true;
  for (const auto& [name, value] : table) {
    if (!value) continue;
    if (!first) out += ',';
    first = false;
    utils::AppendQuotedJSON(out, name);
    out += ':';
    appendJson(out, *value);
  }
  out += "}}";
  return out;
}

constant::ProxyPtr FindProxy(const std::string& name) {
  return tunnel::FindNamed(*tunnel::SharedAllProxies(), name);
}

std::shared_ptr<constant::provider::ProxyProvider> FindProvider(const std::string& name) {
  auto table = tunnel::ProviderTable();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

constant::ProxyPtr FindProviderProxy(const constant::provider::ProxyProvider& provider,
                                     const std::string& name) {
  for (const auto& proxy : provider.Proxies()) {
    if (proxy && proxy->Name() == name) return proxy;
  }
  return nullptr;
}

std::string ProxyJSON(const constant::Proxy& proxy) {
  std::string out;
  if (!proxy.AppendJSON(out)) return "null";
  return out;
}

void AppendProviderJSON(std::string& out, const constant::provider::ProxyProvider& provider) {
  if (auto* own = dynamic_cast<const provider::baseProvider*>(&provider)) {
    if (own->AppendJSON(out)) return;
  }
  // A provider without its own JSON form: what every provider can tell.
  out += "{\"name\":";
  utils::AppendQuotedJSON(out, provider.Name());
  out += ",\"proxies\":[";
  bool first = true;
  for (const auto& proxy : provider.Proxies()) {
    if (!proxy) continue;
    if (!first) out += ',';
    first = false;
    const size_t mark = out.size();
    if (!proxy->AppendJSON(out)) {
      out.resize(mark);
      out += "null";
    }
  }
  out += "],\"testUrl\":";
  utils::AppendQuotedJSON(out, provider.HealthCheckURL());
  out += ",\"type\":";
  utils::AppendQuotedJSON(out, String(provider.Type()));
  out += ",\"vehicleType\":";
  utils::AppendQuotedJSON(out, String(provider.VehicleType()));
  out += '}';
}

void AppendRuleProviderJSON(std::string& out, const constant::provider::RuleProvider& provider) {
  ordered_json j;
  j["behavior"] = std::string(String(provider.Behavior()));
  j["name"] = provider.Name();
  j["ruleCount"] = provider.Count();
  j["type"] = std::string(String(provider.Type()));
  j["vehicleType"] = std::string(String(provider.VehicleType()));
  out += utils::DumpJSON(j);
}

// --- configs ---

Task<void> getConfigs(Call& call) {
  co_await replyJSON(call,
                     utils::HTMLSafeJSON(config::GeneralJSON(tessik::executor::GetGeneral())));
}

Task<void> updateConfigs(Call& call) {
  auto body = co_await ReadObject(call, kConfigBodyLimit);
  if (!body) co_return;
  Reader reader{*body};
  std::string path = reader.Text("path").value_or("");
  std::string payload = reader.Text("payload").value_or("");
  if (!reader.ok) {
    co_await replyError(call, 400, "Body invalid");
    co_return;
  }
  std::function<Result<executor::ConfigPtr>()> parse;
  if (!payload.empty()) {
    parse = [payload] { return executor::Parse(payload); };
  } else {
    auto& paths = constant::path();
    if (!path.empty()) {
      if (path.front() != '/') {
        co_await replyError(call, 400, "path is not a absolute path");
        co_return;
      }
      if (!paths.IsSafePath(path)) {
        co_await replyError(call, 400, paths.NotSafePath(path).Text());
        co_return;
      }
    } else {
      path = paths.Resolve(paths.Config());
    }
    parse = [path] { return executor::ParseWithPath(path); };
  }
  if (auto st = co_await reloadConfig(std::move(parse)); !st) {
    co_await replyError(call, 400, st.error().Text());
    co_return;
  }
  co_await replyNoContent(call);
}

template <typename E>
bool ParseEnum(const std::optional<std::string>& text, std::optional<E>& out,
               Result<E> (*parse)(std::string_view)) {
  if (!text) return true;
  auto v = parse(*text);
  if (!v) return false;
  out = *v;
  return true;
}

Result<tunnel::TunnelMode> ParseModeAnyCase(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tunnel::ParseTunnelMode(lower);
}

Result<log::LogLevel> ParseLevelAnyCase(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  log::LogLevel level;
  if (auto st = log::UnmarshalText(lower, level); !st) return Fail(st.error());
  return level;
}

Result<process::FindProcessMode> ParseProcessModeAnyCase(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return process::ParseFindProcessMode(lower);
}

// The keys of a TUN or TUIC object that must decode even though only "enable" is applied
// here: a malformed value refuses the whole body.
bool CheckTunObject(const json& tun) {
  Reader r{tun};
  if (auto stack = r.Text("stack")) {
    constant::TUNStack parsed;
    if (!constant::UnmarshalText(*stack, parsed)) return false;
  }
  (void)r.Text("device");
  (void)r.Texts("dns-hijack");
  for (const char* key : {"auto-route", "auto-detect-interface", "gso", "auto-redirect",
                          "strict-route", "endpoint-independent-nat", "recvmsgx", "sendmsgx"}) {
    (void)r.Bool(key);
  }
  for (const char* key :
       {"mtu", "gso-max-size", "iproute2-table-index", "iproute2-rule-index",
        "auto-redirect-input-mark", "auto-redirect-output-mark",
        "auto-redirect-iproute2-fallback-rule-index", "udp-timeout", "file-descriptor"}) {
    (void)r.Int(key);
  }
  for (const char* key :
       {"inet6-address", "route-address", "route-exclude-address", "inet4-route-address",
        "inet6-route-address", "inet4-route-exclude-address", "inet6-route-exclude-address"}) {
    (void)r.Prefixes(key);
  }
  (void)r.Bool("enable");
  return r.ok;
}

bool CheckTuicObject(const json& tuic) {
  Reader r{tuic};
  (void)r.Bool("enable");
  for (const char* key :
       {"listen", "certificate", "private-key", "congestion-controller", "bbr-profile"}) {
    (void)r.Text(key);
  }
  for (const char* key :
       {"max-idle-time", "authentication-timeout", "max-udp-relay-packet-size", "cwnd"}) {
    (void)r.Int(key);
  }
  (void)r.Texts("token");
  (void)r.Texts("alpn");
  if (const json* users = r.Get("users")) {
    if (!users->is_object()) return false;
    for (const auto& [k, v] : users->items()) {
      if (!v.is_string()) return false;
    }
  }
  return r.ok;
}

Task<void> patchConfigs(Call& call) {
  auto body = co_await ReadObject(call, kBodyLimit);
  if (!body) co_return;
  Reader r{*body};
  auto port = r.Int("port");
  auto socksPort = r.Int("socks-port");
  auto redirPort = r.Int("redir-port");
  auto tproxyPort = r.Int("tproxy-port");
  auto mixedPort = r.Int("mixed-port");
  auto ssConfig = r.Text("ss-config");
  auto vmessConfig = r.Text("vmess-config");
  (void)r.Text("tcptun-config");
  (void)r.Text("udptun-config");
  auto allowLan = r.Bool("allow-lan");
  auto skipAuth = r.Prefixes("skip-auth-prefixes");
  auto lanAllowed = r.Prefixes("lan-allowed-ips");
  auto lanDisallowed = r.Prefixes("lan-disallowed-ips");
  auto bindAddress = r.Text("bind-address");
  auto ipv6 = r.Bool("ipv6");
  auto sniffing = r.Bool("sniffing");
  auto tcpConcurrent = r.Bool("tcp-concurrent");
  auto interfaceName = r.Text("interface-name");
  std::optional<tunnel::TunnelMode> mode;
  std::optional<log::LogLevel> level;
  std::optional<process::FindProcessMode> processMode;
  bool ok = r.ok && ParseEnum(r.Text("mode"), mode, ParseModeAnyCase) &&
            ParseEnum(r.Text("log-level"), level, ParseLevelAnyCase) &&
            ParseEnum(r.Text("find-process-mode"), processMode, ParseProcessModeAnyCase) && r.ok;
  const json* tun = r.Get("tun");
  const json* tuic = r.Get("tuic-server");
  if (tun && (!tun->is_object() || !CheckTunObject(*tun))) ok = false;
  if (tuic && (!tuic->is_object() || !CheckTuicObject(*tuic))) ok = false;
  const auto portOk = [](const std::optional<int64_t>& p) {
    return !p || (*p >= 0 && *p <= 65535);
  };
  if (!portOk(port) || !portOk(socksPort) || !portOk(redirPort) || !portOk(tproxyPort) ||
      !portOk(mixedPort)) {
    ok = false;
  }
  if (!ok) {
    co_await replyError(call, 400, "Body invalid");
    co_return;
  }

  // The listener layer expects its callers to hold the run-lock, like the actions do.
  auto guard = co_await RunLock().Lock();
  if (allowLan) listener::SetAllowLan(*allowLan);
  if (skipAuth) inbound::SetSkipAuthPrefixes(*skipAuth);
  if (lanAllowed) inbound::SetAllowedIPs(*lanAllowed);
  if (lanDisallowed) inbound::SetDisAllowedIPs(*lanDisallowed);
  if (bindAddress) listener::SetBindAddress(*bindAddress);
  if (sniffing) tunnel::SetSniffing(*sniffing);
  if (tcpConcurrent) dialer::SetConcurrentDial(*tcpConcurrent);
  if (interfaceName) dialer::SetGlobalInterfaceName(*interfaceName);

  auto handler = TunnelHandler();
  const auto ports = listener::GetPorts();
  auto pick = [](const std::optional<int64_t>& v, int current) {
    return v ? static_cast<int>(*v) : current;
  };
  listener::ReCreateHTTP(pick(port, ports.Port), handler);
  listener::ReCreateSocks(pick(socksPort, ports.SocksPort), handler);
  listener::ReCreateRedir(pick(redirPort, ports.RedirPort), handler);
  listener::ReCreateTProxy(pick(tproxyPort, ports.TProxyPort), handler);
  listener::ReCreateMixed(pick(mixedPort, ports.MixedPort), handler);
  auto tunConf = listener::GetTunConf();
  if (tun) tunConf.Enable = Reader{*tun}.Bool("enable").value_or(false);
  (void)listener::ReCreateTun(tunConf, handler);
  listener::ReCreateShadowSocks(ssConfig.value_or(ports.ShadowSocksConfig), handler);
  listener::ReCreateVmess(vmessConfig.value_or(ports.VmessConfig), handler);
  auto tuicConf = listener::GetTuicConf();
  if (tuic) {
    Reader t{*tuic};
    tuicConf.Enable = t.Bool("enable").value_or(false);
    if (auto v = t.Text("listen")) tuicConf.Listen = *v;
    if (auto v = t.Texts("token")) tuicConf.Token = *v;
    if (auto v = t.Text("certificate")) tuicConf.Certificate = *v;
    if (auto v = t.Text("private-key")) tuicConf.PrivateKey = *v;
    if (auto v = t.Text("congestion-controller")) tuicConf.CongestionController = *v;
    if (auto v = t.Int("max-idle-time")) tuicConf.MaxIdleTime = static_cast<int>(*v);
    if (auto v = t.Int("authentication-timeout")) {
      tuicConf.AuthenticationTimeout = static_cast<int>(*v);
    }
    if (auto v = t.Texts("alpn")) tuicConf.ALPN = *v;
    if (auto v = t.Int("max-udp-relay-packet-size")) {
      tuicConf.MaxUdpRelayPacketSize = static_cast<int>(*v);
    }
    if (auto v = t.Int("cwnd")) tuicConf.CWND = static_cast<int>(*v);
  }
  listener::ReCreateTuic(tuicConf, handler);

  if (mode) tunnel::SetMode(*mode);
  if (processMode) tunnel::SetFindProcessMode(*processMode);
  if (level) log::SetLevel(*level);
  if (ipv6) resolver::SetIPv6Disabled(!*ipv6);
  co_await replyNoContent(call);
}

// --- proxies and groups ---

Task<void> getProxies(Call& call) {
  std::string out = R"({"proxies":)";
  AppendProxyTable(out, *tunnel::SharedAllProxies(), BrokenEntry::Null);
  out += '}';
  co_await replyJSON(call, std::move(out));
}

Task<void> getProxy(Call& call) {
  auto proxy = FindProxy(call.Param("name"));
  if (!co_await Found(call, proxy)) co_return;
  co_await replyJSON(call, ProxyJSON(*proxy));
}

Task<void> updateProxy(Call& call) {
  auto proxy = FindProxy(call.Param("name"));
  if (!co_await Found(call, proxy)) co_return;
  auto body = co_await ReadObject(call, kBodyLimit);
  if (!body) co_return;
  std::optional<std::string> name;
  {
    Reader r{*body};
    name = r.Text("name");
    if (!r.ok) name.reset();
    if (r.ok && !name) name = "";
  }
  if (!name) {
    co_await replyError(call, 400, "Body invalid");
    co_return;
  }
  auto selectable = AsSelectable(proxy);
  if (!selectable) {
    co_await replyError(call, 400, "Must be a Selector");
    co_return;
  }
  if (auto st = co_await selectable->Set(*name); !st) {
    co_await replyError(call, 400, fmt::format("Selector update error: {}", st.error().Text()));
    co_return;
  }
  auto group = proxy->Name();
  auto job = [group, chosen = *name] {
    cachefile::Cache().SetSelected(group, chosen);
    return true;
  };
  (void)co_await OffWorker(std::move(job));
  co_await replyNoContent(call);
}

// Clears the fixed choice of a settable group that picks by itself; false for other proxies.
Task<bool> Unfix(const constant::ProxyPtr& proxy) {
  auto selectable = AsSelectable(proxy);
  if (!selectable || proxy->Type() == constant::AdapterType::Selector) co_return false;
  selectable->ForceSet("");
  auto group = proxy->Name();
  auto job = [group] {
    cachefile::Cache().SetSelected(group, "");
    return true;
  };
  (void)co_await OffWorker(std::move(job));
  co_return true;
}

Task<void> unfixedProxy(Call& call) {
  auto proxy = FindProxy(call.Param("name"));
  if (!co_await Found(call, proxy)) co_return;
  if (!co_await Unfix(proxy)) {
    co_await replyError(call, 400, "Body invalid");
    co_return;
  }
  co_await replyNoContent(call);
}

struct DelayQuery {
  std::string url;
  int64_t timeout = 0;
  utils::IntRanges<uint16_t> expected;
};

std::optional<DelayQuery> ParseDelayQuery(const Call& call, int64_t min, int64_t max) {
  DelayQuery q;
  q.url = call.Query("url");
  std::string timeout = call.Query("timeout");
  if (timeout.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long parsed = std::strtoll(timeout.c_str(), &end, 10);
  if (errno != 0 || end != timeout.c_str() + timeout.size() || parsed < min || parsed > max) {
    return std::nullopt;
  }
  q.timeout = parsed;
  auto expected = utils::NewUnsignedRanges<uint16_t>(call.Query("expected"));
  if (!expected) return std::nullopt;
  q.expected = std::move(*expected);
  return q;
}

Task<void> TestProxy(Call& call, constant::ProxyPtr proxy) {
  auto query = ParseDelayQuery(call, INT16_MIN, INT16_MAX);
  if (!query) {
    co_await replyError(call, 400, "Body invalid");
    co_return;
  }
  const auto limit = std::chrono::milliseconds(query->timeout);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto [ctx, cancel] = context::WithTimeout(context::Background(), limit);
  auto delay = co_await proxy->URLTest(ctx, query->url, query->expected);
  cancel();
  if (std::chrono::steady_clock::now() >= deadline) {
    co_await replyError(call, 504, "Timeout");
    co_return;
  }
  if (!delay || *delay == 0) {
    co_await replyError(call, 503, "An error occurred in the delay test");
    co_return;
  }
  co_await replyJSON(call, fmt::format("{{\"delay\":{}}}", *delay));
}

Task<void> getProxyDelay(Call& call) {
  auto proxy = FindProxy(call.Param("name"));
  if (!co_await Found(call, proxy)) co_return;
  co_await TestProxy(call, proxy);
}

Task<void> getGroups(Call& call) {
  std::string out = "{\"proxies\":[";
  bool first = true;
  for (const auto& [name, proxy] : tunnel::ProxyTable()) {
    if (!AsGroup(proxy)) continue;
    if (!first) out += ',';
    first = false;
    out += ProxyJSON(*proxy);
  }
  out += "]}";
  co_await replyJSON(call, out);
}

constant::ProxyPtr FindGroup(const Call& call) {
  auto proxy = FindProxy(call.Param("name"));
  return AsGroup(proxy) ? proxy : nullptr;
}

Task<void> getGroup(Call& call) {
  auto group = FindGroup(call);
  if (!co_await Found(call, group)) co_return;
  co_await replyJSON(call, ProxyJSON(*group));
}

Task<void> getGroupDelay(Call& call) {
  auto group = FindGroup(call);
  if (!co_await Found(call, group)) co_return;
  (void)co_await Unfix(group);
  auto query = ParseDelayQuery(call, INT32_MIN, INT32_MAX);
  if (!query) {
    co_await replyError(call, 400, "Body invalid");
    co_return;
  }
  // The request's own connection does not bound the test here: the server gives handlers no
  // signal of a client that left, so the time limit is the bound.
  auto [ctx, cancel] =
      context::WithTimeout(context::Background(), std::chrono::milliseconds(query->timeout));
  auto delays = co_await AsGroup(group)->URLTest(ctx, query->url, query->expected);
  cancel();
  if (!delays) {
    co_await replyError(call, 504, delays.error().Text());
    co_return;
  }
  ordered_json j = ordered_json::object();
  for (const auto& [member, delay] : *delays) j[member] = delay;
  co_await replyJSON(call, utils::DumpJSON(j));
}

// --- providers ---

Task<void> getProviders(Call& call) {
  co_await replyJSON(call, JsonTable("providers", tunnel::ProviderTable(), AppendProviderJSON));
}

Task<void> getProvider(Call& call) {
  auto provider = FindProvider(call.Param("providerName"));
  if (!co_await Found(call, provider)) co_return;
  std::string out;
  AppendProviderJSON(out, *provider);
  co_await replyJSON(call, std::move(out));
}

Task<void> updateProvider(Call& call) {
  auto provider = FindProvider(call.Param("providerName"));
  if (!co_await Found(call, provider)) co_return;
  if (auto st = co_await provider->Update(); !st) {
    co_await replyError(call, 503, st.error().Text());
    co_return;
  }
  co_await replyNoContent(call);
}

Task<void> healthCheckProvider(Call& call) {
  auto provider = FindProvider(call.Param("providerName"));
  if (!co_await Found(call, provider)) co_return;
  co_await provider->HealthCheck();
  co_await replyNoContent(call);
}

Task<void> getProviderProxy(Call& call) {
  auto provider = FindProvider(call.Param("providerName"));
  auto proxy = provider ? FindProviderProxy(*provider, call.Param("name")) : nullptr;
  if (!co_await Found(call, proxy)) co_return;
  co_await replyJSON(call, ProxyJSON(*proxy));
}

Task<void> getProviderProxyDelay(Call& call) {
  auto provider = FindProvider(call.Param("providerName"));
  auto proxy = provider ? FindProviderProxy(*provider, call.Param("name")) : nullptr;
  if (!co_await Found(call, proxy)) co_return;
  co_await TestProxy(call, proxy);
}

Task<void> getRuleProviders(Call& call) {
  co_await replyJSON(call, JsonTable("providers", tunnel::RuleProviders(), AppendRuleProviderJSON));
}

Task<void> updateRuleProvider(Call& call) {
  auto provider = tunnel::FindRuleProvider(call.Param("name"));
  if (!co_await Found(call, provider)) co_return;
  if (auto st = co_await provider->Update(); !st) {
    co_await replyError(call, 503, st.error().Text());
    co_return;
  }
  co_await replyNoContent(call);
}

// --- rules ---

std::string RuleTime(std::chrono::system_clock::time_point t) {
  if (t.time_since_epoch().count() == 0) return "0001-01-01T00:00:00Z";
  return format::Rfc3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

Task<void> getRules(Call& call) {
  ordered_json list = ordered_json::array();
  auto rules = tunnel::Rules();
  for (size_t i = 0; i < rules.size(); ++i) {
    constant::RulePtr rule = rules[i];
    if (!rule) continue;
    ordered_json one;
    one["index"] = i;
    one["type"] = std::string(String(rule->RuleType()));
    one["payload"] = rule->Payload();
    one["proxy"] = rule->Adapter();
    one["size"] = -1;
    if (auto wrapper = std::dynamic_pointer_cast<constant::RuleWrapper>(rule)) {
      ordered_json extra;
      extra["disabled"] = wrapper->IsDisabled();
      extra["hitCount"] = wrapper->HitCount();
      extra["hitAt"] = RuleTime(wrapper->HitAt());
      extra["missCount"] = wrapper->MissCount();
      extra["missAt"] = RuleTime(wrapper->MissAt());
      one["extra"] = std::move(extra);
      rule = wrapper->Unwrap();
    }
    if (rule && (rule->RuleType() == constant::RuleType::GEOSITE ||
                 rule->RuleType() == constant::RuleType::GEOIP)) {
      if (auto group = std::dynamic_pointer_cast<constant::RuleGroup>(rule)) {
        one["size"] = group->GetRecodeSize();
      }
    }
    list.push_back(std::move(one));
  }
  ordered_json j;
  j["rules"] = std::move(list);
  co_await replyJSON(call, utils::DumpJSON(j));
}

Task<void> disableRules(Call& call) {
  auto body = co_await ReadObject(call, kBodyLimit);
  if (!body) co_return;
  std::vector<std::pair<int64_t, bool>> changes;
  bool ok = true;
  if (ok) {
    for (const auto& [key, value] : body->items()) {
      char* end = nullptr;
      errno = 0;
      long long index = std::strtoll(key.c_str(), &end, 10);
      if (key.empty() || errno != 0 || end != key.c_str() + key.size() || !value.is_boolean()) {
        ok = false;
        break;
      }
      changes.emplace_back(index, value.get<bool>());
    }
  }
  if (!ok) {
    co_await replyError(call, 400, "Body invalid");
    co_return;
  }
  auto rules = tunnel::Rules();
  for (const auto& [index, disabled] : changes) {
    if (index < 0 || static_cast<size_t>(index) >= rules.size()) continue;
    if (auto wrapper = std::dynamic_pointer_cast<constant::RuleWrapper>(rules[index])) {
      wrapper->SetDisabled(disabled);
    }
  }
  co_await replyNoContent(call);
}

}  // namespace

std::vector<RouteDef> configRoutes() {
  return {
      {"GET", "/configs", getConfigs},
      {"PUT", "/configs", updateConfigs},
      {"PATCH", "/configs", patchConfigs},
      {"GET", "/proxies", getProxies},
      {"GET", "/proxies/{name}", getProxy},
      {"PUT", "/proxies/{name}", updateProxy},
      {"DELETE", "/proxies/{name}", unfixedProxy},
      {"GET", "/proxies/{name}/delay", getProxyDelay},
      {"GET", "/group", getGroups},
      {"GET", "/group/{name}", getGroup},
      {"GET", "/group/{name}/delay", getGroupDelay},
      {"GET", "/rules", getRules},
      {"PATCH", "/rules/disable", disableRules},
      {"GET", "/providers/proxies", getProviders},
      {"GET", "/providers/proxies/{providerName}", getProvider},
      {"PUT", "/providers/proxies/{providerName}", updateProvider},
      {"GET", "/providers/proxies/{providerName}/healthcheck", healthCheckProvider},
      {"GET", "/providers/proxies/{providerName}/{name}", getProviderProxy},
      {"GET", "/providers/proxies/{providerName}/{name}/healthcheck", getProviderProxyDelay},
      {"GET", "/providers/rules", getRuleProviders},
      {"PUT", "/providers/rules/{name}", updateRuleProvider},
  };
}

}  // namespace tessik::core::route
