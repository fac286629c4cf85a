#pragma once
// The frame every outbound adapter shares: `Base` (identity, kind, dial preferences, the
// adapter's dialer and a default answer for every adapter operation), `BasicOption` (the
// proxy-map keys every adapter accepts), the connection wrappers `conn` and `packetConn` in
// which adapters hand their connections to the tunnel (they carry the chain of adapter names),
// and the auto-closing adapter that closes an adapter once its proxy and its last connection
// have let it go.
//
// Threads: an adapter is built once and then shared by every connection task without a lock;
// what its constructor sets is read-only afterwards. A wrapper is set up by the one task that
// dials and is then handed over; it follows the threading rules of common/net/conn.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/callback/callback.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "common/structure/structure.h"
#include "common/utils/uuid.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "constant/dns.h"
#include "constant/json_fields.h"
#include "constant/metadata.h"
#include "context/context.h"

namespace tessik::outbound {

using constant::MetadataPtr;

// The adapter interface of this package: the engine-wide one plus the dialer options and the
// UDP destination preparation. Adapters are owned by shared pointers (`weak_from_this` lets
// the packet connections they hand out keep them alive).
class ProxyAdapter : public constant::ProxyAdapter,
                     public std::enable_shared_from_this<ProxyAdapter> {
 public:
  // The options of the engine's dialer that the adapter's own dials use.
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  // Fills the metadata's DstIP for an outgoing datagram the way this adapter needs it.
  virtual Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// The keys every proxy entry accepts besides its kind's own.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface{};
  int64_t RoutingMark = 0;
  constant::DNSPrefer IPVersion = constant::DNSPrefer::DualStack;
  std::string DialerProxy{};
  // Set by the caller of the parser, never read from the map.
  std::string ProviderName{};

  // The adapter's dialer: through the named proxy of the tunnel's table (looked up at each
  // dial, so it may be defined later or replaced by a reload; the adapter's own socket options
  // are then not applied) when DialerProxy is set, else the engine's dialer with `options`.
  std::shared_ptr<constant::Dialer> NewDialer(std::vector<dialer::Option> options) const;

  static constexpr auto Fields() {
    using S = BasicOption;
    return structure::Fields(structure::Field<&S::TFO>("tfo,omitempty"),
                             structure::Field<&S::MPTCP>("mptcp,omitempty"),
                             structure::Field<&S::Interface>("interface-name,omitempty"),
                             structure::Field<&S::RoutingMark>("routing-mark,omitempty"),
                             structure::Field<&S::IPVersion>("ip-version,omitempty"),
                             structure::Field<&S::DialerProxy>("dialer-proxy,omitempty"),
                             structure::Field<&S::ProviderName>("-"));
  }
};

struct BaseParams {
  std::string Name{};
  std::string Addr{};
  constant::AdapterType Type = constant::AdapterType::Direct;
  std::string ProviderName{};
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface{};
  int64_t RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::DualStack;
  // Reported by ProxyInfo; the dialer itself is set by the adapter.
  std::string DialerProxy{};
};

// The parameters of a protocol adapter that reaches a server: its common keys, XUDP off.
BaseParams ServerParams(const BasicOption& basic, std::string name, std::string addr,
                        constant::AdapterType type, bool udp);

// Embedded (inherited) by every protocol adapter and group. Every answer here stands until the
// adapter defines its own.
class Base : public ProxyAdapter, public constant::JSONFieldsSource {
 public:
  // Copies the parameters and draws a fresh time-ordered id; the dialer stays empty.
  explicit Base(const BaseParams& params);
  // A record with the zero id (the PASS adapter).
  Base(const BaseParams& params, utils::UUID id);

  std::string Addr() const override { return addr_; }
  Status Close() override { return {}; }
  // Fails with "no support".
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  std::vector<dialer::Option> DialOptions() const override;
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  // Fails with "no support".
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  // The object of MarshalFields, sorted by key; a plain adapter's is
  // {"id":"<id>","type":"<kind>"}.
  Result<std::string> MarshalJSON() const override;
  Result<constant::JSONFields> MarshalFields() const override;
  // A protocol adapter's settings stand until a reload builds a new one; groups say otherwise.
  bool FieldsAreFixed() const override { return true; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override;
  // Resolves Host with the engine's default resolver when DstIP is unset ("can't resolve ip:
  // <cause>"); nothing when DstIP is set.
  Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return tp_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  // The id in its 8-4-4-4-12 lower-case form.
  std::string Id() const { return id_.String(); }

 protected:
  // Set once by the constructor of the adapter that reaches a server.
  void SetDialer(std::shared_ptr<constant::Dialer> dialer);
  // A stream to the adapter's server through its dialer; a failure reads "<address> connect
  // error: <cause>".
  Task<Result<std::unique_ptr<net::Conn>>> DialServer(context::ContextPtr ctx);
  const std::shared_ptr<constant::Dialer>& Dialer() const { return dialer_; }
  constant::DNSPrefer Prefer() const { return prefer_; }

 private:
  std::string name_;
  std::string addr_;
  constant::AdapterType tp_;
  std::string pdName_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  bool mpTcp_;
  std::string iface_;
  int64_t rmark_;
  constant::DNSPrefer prefer_;
  std::string dialerProxy_;
  std::shared_ptr<constant::Dialer> dialer_;
  // Set when the server is an IP address and dialer_ the engine's own dialer: DialServer then
  // hands the address over as a value.
  const dialer::Dialer* engineDialer_ = nullptr;
  net::IpAddr serverIp_;
  uint16_t serverPort_ = 0;
  utils::UUID id_;
};

// Offered by the wrappers of this package: keeps `value` reachable for as long as the
// connection exists (the auto-closing adapter passes itself). Called at most once, while the
// connection is being set up.
class RefHolder {
 public:
  virtual ~RefHolder() = default;
  virtual void AddRef(std::shared_ptr<void> value) = 0;
};

// The stream connection every adapter hands out.
class conn final : public callback::ForwardingConn<net::Conn>, public RefHolder {
 public:
  conn(std::unique_ptr<net::Conn> inner, std::string adapterAddr);

