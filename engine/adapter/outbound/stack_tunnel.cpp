#include "adapter/outbound/stack_tunnel.h"

#include <algorithm>

#include "adapter/outbound/util.h"
#include "common/buf/io_buffer.h"
#include "common/sync/channel.h"
#include "component/resolver/facade.h"
#include "component/resolver/resolver.h"
#include "listener/netstack/netstack.h"

namespace tessik::outbound {

namespace {

using listener::netstack::Endpoint;
using listener::netstack::Netstack;

constexpr uint32_t kStackFirstPort = 32768;

// One UDP flow inside the tunnel, from one local port of each family.
class StackPacketConn final : public net::EnhancePacketConn {
 public:
  StackPacketConn(std::shared_ptr<Netstack> stack, std::function<void()> unregister,
                  std::shared_ptr<StackFlows::Queue> queue, std::optional<net::IpAddr> local4,
                  std::optional<net::IpAddr> local6, uint16_t port)
      : stack_(std::move(stack)),
        unregister_(std::move(unregister)),
        queue_(std::move(queue)),
        local4_(std::move(local4)),
        local6_(std::move(local6)),
        port_(port) {}
  ~StackPacketConn() override { (void)Close(); }

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    if (queue_->IsClosed()) co_return Fail(ErrNetClosing());
    if (!to.IsIp()) co_return Fail(Errorf("udp to {}: not an IP address", to.String()));
    const net::IpAddr dst = to.Ip().Unmap();
    const auto& local = dst.Is4() ? local4_ : local6_;
    if (!local) co_return Fail(Errorf("no local address of {}'s family", dst.String()));
    auto st = stack_->WriteUdp(Endpoint{*local, port_}, Endpoint{dst, to.Port()}, bytes);
    if (!st) co_return Fail(st.error());
    co_return bytes.size();
  }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> space) override {
    auto d = co_await queue_->Receive();
    if (!d || queue_->IsClosed()) co_return Fail(ErrNetClosing());
    const size_t n = std::min(d->first.size(), space.size());
    std::copy_n(d->first.begin(), n, space.begin());
    net::ReadFromResult out;
    out.n = n;
    out.from = std::move(d->second);
    co_return out;
  }

  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    auto d = co_await queue_->Receive();
    if (!d || queue_->IsClosed()) co_return Fail(ErrNetClosing());
    buf::IOBuffer buffer = buf::IOBuffer::New(std::max<size_t>(d->first.size(), 1));
    buffer.Write(d->first);
    co_return net::WaitReadResult{.data = std::move(buffer), .from = std::move(d->second)};
  }

  Status Close() override {
    if (queue_->IsClosed()) return {};
    queue_->Close();
    if (unregister_) unregister_();
    return {};
  }

  net::Addr LocalAddr() const override {
    return net::Addr::Udp(local4_ ? *local4_ : *local6_, port_);
  }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<Netstack> stack_;
  std::function<void()> unregister_;
  std::shared_ptr<StackFlows::Queue> queue_;
  std::optional<net::IpAddr> local4_;
  std::optional<net::IpAddr> local6_;
  uint16_t port_;
};

}  // namespace

Result<std::vector<net::Prefix>> LocalPrefixes(const std::string& ip, const std::string& ipv6) {
  std::vector<net::Prefix> out;
  if (!ip.empty()) {
    std::string text = ip;
    if (text.find('/') == std::string::npos) text += "/32";
    auto p = net::Prefix::Parse(text);
    if (!p) return Fail(Error::Wrap(p.error(), "ip address parse error"));
    out.push_back(*p);
  }
  if (!ipv6.empty()) {
    std::string text = ipv6;
    if (text.find('/') == std::string::npos) text += "/128";
    auto p = net::Prefix::Parse(text);
    if (!p) return Fail(Error::Wrap(p.error(), "ipv6 address parse error"));
    out.push_back(*p);
  }
  if (out.empty()) return Fail("missing local address");
  return out;
}

std::optional<net::IpAddr> StackAddrs::Local(bool v6) const {
  for (const auto& p : prefixes_) {
    const net::IpAddr a = p.Addr().Unmap();
    if (a.Is6() == v6) return a;
  }
  return std::nullopt;
}

uint16_t StackAddrs::NextPort() {
  return static_cast<uint16_t>(kStackFirstPort + next_.fetch_add(1) % kPorts);
}

