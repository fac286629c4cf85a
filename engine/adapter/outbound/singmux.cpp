#include "adapter/outbound/singmux.h"

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "component/proxydialer/services.h"
#include "log/log.h"

namespace tessik::outbound {

Task<Result<std::unique_ptr<constant::Conn>>> SingMux::DialContext(context::ContextPtr ctx,
                                                                   MetadataPtr metadata) {
  socks5::Addr destination(serializesSocksAddr(*metadata));
  auto stream = co_await client_->DialContext(std::move(ctx), destination);
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> SingMux::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (onlyTcp_) co_return co_await adapter_->ListenPacketContext(std::move(ctx), metadata);
  if (auto st = co_await adapter_->ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto pc = co_await client_->ListenPacket(
      std::move(ctx), socks5::AddrFromStdAddrPort(metadata->DstIP, metadata->DstPort));
  if (!pc) co_return Fail(pc.error());
  co_return newPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

constant::ProxyInfo SingMux::ProxyInfo() const {
  auto info = adapter_->ProxyInfo();
  info.SMUX = true;
  return info;
}

Status SingMux::Close() {
  client_->Reset();
  return adapter_->Close();
}

Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr adapter) {
  auto protocol = mux::ParseProtocol(option.Protocol);
  if (!protocol) return Fail(protocol.error());
  mux::ClientOptions options;
  if (option.BrutalOpts.Enabled) {
    if (!mux::BrutalAvailable()) {
      log::Warnln(
          "[{}] brutal congestion control is not available on this system; multiplexing with "
          "the socket's own",
          adapter->Name());
    }
    options.brutal = mux::BrutalOptions{
        .enabled = true,
        .send = StringToBps(option.BrutalOpts.Up),
        .receive = StringToBps(option.BrutalOpts.Down),
        .onRate = mux::BrutalRateLogger("[" + adapter->Name() + "]"),
    };
  }
  // Every underlying connection is a dial of the wrapped adapter to the marker destination,
  // as one of the engine's own connections.
  options.dial = [adapter, statistic = option.Statistic](
                     context::ContextPtr ctx) -> Task<Result<std::unique_ptr<net::Conn>>> {
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->NetWork = constant::NetWork::TCP;
    metadata->Type = constant::Type::INNER;
    metadata->Host = std::string(mux::MarkerHost);
    metadata->DstPort = mux::MarkerPort;
    auto c = co_await adapter->DialContext(std::move(ctx), metadata);
    if (!c) co_return Fail(c.error());
    std::unique_ptr<constant::Conn> conn = std::move(*c);
    if (statistic) {
      if (auto stats = proxydialer::GetStatistics()) {
        conn = stats->NewTCPTracker(std::move(conn), metadata);
      }
    }
    co_return std::unique_ptr<net::Conn>(std::move(conn));
  };
  options.protocol = *protocol;
  options.maxConnections = option.MaxConnections;
  options.minStreams = option.MinStreams;
  options.maxStreams = option.MaxStreams;
  options.padding = option.Padding;
  auto client = mux::Client::New(std::move(options));
  if (!client) return Fail(client.error());
  return std::make_shared<SingMux>(std::move(adapter), std::move(*client), option.OnlyTcp);
}

}  // namespace tessik::outbound