  // A pure pass-through: the relay reads and writes the connection beneath.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& adapter) override { chains_.Append(adapter); }
  const constant::Chain& Chains() const override { return chains_.chains; }
  const constant::Chain& ProviderChains() const override { return chains_.providerChains; }
  // The host or IP the connection beneath reports as its peer; the adapter's server host when
  // it reports none.
  std::string RemoteDestination() const override;
  void AddRef(std::shared_ptr<void> value) override;

 private:
  constant::ChainState chains_;
  std::string adapterAddr_;
};

// The packet connection every adapter hands out.
class packetConn final : public callback::ForwardingPacketConn<net::EnhancePacketConn>,
                         public RefHolder {
 public:
  // `adapter` must stay alive while this connection exists unless it is owned by a shared
  // pointer (then this connection keeps it).
  packetConn(std::unique_ptr<net::EnhancePacketConn> inner, ProxyAdapter& adapter);

  // A custom address named by the adapter, with this connection's own id as its text, over the
  // address beneath: every packet connection has a local address text of its own.
  net::Addr LocalAddr() const override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& adapter) override { chains_.Append(adapter); }
  const constant::Chain& Chains() const override { return chains_.chains; }
  const constant::Chain& ProviderChains() const override { return chains_.providerChains; }
  // The adapter's server host.
  std::string RemoteDestination() const override;
  // The making adapter's ResolveUDP.
  Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) override;
  void AddRef(std::shared_ptr<void> value) override;

 private:
  constant::ChainState chains_;
  std::string adapterName_;
  std::string connID_;
  std::string adapterAddr_;
  ProxyAdapter* adapter_;
  std::shared_ptr<ProxyAdapter> keepAdapter_;
};

// Wraps what an adapter dialed: a connection that is not a system socket first gets working
// read deadlines; the adapter becomes the chain's first entry.
std::unique_ptr<constant::Conn> NewConn(std::unique_ptr<net::Conn> c,
                                        const constant::ProxyAdapter& adapter);
// Wraps what an adapter opened; a connection that is not a system socket first gets working
// read deadlines; the adapter becomes the chain's first entry.
std::unique_ptr<constant::PacketConn> newPacketConn(std::unique_ptr<net::PacketConn> pc,
                                                    ProxyAdapter& adapter);

// Closes the wrapped adapter exactly once: by an explicit Close, or when the wrapper is
// reclaimed, which happens once its proxy and every connection made through it (they hold it
// through AddRef) have let it go. A reload thereby drops adapters without cutting connections
// still in use. Every operation but the dials and Close is the wrapped adapter's.
// Thread-safe: the close may race an explicit Close; it runs once.
class autoCloseProxyAdapter final : public ProxyAdapter, public constant::JSONFieldsSource {
 public:
  explicit autoCloseProxyAdapter(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}
  ~autoCloseProxyAdapter() override;

  std::string Addr() const override { return adapter_->Addr(); }
  // Logs "Closing outdated proxy [<name>]" at debug level and closes the wrapped adapter, the
  // first time; later calls return the first result.
  Status Close() override;
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  Result<constant::JSONFields> MarshalFields() const override {
    return constant::FieldsOf(*adapter_);
  }
  bool FieldsAreFixed() const override { return constant::FieldsAreFixed(*adapter_); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }

  const ProxyAdapterPtr& Wrapped() const { return adapter_; }

 private:
  ProxyAdapterPtr adapter_;
  callback::CloseOnce closeOnce_;
  std::optional<Error> closeErr_;  // written once, inside closeOnce_
};

// The wrapper of every parsed proxy; its close runs when it is reclaimed.
std::shared_ptr<autoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter);

// The address text of a server: host ":" port, the host in brackets when it holds a ":".
std::string ServerAddr(std::string_view server, int64_t port);

}  // namespace tessik::outbound
