#include "component/resolver/facade.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>
#include <random>

#include "common/pool/alloc.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/hosts.h"

namespace tessik::resolver {

namespace {

std::atomic<std::shared_ptr<const Hosts>> gConfiguredHosts;
std::atomic<std::shared_ptr<Enhancer>> gEnhancer;
// What the installed enhancer answers for its fixed mode, asked for every packet: a load of
// gEnhancer takes a lock here and every reader thread would write its one cache line.
std::atomic<bool> gMappingEnabled{false};
std::atomic<bool> gFakeIPEnabled{false};
std::atomic<std::shared_ptr<Service>> gService;

std::shared_ptr<const Hosts> EmptyHosts() {
  static const auto empty =
      std::make_shared<const Hosts>(std::make_shared<const trie::DomainTrie<HostValue>>());
  return empty;
}

// One generator for the whole process, as the address choice is made from every task.
size_t RandomIndex(size_t n) {
  static std::mutex mu;  // guards engine
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(engine);
}

Error NotFound(const std::string& host) {
  return Error::WithCause(ErrCouldntFindIP().Text() + ": " + host, ErrCouldntFindIP());
}

// Both families: the preferred one first. One family: that list only.
Result<net::IpAddr> Pick(const Result<IpList>& ips, const std::string& host, bool prefer6) {
  if (!ips) return Fail(ips.error());
  if (ips->empty()) return Fail(NotFound(host));
  auto [v4, v6] = SortationAddr(*ips);
  const IpList& first = prefer6 ? v6 : v4;
  const IpList& second = prefer6 ? v4 : v6;
  if (!first.empty()) return first[RandomIndex(first.size())];
  return second[RandomIndex(second.size())];
}

template <typename Fn>
void OnEachResolver(Fn fn) {
  auto executor = Workers::Default().Next();
  for (auto r : {ConfiguredResolver(), SystemDnsResolver()}) {
    if (r) asio::post(executor, [r = std::move(r), fn] { fn(*r); });
  }
}

void PutBE16(uint8_t* out, size_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

Task<Status> ReadFull(net::Conn& conn, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await conn.Read(out.subspan(got));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail(ErrEOF());
    got += *n;
  }
  co_return Status{};
}

}  // namespace

void SetConfiguredHosts(std::shared_ptr<const Hosts> hosts) {
  gConfiguredHosts.store(hosts ? std::move(hosts) : EmptyHosts());
}
std::shared_ptr<const Hosts> ConfiguredHosts() {
  auto h = gConfiguredHosts.load();
  return h ? h : EmptyHosts();
}

void SetConfiguredEnhancer(std::shared_ptr<Enhancer> enhancer) {
  const bool mapping = enhancer && enhancer->MappingEnabled();
  const bool fakeIP = enhancer && enhancer->FakeIPEnabled();
  static std::mutex mu;  // keeps the enhancer and its flags from two setters apart
  std::lock_guard lock(mu);
  gEnhancer.store(std::move(enhancer));
  gMappingEnabled.store(mapping, std::memory_order_release);
  gFakeIPEnabled.store(fakeIP, std::memory_order_release);
}
std::shared_ptr<Enhancer> ConfiguredEnhancer() {
  return gEnhancer.load();
}

void SetConfiguredService(std::shared_ptr<Service> service) {
  gService.store(std::move(service));
}
std::shared_ptr<Service> ConfiguredService() {
  return gService.load();
}

std::optional<std::string> FindHostByIP(const net::IpAddr& ip) {
  auto e = gEnhancer.load();
  return e ? e->FindHostByIP(ip) : std::nullopt;
}
bool IsFakeIP(const net::IpAddr& ip) {
  auto e = gEnhancer.load();
  return e && e->IsFakeIP(ip);
}
bool IsFakeBroadcastIP(const net::IpAddr& ip) {
  auto e = gEnhancer.load();
  return e && e->IsFakeBroadcastIP(ip);
}
bool MappingEnabled() {
  return gMappingEnabled.load(std::memory_order_acquire);
}
bool FakeIPEnabled() {
  return gFakeIPEnabled.load(std::memory_order_acquire);
}
Status FlushFakeIP() {
  auto e = gEnhancer.load();
  return e ? e->FlushFakeIP() : Status{};
}
void StoreFakePoolState() {
  if (auto e = gEnhancer.load()) e->StoreFakePoolState();
}

Task<Result<dnsmsg::Msg>> ServeMsg(context::ContextPtr ctx, const dnsmsg::Msg& msg) {
  auto service = gService.load();
  if (!service) co_return Fail(ErrCouldntFindIP());
  co_return co_await service->ServeMsg(std::move(ctx), msg);
}

void ClearCache() {
  OnEachResolver([](Resolver& r) { r.ClearCache(); });
}
void ResetConnection() {
  OnEachResolver([](Resolver& r) { r.ResetConnection(); });
}

std::pair<IpList, IpList> SortationAddr(const IpList& ips) {
  IpList v4, v6;
  for (const auto& ip : ips) {
    if (ip.Is4() || ip.Is4In6()) {
      v4.push_back(ip.Unmap());
    } else if (ip.Is6()) {
      v6.push_back(ip);
    }
  }
  return {std::move(v4), std::move(v6)};
}

Task<Result<net::IpAddr>> ResolveIPWithResolver(context::ContextPtr ctx, std::string host,
                                                ResolverPtr resolver) {
  auto ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(resolver));
  co_return Pick(ips, host, false);
}

