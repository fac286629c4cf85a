#include "adapter/adapter.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/format.h"
#include "common/httpclient/client.h"
#include "common/httpclient/transport.h"
#include "common/net/host_port.h"
#include "common/utils/json.h"
#include "component/ca/ca.h"
#include "component/ntp/ntp.h"
#include "constant/json_fields.h"
#include "log/log.h"

namespace tessik::adapter {

namespace {

using namespace std::chrono_literals;

std::atomic<bool>& UnifiedDelaySwitch() {
  static std::atomic<bool> on{false};
  return on;
}

struct Hook {
  std::mutex mu;  // guards hook; taken only to copy it
  DelayHook hook;
};

Hook& GlobalHook() {
  static Hook* const h = new Hook();
  return *h;
}

DelayHook CurrentHook() {
  std::lock_guard lock(GlobalHook().mu);
  return GlobalHook().hook;
}

// What one measurement gives the recording step.
struct Measured {
  uint16_t delay = 0;
  std::optional<Error> err;
  bool satisfied = false;
};

// The test's one connection, handed to the HTTP transport on its first dial.
struct TestConn {
  std::unique_ptr<net::Conn> conn;
  ~TestConn() {
    if (conn) (void)conn->Close();
  }
};

Task<Result<std::unique_ptr<net::Conn>>> TakeTestConn(std::shared_ptr<TestConn> test) {
  if (!test->conn) co_return Fail("the test connection is already in use");
  co_return std::move(test->conn);
}

// Sends the HEAD request once under its own 30-second bound; the body is read to its end and
// closed so the connection can serve the next request.
Task<Result<std::unique_ptr<httpclient::Response>>> Head(const httpclient::Client& client,
                                                         context::ContextPtr ctx,
                                                         const std::string& url) {
  auto [bounded, cancel] = context::WithTimeout(ctx, 30s);
  auto req = httpclient::NewRequest(bounded, "HEAD", url);
  if (!req) {
    cancel();
    co_return Fail(req.error());
  }
  auto resp = co_await client.Do(std::shared_ptr<httpclient::Request>(std::move(*req)));
  if (resp) {
    uint8_t sink[512];
    for (;;) {
      auto n = co_await (*resp)->Body->Read(sink);
      if (!n) break;
    }
    (*resp)->Body->Close();
  }
  cancel();
  co_return resp;
}

Task<Measured> Measure(std::shared_ptr<constant::ProxyAdapter> adapter, context::ContextPtr ctx,
                       std::string url, utils::IntRanges<uint16_t> expected, bool unified) {
  Measured out;
  auto metadata = urlToMetadata(url);
  if (!metadata) {
    out.err = metadata.error();
    co_return out;
  }
  auto start = std::chrono::steady_clock::now();
  auto dialed = co_await adapter->DialContext(ctx, *metadata);
  if (!dialed) {
    out.err = dialed.error();
    co_return out;
  }
  auto test = std::make_shared<TestConn>();
  test->conn = std::move(*dialed);

  auto tlsConfig = ca::GetTLSConfig(ca::Option{.Clock = [] { return ntp::Now(); }}, {});
  if (!tlsConfig) {
    out.err = tlsConfig.error();
    co_return out;
  }
  httpclient::TransportOptions options;
  // Every connection the client asks for is the one dialled above, whatever it names.
  options.Dial = [test](context::ContextPtr, std::string, std::string) {
    return TakeTestConn(test);
  };
  options.MaxIdleConns = 100;
  options.IdleConnTimeout = 90s;
  options.TLSHandshakeTimeout = 10s;
  options.ExpectContinueTimeout = 1s;
  options.TLSClientConfig = *tlsConfig;
  auto transport = std::make_shared<httpclient::Transport>(std::move(options));
  // A redirect is the answer itself.
  httpclient::Client client(transport, [](const httpclient::Request&, const auto&) -> Status {
    return Fail(httpclient::ErrUseLastResponse());
  });

  auto resp = co_await Head(client, ctx, url);
  if (!resp) {
    transport->CloseIdleConnections();
    out.err = resp.error();
    co_return out;
  }
  if (unified) {
    auto secondStart = std::chrono::steady_clock::now();
    auto second = co_await Head(client, ctx, url);
    if (second) {
      resp = std::move(second);
      start = secondStart;
    } else if (url.starts_with("http://")) {
      log::Errorln("{} failed to get the second response from {}: {}", adapter->Name(), url,
                   second.error());
      log::Warnln(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure "
          "better reliability. Due to some proxy providers hijacking test addresses and not "
          "being compatible with repeated HEAD requests, using HTTP may result in failed "
          "tests.");
    }
  }
  transport->CloseIdleConnections();
  out.satisfied = expected.Check(static_cast<uint16_t>((*resp)->StatusCode));
  out.delay = DelayMillis(std::chrono::steady_clock::now() - start);
  co_return out;
}

std::string JSONBool(bool on) {
  return on ? "true" : "false";
}

// [{"time":"<RFC 3339>","delay":N},...]
void AppendHistoryJSON(std::string& out, const std::vector<constant::DelayHistory>& history) {
  out += '[';
  bool first = true;
  for (const auto& h : history) {
    if (!first) out += ',';
    first = false;
    out += R"({"time":)";
    utils::AppendQuotedJSON(out, format::Rfc3339Nano(h.Time));
    out += R"(,"delay":)";
    fmt::format_to(std::back_inserter(out), "{}", h.Delay);
    out += '}';
  }
  out += ']';
}

// {"<url>":{"alive":B,"history":[...]},...}
void AppendExtraJSON(std::string& out, const std::map<std::string, constant::ProxyState>& extra) {
  out += '{';
  bool first = true;
  for (const auto& [url, state] : extra) {
    if (!first) out += ',';
    first = false;
    utils::AppendQuotedJSON(out, url);
    out += state.Alive ? R"(:{"alive":true,"history":)" : R"(:{"alive":false,"history":)";
    AppendHistoryJSON(out, state.History);
    out += '}';
  }
  out += '}';
}

// The live keys' slots in Proxy::Fields, and the stand-ins that mark them in the fixed text: a
// raw control byte, which no JSON writer of ours leaves unescaped, then the slot.
constexpr char kLiveMark = '\x01';
std::string LiveMark(size_t slot) {
  return std::string{kLiveMark, static_cast<char>('0' + slot)};
}

// Appends a record and keeps the newest kDelayHistoryLen.
void PutRecord(queue::Queue<constant::DelayHistory>& history, constant::DelayHistory record) {
  history.Put(record);
  if (history.Len() > kDelayHistoryLen) (void)history.Pop();
}

}  // namespace

uint16_t DelayMillis(std::chrono::steady_clock::duration elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A delay of 0 is what a failed test records and reports: a test that succeeded within the
  // first millisecond (a proxy on this machine or the LAN) reads as 1 ms, not as a failure.
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 65535));
}