Task<Result<std::unique_ptr<net::Conn>>> DialInStack(Netstack& stack, StackAddrs& addrs,
                                                     const net::IpAddr& ip, uint16_t port) {
  const net::IpAddr dst = ip.Unmap();
  auto local = addrs.Local(dst.Is6());
  if (!local) co_return Fail(Errorf("no local address of {}'s family", dst.String()));
  for (int attempt = 0;; ++attempt) {
    // Named first: GCC 12 copies a braced temporary argument of a coroutine bitwise.
    Endpoint from{*local, addrs.NextPort()};
    Endpoint to{dst, port};
    auto conn = co_await stack.DialTcp(std::move(from), std::move(to));
    if (conn || attempt >= 8 || conn.error().Text().find("address in use") == std::string::npos) {
      co_return conn;
    }
  }
}

Task<Result<std::unique_ptr<net::Conn>>> DialDestinationInStack(
    context::ContextPtr ctx, constant::MetadataPtr metadata, Netstack& stack, StackAddrs& addrs,
    std::shared_ptr<resolver::Resolver> own, constant::DNSPrefer prefer) {
  net::IpAddr ip = metadata->DstIP;
  if (own && !metadata->Host.empty()) {
    auto resolved = co_await ResolveWithOwn(ctx, metadata->Host, prefer, own);
    if (!resolved) co_return Fail(resolved.error());
    ip = *resolved;
  } else if (!ip.IsValid()) {
    auto resolved = co_await resolveUDPAddr(ctx, "tcp", metadata->RemoteAddress(), prefer);
    if (!resolved) co_return Fail(resolved.error());
    ip = resolved->Ip();
  }
  auto conn =
      co_await context::RunWithContext(ctx, DialInStack(stack, addrs, ip, metadata->DstPort));
  if (!conn) co_return Fail(conn.error());
  if (!*conn) co_return Fail("conn is nil");
  co_return std::move(*conn);
}

void StackFlows::Deliver(const Endpoint& source, const Endpoint& destination,
                         std::span<const uint8_t> payload) {
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(destination.port);
    if (it == flows_.end()) return;
    queue = it->second;
  }
  (void)queue->TrySend({std::vector<uint8_t>(payload.begin(), payload.end()),
                        net::Addr::Udp(source.addr, source.port)});
}

Result<std::unique_ptr<net::EnhancePacketConn>> StackFlows::Open(std::shared_ptr<Netstack> stack,
                                                                 StackAddrs& addrs) {
  auto queue = std::make_shared<Queue>(256);
  uint16_t port = 0;
  {
    std::lock_guard lock(mu_);
    for (uint32_t tries = 0; tries < StackAddrs::kPorts; ++tries) {
      port = addrs.NextPort();
      if (!flows_.contains(port)) break;
    }
    if (flows_.contains(port)) return Fail("no free local port in the tunnel");
    flows_[port] = queue;
  }
  std::weak_ptr<StackFlows> weak = weak_from_this();
  auto unregister = [weak, port] {
    auto flows = weak.lock();
    if (!flows) return;
    std::shared_ptr<Queue> q;
    {
      std::lock_guard lock(flows->mu_);
      auto it = flows->flows_.find(port);
      if (it == flows->flows_.end()) return;
      q = std::move(it->second);
      flows->flows_.erase(it);
    }
    q->Close();
  };
  return std::unique_ptr<net::EnhancePacketConn>(std::make_unique<StackPacketConn>(
      std::move(stack), std::move(unregister), queue, addrs.Local(false), addrs.Local(true), port));
}

Task<Result<net::IpAddr>> ResolveWithOwn(context::ContextPtr ctx, const std::string& host,
                                         constant::DNSPrefer prefer,
                                         std::shared_ptr<resolver::Resolver> own) {
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only:
      co_return co_await resolver::ResolveIPv4WithResolver(ctx, host, own);
    case constant::DNSPrefer::IPv6Only:
      co_return co_await resolver::ResolveIPv6WithResolver(ctx, host, own);
    case constant::DNSPrefer::IPv6Prefer:
      co_return co_await resolver::ResolveIPPrefer6WithResolver(ctx, host, own);
    default:
      co_return co_await resolver::ResolveIPWithResolver(ctx, host, own);
  }
}

Task<Status> ResolveUDPWith(context::ContextPtr ctx, constant::MetadataPtr metadata,
                            std::shared_ptr<resolver::Resolver> own) {
  if (metadata->Host.empty() || (metadata->DstIP.IsValid() && !own)) co_return Status{};
  // Named first: GCC 12 copies a temporary argument of a coroutine bitwise.
  resolver::ResolverPtr r = own ? own : resolver::ConfiguredResolver();
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, metadata->Host, r);
  if (!ip) co_return Fail(Error::WithCause("can't resolve ip: " + ip.error().Text(), ip.error()));
  metadata->DstIP = *ip;
  co_return Status{};
}

}  // namespace tessik::outbound