Task<Result<net::IpAddr>> ResolveIPPrefer6WithResolver(context::ContextPtr ctx, std::string host,
                                                       ResolverPtr resolver) {
  auto ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(resolver));
  co_return Pick(ips, host, true);
}

Task<Result<net::IpAddr>> ResolveIPv4WithResolver(context::ContextPtr ctx, std::string host,
                                                  ResolverPtr resolver) {
  auto ips = co_await LookupIPv4WithResolver(std::move(ctx), host, std::move(resolver));
  co_return Pick(ips, host, false);
}

Task<Result<net::IpAddr>> ResolveIPv6WithResolver(context::ContextPtr ctx, std::string host,
                                                  ResolverPtr resolver) {
  auto ips = co_await LookupIPv6WithResolver(std::move(ctx), host, std::move(resolver));
  co_return Pick(ips, host, true);
}

Task<Result<net::IpAddr>> ResolveIP(context::ContextPtr ctx, std::string host) {
  co_return co_await ResolveIPWithResolver(std::move(ctx), std::move(host), ConfiguredResolver());
}

// --- DNS hijack relay ---

Task<Result<RelayReply>> RelayDnsPacket(context::ContextPtr ctx, std::span<const uint8_t> query,
                                        std::span<uint8_t> buffer, size_t maxSize) {
  auto msg = dnsmsg::Msg::FromWire(query);
  if (!msg) co_return Fail(msg.error());
  auto answer = co_await ServeMsg(std::move(ctx), *msg);
  dnsmsg::Msg reply;
  if (!answer) {
    reply.SetRcode(*msg, dnsmsg::RcodeServerFailure);
  } else {
    reply = std::move(*answer);
    uint16_t rcode = reply.rcode;
    reply.SetReply(*msg);
    reply.rcode = rcode;
    if (maxSize > 0) reply.Truncate(maxSize);
    reply.compress = true;
  }
  RelayReply out;
  if (auto n = reply.PackTo(buffer)) {
    out.bytes = buffer.first(*n);
    out.inBuffer = true;
    co_return out;
  }
  auto packed = reply.Pack();
  if (!packed) co_return Fail(packed.error());
  out.owned = std::move(*packed);
  out.bytes = out.owned;
  co_return out;
}

Task<Status> RelayDnsConn(context::ContextPtr ctx, net::Conn& conn,
                          std::chrono::nanoseconds readTimeout) {
  pool::ScopedSlice buffer(kRelayBufferSize);
  struct Closer {
    net::Conn& c;
    ~Closer() { (void)c.Close(); }
  } closer{conn};
  std::span<uint8_t> space = buffer.Span();
  for (;;) {
    if (readTimeout.count() > 0) {
      (void)conn.SetReadDeadline(
          net::DeadlineAfter(std::chrono::duration_cast<net::Clock::duration>(readTimeout)));
    }
    uint8_t lengthBytes[2];
    if (!co_await ReadFull(conn, lengthBytes)) co_return Status{};
    size_t length = (size_t(lengthBytes[0]) << 8) | lengthBytes[1];
    if (length > kRelayBufferSize) co_return Status{};
    if (!co_await ReadFull(conn, space.first(length))) co_return Status{};

    auto [timed, cancel] = context::WithTimeout(ctx, std::chrono::seconds(5));
    auto reply = co_await RelayDnsPacket(timed, space.first(length), space.subspan(2), 0);
    cancel();
    if (!reply) co_return Fail(reply.error());
    size_t n = reply->bytes.size();
    if (reply->inBuffer) {
      PutBE16(space.data(), n);
      auto written = co_await conn.Write(space.first(n + 2));
      if (!written) co_return Fail(written.error());
      continue;
    }
    pool::ScopedSlice framed(n + 2);
    PutBE16(framed.data(), n);
    std::copy(reply->bytes.begin(), reply->bytes.end(), framed.data() + 2);
    auto written = co_await conn.Write(framed.Span());
    if (!written) co_return Fail(written.error());
  }
}

}  // namespace tessik::resolver
