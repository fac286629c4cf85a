#pragma once
// The multiplexing wrapper (the proxy-map key "smux"): streams and UDP flows of a proxy carried
// over a few connections of the wrapped adapter, which the server demultiplexes.

#include <cstdint>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/mux/mux.h"

namespace tessik::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up{};
  std::string Down{};

  static constexpr auto Fields() {
    using S = BrutalOption;
    return structure::Fields(structure::Field<&S::Enabled>("enabled,omitempty"),
                             structure::Field<&S::Up>("up,omitempty"),
                             structure::Field<&S::Down>("down,omitempty"));
  }
};

struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol{};
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts{};

  static constexpr auto Fields() {
    using S = SingMuxOption;
    return structure::Fields(structure::Field<&S::Enabled>("enabled,omitempty"),
                             structure::Field<&S::Protocol>("protocol,omitempty"),
                             structure::Field<&S::MaxConnections>("max-connections,omitempty"),
                             structure::Field<&S::MinStreams>("min-streams,omitempty"),
                             structure::Field<&S::MaxStreams>("max-streams,omitempty"),
                             structure::Field<&S::Padding>("padding,omitempty"),
                             structure::Field<&S::Statistic>("statistic,omitempty"),
                             structure::Field<&S::OnlyTcp>("only-tcp,omitempty"),
                             structure::Field<&S::BrutalOpts>("brutal-opts,omitempty"));
  }
};

// Carries the wrapped adapter's traffic over multiplexed sessions. The name, type, JSON and
// everything else not about dialing are the wrapped adapter's; ProxyInfo adds SMUX.
class SingMux final : public ProxyAdapter, public constant::JSONFieldsSource {
 public:
  SingMux(ProxyAdapterPtr adapter, std::shared_ptr<mux::Client> client, bool onlyTcp)
      : adapter_(std::move(adapter)), client_(std::move(client)), onlyTcp_(onlyTcp) {}

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override { return onlyTcp_ ? adapter_->SupportUDP() : true; }
  bool SupportUOT() const override { return onlyTcp_ ? adapter_->SupportUOT() : true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Ends every session, then closes the wrapped adapter.
  Status Close() override;

  std::string Addr() const override { return adapter_->Addr(); }
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  Result<constant::JSONFields> MarshalFields() const override {
    return constant::FieldsOf(*adapter_);
  }
  bool FieldsAreFixed() const override { return constant::FieldsAreFixed(*adapter_); }
  std::string Name() const override { return adapter_->Name(); }
  Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }

  const ProxyAdapterPtr& Wrapped() const { return adapter_; }
  const mux::Client& Client() const { return *client_; }

 private:
  ProxyAdapterPtr adapter_;
  std::shared_ptr<mux::Client> client_;
  bool onlyTcp_;
};

// Fails with "unknown protocol: <protocol>" for a protocol the client does not speak. With
// "brutal-opts" each session exchanges rates with the server first; where the kernel lacks the
// brutal module, sessions run without it (one warning when the node is built).
Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr adapter);

}  // namespace tessik::outbound
