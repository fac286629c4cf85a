#include "adapter/outbound/base.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/net/deadline/deadline.h"
#include "common/net/host_port.h"
#include "common/net/packet/packet.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "common/net/stream_wrappers.h"
#include "common/utils/json.h"
#include "component/proxydialer/proxydialer.h"
#include "component/resolver/facade.h"
#include "log/log.h"

namespace tessik::outbound {

std::shared_ptr<constant::Dialer> BasicOption::NewDialer(
    std::vector<dialer::Option> options) const {
  if (!DialerProxy.empty()) return proxydialer::NewByName(DialerProxy);
  return std::make_shared<dialer::Dialer>(dialer::NewDialer(std::move(options)));
}

Base::Base(const BaseParams& params) : Base(params, utils::NewUUIDV6()) {}

Base::Base(const BaseParams& params, utils::UUID id)
    : name_(params.Name),
      addr_(params.Addr),
      tp_(params.Type),
      pdName_(params.ProviderName),
      udp_(params.UDP),
      xudp_(params.XUDP),
      tfo_(params.TFO),
      mpTcp_(params.MPTCP),
      iface_(params.Interface),
      rmark_(params.RoutingMark),
      prefer_(params.Prefer),
      dialerProxy_(params.DialerProxy),
      id_(id) {}

BaseParams ServerParams(const BasicOption& basic, std::string name, std::string addr,
                        constant::AdapterType type, bool udp) {
  return BaseParams{.Name = std::move(name),
                    .Addr = std::move(addr),
                    .Type = type,
                    .ProviderName = basic.ProviderName,
                    .UDP = udp,
                    .XUDP = false,
                    .TFO = basic.TFO,
                    .MPTCP = basic.MPTCP,
                    .Interface = basic.Interface,
                    .RoutingMark = basic.RoutingMark,
                    .Prefer = basic.IPVersion,
                    .DialerProxy = basic.DialerProxy};
}

void Base::SetDialer(std::shared_ptr<constant::Dialer> dialer) {
  dialer_ = std::move(dialer);
  engineDialer_ = nullptr;
  auto hostPort = net::SplitHostPort(addr_);
  if (!hostPort) return;
  auto ip = net::IpAddr::Parse(hostPort->host);
  unsigned port = 0;
  auto [end, ec] =
      std::from_chars(hostPort->port.data(), hostPort->port.data() + hostPort->port.size(), port);
  if (!ip || !ip->Zone().empty() || ec != std::errc() ||
      end != hostPort->port.data() + hostPort->port.size() || port > 65535) {
    return;
  }
  engineDialer_ = dynamic_cast<const dialer::Dialer*>(dialer_.get());
  serverIp_ = *ip;
  serverPort_ = static_cast<uint16_t>(port);
}

Task<Result<std::unique_ptr<net::Conn>>> Base::DialServer(context::ContextPtr ctx) {
  Result<std::unique_ptr<net::Conn>> c;
  if (engineDialer_ != nullptr) {
    c = co_await dialer::DialIP(std::move(ctx), "tcp", serverIp_, serverPort_, engineDialer_->Opt);
  } else {
    c = co_await dialer_->DialContext(std::move(ctx), "tcp", addr_);
  }
  if (!c) co_return Fail(Error::Wrap(c.error(), addr_ + " connect error"));
  co_return std::move(*c);
}

Task<Result<std::unique_ptr<constant::Conn>>> Base::DialContext(context::ContextPtr, MetadataPtr) {
  co_return Fail(constant::ErrNotSupport());
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Base::ListenPacketContext(context::ContextPtr,
                                                                              MetadataPtr) {
  co_return Fail(constant::ErrNotSupport());
}

std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> options;
  if (!iface_.empty()) options.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) options.push_back(dialer::WithRoutingMark(static_cast<int>(rmark_)));
  switch (prefer_) {
    case constant::DNSPrefer::IPv4Only:
      options.push_back(dialer::WithOnlySingleStack(true));
      break;
    case constant::DNSPrefer::IPv6Only:
      options.push_back(dialer::WithOnlySingleStack(false));
      break;
    case constant::DNSPrefer::IPv4Prefer:
      options.push_back(dialer::WithPreferIPv4());
      break;
    case constant::DNSPrefer::IPv6Prefer:
      options.push_back(dialer::WithPreferIPv6());
      break;
    case constant::DNSPrefer::DualStack:
      break;
  }
  if (tfo_) options.push_back(dialer::WithTFO(true));
  if (mpTcp_) options.push_back(dialer::WithMPTCP(true));
  return options;
}

Result<std::string> Base::MarshalJSON() const {
  auto fields = MarshalFields();
  if (!fields) return Fail(fields.error());
  return constant::JoinJSONFields(std::move(*fields));
}

Result<constant::JSONFields> Base::MarshalFields() const {
  return constant::JSONFields{{"id", utils::QuoteJSON(id_.String())},
                              {"type", utils::QuoteJSON(constant::String(tp_))}};
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = tfo_;
  info.MPTCP = mpTcp_;
  info.Interface = iface_;
  info.RoutingMark = rmark_;
  info.ProviderName = pdName_;
  info.DialerProxy = dialerProxy_;
  return info;
}

