#include "testing/tunnel_front.h"

#include "adapter/adapter.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"

#include "common/net/deadline/pipe.h"
#include "common/net/packet/packet.h"
#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "component/resolver/facade.h"
#include "testing/chained_conn.h"
#include "testing/proxy_stub.h"
#include "tunnel/tunnel.h"

namespace tessik::testing {

namespace {

using constant::MetadataPtr;

// A stand-in's packet connection: a UDP socket of its own; REJECT's swallows what is sent.
class StandInPacketConn final : public constant::PacketConn, public net::PacketConnWrapper {
 public:
  StandInPacketConn(std::unique_ptr<net::EnhancePacketConn> inner, std::string name, bool discard)
      : net::PacketConnWrapper(std::move(inner)), discard_(discard) {
    enhanced_ = dynamic_cast<net::EnhancePacketConn*>(&Inner());
    chains_.chains.push_back(std::move(name));
    chains_.providerChains.push_back("");
  }
  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    return enhanced_->WaitReadFrom();
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::Addr& to) override {
    if (discard_) return Swallow(b.size());
    return Inner().WriteTo(b, to);
  }
  Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr m) override {
    if (m->DstIP.IsValid() || m->Host.empty()) co_return Status{};
    auto ip = co_await resolver::ResolveIP(std::move(ctx), m->Host);
    if (!ip) co_return Fail(Error::Wrap(ip.error(), "can't resolve ip"));
    m->DstIP = *ip;
    co_return Status{};
  }
  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.Append(a); }
  const constant::Chain& Chains() const override { return chains_.chains; }
  const constant::Chain& ProviderChains() const override { return chains_.providerChains; }
  std::string RemoteDestination() const override { return ""; }

 private:
  static net::Awaitable<Result<size_t>> Swallow(size_t n) { co_return n; }

  net::EnhancePacketConn* enhanced_;  // the wrapped connection
  bool discard_;
  constant::ChainState chains_;
};

class StandIn final : public ProxyStub {
 public:
  StandIn(StandInKind kind, std::string name, bool udp)
      : kind_(kind), name_(std::move(name)), udp_(udp), detector_(loopback::NewDetector()) {}

  std::string Addr() const override { return ""; }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr m) override {
    if (kind_ == StandInKind::Pass) co_return Fail(Error::New("pass cannot dial"));
    if (kind_ == StandInKind::Reject) {
      auto [a, b] = deadline::Pipe();
      (void)b->Close();
      co_return std::make_unique<ChainedConn>(std::move(a), constant::Chain{name_});
    }
    if (auto check = loopback::CheckConn(detector_, *m); !check) co_return Fail(check.error());
    Result<dialer::ConnPtr> conn;
    if (m->DstIP.IsValid()) {
      // As DIRECT does: an address goes to the socket as it is, no text and no look-up.
      const dialer::option options = dialer::NewDialer().Opt;
      conn = co_await dialer::DialIP(ctx, "tcp", m->DstIP, m->DstPort, options);
    } else {
      std::string host = m->Host;
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      conn = co_await dialer::DialContext(ctx, "tcp", host + ":" + std::to_string(m->DstPort));
    }
    if (!conn) co_return Fail(conn.error());
    std::string remote = (*conn)->RemoteAddr().String();
    co_return loopback::NewConn(
        detector_, std::make_unique<ChainedConn>(std::move(*conn), constant::Chain{name_}, remote));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(context::ContextPtr ctx,
                                                                          MetadataPtr m) override {
    if (!SupportUDP()) co_return Fail(Error::New("no udp"));
    auto pc = co_await dialer::ListenPacket(std::move(ctx), "udp", "", m->AddrPort());
    if (!pc) co_return Fail(pc.error());
    co_return std::make_unique<StandInPacketConn>(packet::NewEnhancePacketConn(std::move(*pc)),
                                                  name_, kind_ == StandInKind::Reject);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_ && kind_ != StandInKind::Pass; }
  constant::AdapterType Type() const override {
    switch (kind_) {
      case StandInKind::Direct:
        return constant::AdapterType::Direct;
      case StandInKind::Reject:
        return constant::AdapterType::Reject;
      default:
        return constant::AdapterType::Pass;
    }
  }
  Task<Result<uint16_t>> URLTest(context::ContextPtr, std::string,
                                 utils::IntRanges<uint16_t>) override {
    co_return Fail(Error::New("no test"));
  }

 private:
  StandInKind kind_;
  std::string name_;
  bool udp_;
  loopback::DetectorPtr detector_;
};

}  // namespace

tunnel::ProxyMap StandInProxies() {
  tunnel::ProxyMap proxies;
  for (auto kind : {StandInKind::Direct, StandInKind::Reject, StandInKind::Pass}) {
    auto p = NewStandIn(kind);
    proxies[p->Name()] = p;
  }
  return proxies;
}

constant::ProxyPtr NewStandIn(StandInKind kind, std::string name, bool udp) {
  if (name.empty()) {
    name = kind == StandInKind::Direct ? "DIRECT" : kind == StandInKind::Reject ? "REJECT" : "PASS";
  }
  return std::make_shared<StandIn>(kind, std::move(name), udp);
}

tunnel::ProxyMap BuiltInProxies() {
  tunnel::ProxyMap proxies;
  for (const outbound::ProxyAdapterPtr& a : std::vector<outbound::ProxyAdapterPtr>{
           outbound::NewDirect(), outbound::NewReject(), outbound::NewRejectDrop(),
           outbound::NewCompatible(), outbound::NewPass()}) {
    proxies[a->Name()] = adapter::NewProxy(a);
  }
  return proxies;
}

}  // namespace tessik::testing
