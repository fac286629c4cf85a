#include "adapter/outbound/snell.h"

#include "adapter/outbound/util.h"
#include "common/net/host_port.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/snell/snell.h"

namespace tessik::outbound {

namespace {

// Obfuscation options: tag "obfs", weak typing, keys matched exactly then regardless of case.
const structure::Decoder& ObfsDecoder() {
  static const auto* decoder = new structure::Decoder({.tag = "obfs", .weak = true});
  return *decoder;
}

std::string HostOf(const constant::Metadata& m) {
  if (!m.Host.empty()) return m.Host;
  if (m.DstIP.IsValid()) return m.DstIP.String();
  return "<nil>";
}

}  // namespace

Snell::Snell(const BaseParams& params, SnellOption option)
    : Base(params), option_(std::move(option)) {
  SetDialer(option_.Basic.NewDialer(Base::DialOptions()));
}

std::unique_ptr<snell::Snell> Snell::Wrap(std::unique_ptr<net::Conn> c) const {
  if (obfsOption_.Mode == "tls") {
    c = obfs::NewTLSObfs(std::move(c), obfsOption_.Host);
  } else if (obfsOption_.Mode == "http") {
    auto hp = net::SplitHostPort(Addr());
    c = obfs::NewHTTPObfs(std::move(c), obfsOption_.Host, hp ? std::string(hp->port) : "");
  }
  return snell::StreamConn(std::move(c), psk_, version_);
}

Task<Result<std::unique_ptr<net::Conn>>> Snell::StreamConnContext(context::ContextPtr ctx,
                                                                  std::unique_ptr<net::Conn> c,
                                                                  MetadataPtr metadata) {
  co_return co_await WriteRequest(std::move(ctx), Wrap(std::move(c)), std::move(metadata));
}

Task<Result<std::unique_ptr<net::Conn>>> Snell::WriteRequest(context::ContextPtr ctx,
                                                             std::unique_ptr<net::Conn> s,
                                                             MetadataPtr metadata) {
  net::Conn& raw = *s;
  const bool udp = metadata->NetWork == constant::NetWork::UDP;
  const std::string host = HostOf(*metadata);
  const uint16_t port = metadata->DstPort;
  const int version = version_;
  auto header = [&raw, udp, host, port, version]() -> Task<Status> {
    if (udp) co_return co_await snell::WriteUDPHeader(raw, version);
    co_return co_await snell::WriteHeader(raw, host, port, version);
  };
  if (auto st = co_await RunHandshake(std::move(ctx), raw, "snell request", header()); !st) {
    (void)s->Close();
    co_return Fail(st.error());
  }
  co_return std::move(s);
}

Task<Result<std::unique_ptr<constant::Conn>>> Snell::DialContext(context::ContextPtr ctx,
                                                                 MetadataPtr metadata) {
  if (pool_) {
    auto pooled = co_await pool_->GetContext(ctx);
    if (!pooled) co_return Fail(pooled.error());
    auto stream = co_await WriteRequest(std::move(ctx), std::move(*pooled), std::move(metadata));
    if (!stream) co_return Fail(stream.error());
    co_return NewConn(std::move(*stream), *this);
  }
  auto c = co_await DialServer(ctx);
  if (!c) co_return Fail(c.error());
  auto stream = co_await StreamConnContext(std::move(ctx), std::move(*c), std::move(metadata));
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Snell::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto c = co_await DialServer(ctx);
  if (!c) co_return Fail(c.error());
  auto udp = std::make_shared<constant::Metadata>(*metadata);
  udp->NetWork = constant::NetWork::UDP;
  auto stream = co_await StreamConnContext(std::move(ctx), std::move(*c), std::move(udp));
  if (!stream) co_return Fail(stream.error());
  co_return newPacketConn(std::make_unique<snell::PacketConn>(std::move(*stream)), *this);
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& input) {
  SnellOption option = input;
  const std::string addr = ServerAddr(option.Server, option.Port);
  simpleObfsOption obfsOption;
  obfsOption.Host = std::string(kDefaultObfsHost);
  if (!option.ObfsOpts.is_null()) {
    if (auto st = ObfsDecoder().Decode(option.ObfsOpts, &obfsOption); !st) {
      return Fail(Error::Wrap(st.error(), fmt::format("snell {} initialize obfs error", addr)));
    }
  }
  if (!obfsOption.Mode.empty() && obfsOption.Mode != "tls" && obfsOption.Mode != "http") {
    return Fail(Errorf("snell {} obfs mode error: {}", addr, obfsOption.Mode));
  }
  if (option.Version == 0) option.Version = 1;
  if ((option.Version == 1 || option.Version == 2) && option.UDP) {
    return Fail(Errorf("snell version {} not support UDP", option.Version));
  }
  if (option.Version < 1 || option.Version > 3) {
    return Fail(Errorf("snell version error: {}", option.Version));
  }
  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::Snell, option.UDP);
  auto s = std::make_shared<Snell>(params, option);
  s->psk_.assign(option.Psk.begin(), option.Psk.end());
  s->obfsOption_ = std::move(obfsOption);
  s->version_ = option.Version;
  if (option.Version == 2) {
    // The pool lives inside the adapter: the factory's adapter outlives every call of it.
    Snell* self = s.get();
    s->pool_ = snell::Pool::New(
        [self](context::ContextPtr ctx) -> Task<Result<std::unique_ptr<snell::Snell>>> {
          auto c = co_await self->DialServer(std::move(ctx));
          if (!c) co_return Fail(c.error());
          co_return self->Wrap(std::move(*c));
        });
  }
  return s;
}

}  // namespace tessik::outbound