Task<Status> Base::ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) {
  if (metadata->DstIP.IsValid()) co_return Status{};
  auto ip = co_await resolver::ResolveIPWithResolver(std::move(ctx), metadata->Host,
                                                     resolver::ConfiguredResolver());
  if (!ip) co_return Fail(Error::Wrap(ip.error(), "can't resolve ip"));
  metadata->DstIP = *ip;
  co_return Status{};
}

// --- wrappers ---

namespace {

// The host part of an address text; empty when it has no port.
std::string HostOf(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return {};
  return std::string(hp->host);
}

}  // namespace

conn::conn(std::unique_ptr<net::Conn> inner, std::string adapterAddr)
    : ForwardingConn(std::move(inner)), adapterAddr_(std::move(adapterAddr)) {}

std::string conn::RemoteDestination() const {
  net::Addr remote = inner_->RemoteAddr();
  // A socket's peer, as nearly every dialled connection has, read without a scratch record:
  // this runs once per connection.
  net::IpAddr ip;
  uint16_t port = 0;
  if (constant::ReadIpEndpoint(remote, ip, port)) return ip.String();
  if (remote.IsValid()) {
    constant::Metadata blank;
    if (blank.SetRemoteAddr(remote)) {
      if (!blank.Host.empty()) return blank.Host;
      if (blank.DstIP.IsValid()) return blank.DstIP.String();
    }
  }
  return HostOf(adapterAddr_);
}

void conn::AddRef(std::shared_ptr<void> value) {
  inner_ = net::NewRefConn(std::move(inner_), std::move(value));
}

packetConn::packetConn(std::unique_ptr<net::EnhancePacketConn> inner, ProxyAdapter& adapter)
    : ForwardingPacketConn(std::move(inner)),
      adapterName_(adapter.Name()),
      connID_(utils::NewUUIDV4().String()),
      adapterAddr_(adapter.Addr()),
      adapter_(&adapter),
      keepAdapter_(adapter.weak_from_this().lock()) {}

net::Addr packetConn::LocalAddr() const {
  return net::NewCustomAddr(adapterName_, connID_, inner_->LocalAddr());
}

std::string packetConn::RemoteDestination() const {
  return HostOf(adapterAddr_);
}

Task<Status> packetConn::ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) {
  return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
}

void packetConn::AddRef(std::shared_ptr<void> value) {
  inner_ = packet::NewRefPacketConn(std::move(inner_), std::move(value));
}

std::unique_ptr<constant::Conn> NewConn(std::unique_ptr<net::Conn> c,
                                        const constant::ProxyAdapter& adapter) {
  // A socket of the system interrupts its own blocked reads at a deadline; anything built by a
  // transport on top may not.
  if (!net::HasOwnReadDeadlines(c.get())) c = net::NewDeadlineConn(std::move(c));
  auto out = std::make_unique<conn>(std::move(c), adapter.Addr());
  out->AppendToChains(adapter);
  return out;
}

std::unique_ptr<constant::PacketConn> newPacketConn(std::unique_ptr<net::PacketConn> pc,
                                                    ProxyAdapter& adapter) {
  const bool system = net::HasOwnReadDeadlines(pc.get());
  auto enhanced = packet::NewEnhancePacketConn(std::move(pc));
  if (!system) enhanced = deadline::NewEnhancePacketConn(std::move(enhanced));
  auto out = std::make_unique<packetConn>(std::move(enhanced), adapter);
  out->AppendToChains(adapter);
  return out;
}

// --- auto-closing adapter ---

autoCloseProxyAdapter::~autoCloseProxyAdapter() {
  (void)Close();
}

Status autoCloseProxyAdapter::Close() {
  closeOnce_.Do([this] {
    log::Debugln("Closing outdated proxy [{}]", adapter_->Name());
    if (auto st = adapter_->Close(); !st) closeErr_ = st.error();
  });
  if (closeErr_) return Fail(*closeErr_);
  return {};
}

namespace {

template <typename T>
void HoldAdapter(T& c, const std::shared_ptr<void>& self) {
  if (auto* holder = dynamic_cast<RefHolder*>(c.get())) holder->AddRef(self);
}

}  // namespace

Task<Result<std::unique_ptr<constant::Conn>>> autoCloseProxyAdapter::DialContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  auto c = co_await adapter_->DialContext(std::move(ctx), std::move(metadata));
  if (!c) co_return c;
  if (auto self = weak_from_this().lock()) HoldAdapter(*c, self);
  co_return c;
}

Task<Result<std::unique_ptr<constant::PacketConn>>> autoCloseProxyAdapter::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  auto pc = co_await adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (!pc) co_return pc;
  if (auto self = weak_from_this().lock()) HoldAdapter(*pc, self);
  co_return pc;
}

std::shared_ptr<autoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter) {
  return std::make_shared<autoCloseProxyAdapter>(std::move(adapter));
}

std::string ServerAddr(std::string_view server, int64_t port) {
  return net::JoinHostPort(server, std::to_string(port));
}

}  // namespace tessik::outbound