void SetUnifiedDelay(bool on) {
  UnifiedDelaySwitch().store(on);
}

bool UnifiedDelay() {
  return UnifiedDelaySwitch().load();
}

void SetDelayHook(DelayHook hook) {
  std::lock_guard lock(GlobalHook().mu);
  GlobalHook().hook = std::move(hook);
}

Proxy::Proxy(std::shared_ptr<constant::ProxyAdapter> adapter) : adapter_(std::move(adapter)) {
  if (!adapter_ || !constant::FieldsAreFixed(*adapter_)) return;
  auto fields = Fields(LiveMark(0), LiveMark(1), LiveMark(2));
  if (!fields) return;
  const std::string whole = constant::JoinJSONFields(std::move(*fields));
  std::string text;
  text.reserve(whole.size());
  size_t cuts = 0;
  unsigned seen = 0;
  for (size_t at = 0; at < whole.size(); ++at) {
    if (whole[at] != kLiveMark) {
      text += whole[at];
      continue;
    }
    // Every live key exactly once, or the entry is written whole each time.
    if (cuts == kLiveSlots || at + 1 >= whole.size()) return;
    const size_t slot = static_cast<size_t>(whole[++at] - '0');
    if (slot >= kLiveSlots || (seen & (1u << slot)) != 0) return;
    seen |= 1u << slot;
    cuts_[cuts] = static_cast<uint32_t>(text.size());
    live_[cuts] = static_cast<uint8_t>(slot);
    ++cuts;
  }
  if (cuts != kLiveSlots) return;
  fixed_ = std::move(text);
}

bool Proxy::AliveForTestUrl(std::string_view url) const {
  auto [state, ok] = extra_.Load(std::string(url));
  if (ok) return state->alive.load();
  return alive_.load();
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  // Most proxies of a long list were never tested: spare the walk over the table's buckets,
  // and the table's shared epoch (every thread listing proxies would contend on it).
  if (!tested_.load(std::memory_order_acquire)) return out;
  extra_.Range([&out](const std::string& url, const StatePtr& state) {
    out[url] = constant::ProxyState{state->alive.load(), state->history.Copy()};
    return true;
  });
  return out;
}

uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  auto [state, ok] = extra_.Load(std::string(url));
  if (ok && state->alive.load()) {
    uint16_t delay = state->history.Last().Delay;
    if (delay != 0) return delay;
  }
  return 0xFFFF;
}

Task<Result<uint16_t>> Proxy::URLTest(context::ContextPtr ctx, std::string url,
                                      utils::IntRanges<uint16_t> expected) {
  const bool unified = UnifiedDelay();
  Measured m = co_await Measure(adapter_, std::move(ctx), url, std::move(expected), unified);
  Record(url, m.delay, !m.err, m.satisfied);
  if (m.err) co_return Fail(*m.err);
  co_return m.delay;
}

void Proxy::Record(const std::string& url, uint16_t delay, bool alive, bool satisfied) {
  if (auto hook = CurrentHook()) hook(url, adapter_->Name(), alive ? delay : 0);
  auto now = std::chrono::system_clock::now();
  alive_.store(alive);
  PutRecord(history_, {now, alive ? delay : uint16_t{0}});
  auto [state, loaded] =
      extra_.LoadOrStoreFn(url, [] { return std::make_shared<internalProxyState>(); });
  tested_.store(true, std::memory_order_release);
  const bool good = alive && satisfied;
  state->alive.store(good);
  PutRecord(state->history, {now, good ? delay : uint16_t{0}});
}

Result<constant::JSONFields> Proxy::Fields(std::string alive, std::string extra,
                                           std::string history) const {
  auto fields = constant::FieldsOf(*adapter_);
  if (!fields) return Fail(fields.error());
  auto& out = *fields;
  // Written directly: a list of thousands of proxies is answered often, and a JSON tree per
  // proxy costs more than everything else in the answer.
  out.push_back({"history", std::move(history)});
  out.push_back({"extra", std::move(extra)});
  out.push_back({"alive", std::move(alive)});
  out.push_back({"name", utils::QuoteJSON(Name())});
  out.push_back({"udp", JSONBool(SupportUDP())});
  out.push_back({"uot", JSONBool(SupportUOT())});
  const auto info = ProxyInfo();
  out.push_back({"xudp", JSONBool(info.XUDP)});
  out.push_back({"tfo", JSONBool(info.TFO)});
  out.push_back({"mptcp", JSONBool(info.MPTCP)});
  out.push_back({"smux", JSONBool(info.SMUX)});
  out.push_back({"interface", utils::QuoteJSON(info.Interface)});
  out.push_back({"routing-mark", fmt::format("{}", info.RoutingMark)});
  out.push_back({"provider-name", utils::QuoteJSON(info.ProviderName)});
  out.push_back({"dialer-proxy", utils::QuoteJSON(info.DialerProxy)});
  return out;
}

void Proxy::AppendLive(std::string& out, size_t slot) const {
  // An untested proxy has empty histories: a list read by many clients at once then takes no
  // lock of the proxy's (each would bounce between their threads).
  const bool tested = tested_.load(std::memory_order_acquire);
  switch (slot) {
    case 0:
      out += JSONBool(alive_.load());
      break;
    case 1:
      if (tested) {
        AppendExtraJSON(out, ExtraDelayHistories());
      } else {
        out += "{}";
      }
      break;
    default:
      if (tested) {
        AppendHistoryJSON(out, DelayHistory());
      } else {
        out += "[]";
      }
      break;
  }
}

Result<std::string> Proxy::MarshalJSON() const {
  std::string out;
  if (auto st = AppendJSON(out); !st) return Fail(st.error());
  return out;
}

Status Proxy::AppendJSON(std::string& out) const {
  if (!fixed_.empty()) {
    // An untested proxy's live values are short: one growth at most for the whole entry.
    out.reserve(out.size() + fixed_.size() + 32);
    const std::string_view text = fixed_;
    size_t from = 0;
    for (size_t i = 0; i < kLiveSlots; ++i) {
      out += text.substr(from, cuts_[i] - from);
      AppendLive(out, live_[i]);
      from = cuts_[i];
    }
    out += text.substr(from);
    return {};
  }
  std::string live[kLiveSlots];
  for (size_t slot = 0; slot < kLiveSlots; ++slot) AppendLive(live[slot], slot);
  auto fields = Fields(std::move(live[0]), std::move(live[1]), std::move(live[2]));
  if (!fields) return Fail(fields.error());
  out += constant::JoinJSONFields(std::move(*fields));
  return {};
}

std::shared_ptr<Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

Result<constant::MetadataPtr> urlToMetadata(std::string_view url) {
  auto u = httpclient::ParseUrl(url);
  if (!u) return Fail(u.error());
  std::string port = u->Port();
  if (port.empty()) {
    if (u->Scheme == "http") {
      port = "80";
    } else if (u->Scheme == "https") {
      port = "443";
    } else {
      return Fail(Errorf("{} scheme not Support", url));
    }
  }
  auto metadata = std::make_shared<constant::Metadata>();
  if (auto st = metadata->SetRemoteAddress(net::JoinHostPort(u->Hostname(), port)); !st) {
    return Fail(st.error());
  }
  return metadata;
}

}  // namespace tessik::adapter
