#include "listener/sing/handler.h"

#include <atomic>

#include "adapter/outbound/util.h"
#include "common/buf/io_buffer.h"
#include "common/net/io.h"
#include "common/sync/mutex.h"
#include "common/utils/uuid.h"
#include "context/context.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "transport/mux/server.h"
#include "transport/uot/uot.h"
#include "transport/vmess/muxcool_server.h"
#include "transport/vmess/packet.h"

namespace tessik::listener::sing {

namespace {

constexpr size_t kPacketBuffer = 16384;

// The way back to the client of one packet connection, shared by all its packets. The writer is
// cleared when the connection ends, so that replies still on their way fail instead of writing
// to a closed connection.
// The client's and the inbound's addresses live here too, made once for all the packets.
struct WriterHolder {
  sync::Mutex mu;  // guards writer; taken by every reply and by the end of the connection
  net::PacketConn* writer = nullptr;
  // The writer of a flow handed over packet by packet, which the holder keeps alive.
  std::shared_ptr<net::PacketConn> owned;
  net::Addr rAddr;
  net::Addr lAddr;
  std::shared_ptr<const std::string> key;  // rAddr's text, where all packets share the holder
};

class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<WriterHolder> holder, buf::IOBuffer buffer)
      : holder_(std::move(holder)), buffer_(std::move(buffer)) {}

  std::span<const uint8_t> Data() const override {
    if (!buffer_.HasStorage()) return {};
    return buffer_.Bytes();
  }
  void Drop() override { buffer_.Release(); }
  net::Addr LocalAddr() const override { return holder_->rAddr; }
  net::Addr InAddr() const override { return holder_->lAddr; }
  std::shared_ptr<const std::string> SharedKey() const override { return holder_->key; }

  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr& from) override {
    if (!from.IsValid()) co_return Fail("address is invalid");
    auto guard = co_await holder_->mu.Lock();
    if (!guard) co_return Fail(guard.error());
    if (holder_->writer == nullptr) co_return Fail("writeBack to closed connection");
    co_return co_await holder_->writer->WriteTo(payload, from);
  }

 private:
  std::shared_ptr<WriterHolder> holder_;
  buf::IOBuffer buffer_;
};

net::Addr TcpOf(const net::SocksAddress& address) {
  return address.IsIp() ? net::Addr::Tcp(address.Ip(), address.Port()) : net::Addr();
}

net::Addr UdpOf(const net::SocksAddress& address) {
  return address.IsIp() ? net::Addr::Udp(address.Ip(), address.Port()) : net::Addr();
}

}  // namespace

bool IsSpecialFqdn(std::string_view host) {
  return host == kMuxMarker || host == kVmessMuxMarker || host == kUoTLegacyMarker ||
         host == kUoTMarker;
}

Metadata ConvertMetadata(const constant::Metadata& metadata) {
  Metadata converted;
  converted.protocol = std::string(constant::String(metadata.Type));
  converted.source = net::SocksAddress(metadata.SrcIP, metadata.SrcPort);
  std::string host = metadata.Host;
  if (host.empty()) host = metadata.DstIP.IsValid() ? metadata.DstIP.String() : "<nil>";
  if (auto ip = net::IpAddr::Parse(host)) {
    converted.destination = net::SocksAddress(*ip, metadata.DstPort);
  } else {
    converted.destination = net::SocksAddress(std::move(host), metadata.DstPort);
  }
  return converted;
}

bool ShouldIgnorePacketError(const Error& err) {
  return err.IsTimeout() || Is(err, ErrNetClosing()) || Is(err, ErrEOF()) ||
         Is(err, net::ErrUnexpectedEOF()) || Is(err, ErrClosedPipe()) ||
         Is(err, context::ErrCanceled()) || Is(err, context::ErrDeadlineExceeded());
}

Result<std::shared_ptr<const ListenerHandler>> ListenerHandler::NewListenerHandler(
    ListenerConfig config) {
  if (config.MuxOption.Brutal.Enabled && !mux::BrutalAvailable()) {
    log::Warnln(
        "{} brutal congestion control is not available on this system; multiplexing with the "
        "socket's own",
        constant::String(config.Type));
  }
  return std::shared_ptr<const ListenerHandler>(new ListenerHandler(std::move(config)));
}

void ListenerHandler::ApplyContext(constant::Metadata& metadata, const ConnContext& ctx) const {
  tessik::inbound::ApplyAdditions(metadata, config_.Additions);
  tessik::inbound::ApplyAdditions(metadata, ctx.additions);
  if (!ctx.user.empty()) tessik::inbound::WithInUser(ctx.user).Apply(metadata);
}

Task<Status> ListenerHandler::NewConnection(ConnContext ctx, std::unique_ptr<net::Conn> conn,
                                            Metadata metadata) const {
  if (metadata.destination.IsFqdn() && IsSpecialFqdn(metadata.destination.Fqdn())) {
    co_return co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(metadata));
  }
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = config_.Type;
  m->RawSrcAddr = TcpOf(metadata.source);
  m->RawDstAddr = TcpOf(metadata.destination);
  tessik::inbound::WithDstAddr(metadata.destination.ToTcpAddr()).Apply(*m);
  tessik::inbound::WithSrcAddr(metadata.source.ToTcpAddr()).Apply(*m);
  tessik::inbound::WithInAddr(conn->LocalAddr()).Apply(*m);
  ApplyContext(*m, ctx);
  ctx = {};
  co_await config_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  co_return Status{};
}

Task<Status> ListenerHandler::NewPacketConnection(ConnContext ctx,
                                                  std::unique_ptr<net::PacketConn> conn,
                                                  Metadata metadata) const {
  // Every packet of a packet-addr flow carries the address it is meant for.
  if (metadata.destination.IsFqdn() && metadata.destination.Fqdn() == kPacketAddrMarker) {
    conn = vmess::NewPacketAddrConn(std::move(conn));
  }
  const std::string identity = utils::NewUUIDV4().String();
  auto holder = std::make_shared<WriterHolder>();
  holder->writer = conn.get();
  holder->rAddr = net::Addr::Custom(std::string(constant::String(config_.Type)), identity,
                                    metadata.source.ToUdpAddr());
  holder->lAddr = ctx.inAddr.IsValid() ? ctx.inAddr : conn->LocalAddr();
  const net::Addr& lAddr = holder->lAddr;
  // Every packet of the connection has the same flow key, and a flow mostly sends to one
  // destination: the key is made once, the metadata once per destination, not per packet (the
  // tunnel changes a packet's metadata only when it starts a flow, and then on a copy).
  holder->key = std::make_shared<const std::string>(holder->rAddr.String());
  net::Addr lastDestination;
  constant::MetadataPtr shared;
  auto* waiting = dynamic_cast<net::EnhancePacketConn*>(conn.get());
  std::optional<Error> ended;
  for (;;) {
    buf::IOBuffer buffer;
    net::Addr destination;
    if (waiting != nullptr) {
      auto read = co_await waiting->WaitReadFrom();
      if (!read) {
        ended = read.error();
        break;
      }
      buffer = std::move(read->data);
      destination = std::move(read->from);
    } else {
      buffer = buf::IOBuffer::New(kPacketBuffer);
      auto read = co_await conn->ReadFrom(buffer.FreeBytes());
      if (!read) {
        ended = read.error();
        break;
      }
      buffer.Extend(read->n);
      destination = std::move(read->from);
    }
    if (!shared || destination != lastDestination) {
      shared = PacketMetadata(ctx, metadata.source, destination, lAddr);
      lastDestination = std::move(destination);
    }
    auto packet = std::make_unique<Packet>(holder, std::move(buffer));
    // The flow runs on this worker, where the connection its replies are written to lives.
    co_await config_.Tunnel->HandOffUDPPacketHere(std::move(packet), shared);
  }
  if (auto guard = co_await holder->mu.Lock()) holder->writer = nullptr;
  (void)conn->Close();
  if (ended && !ShouldIgnorePacketError(*ended)) co_return Fail(*ended);
  co_return Status{};
}

constant::MetadataPtr ListenerHandler::PacketMetadata(const ConnContext& ctx,
                                                      const net::SocksAddress& source,
                                                      const net::Addr& destination,
                                                      const net::Addr& inAddr) const {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = config_.Type;
  m->RawSrcAddr = UdpOf(source);
  m->RawDstAddr = destination.IsIp() ? destination : net::Addr();
  tessik::inbound::WithDstAddr(destination).Apply(*m);
  tessik::inbound::WithSrcAddr(source.ToUdpAddr()).Apply(*m);
  tessik::inbound::WithInAddr(inAddr).Apply(*m);
  ApplyContext(*m, ctx);
  return m;
}

void ListenerHandler::NewPacket(ConnContext ctx, buf::IOBuffer buffer,
                                const std::function<std::shared_ptr<net::PacketConn>()>& writer,
                                Metadata metadata) const {
  auto holder = std::make_shared<WriterHolder>();
  holder->owned = writer ? writer() : nullptr;
  holder->writer = holder->owned.get();
  holder->lAddr = holder->owned ? holder->owned->LocalAddr() : net::Addr();
  holder->rAddr = metadata.source.ToUdpAddr();
  const net::Addr destination = metadata.destination.ToUdpAddr();
  auto m = PacketMetadata(ctx, metadata.source, destination, holder->lAddr);
  auto packet = std::make_unique<Packet>(std::move(holder), std::move(buffer));
  config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(m));
}

void ListenerHandler::NewError(const Error& err) const {
  log::Warnln("{} listener get error: {}", constant::String(config_.Type), err.Text());
}

Task<Status> ListenerHandler::ServeMux(ConnContext ctx, std::unique_ptr<net::Conn> conn,
                                       Metadata metadata) const {
  auto self = shared_from_this();
  auto shared = std::make_shared<const ConnContext>(std::move(ctx));
  mux::ServerHandler handler;
  if (const auto& brutal = config_.MuxOption.Brutal; brutal.Enabled) {
    handler.brutal = mux::BrutalOptions{
        .enabled = true,
        .send = outbound::StringToBps(brutal.Up),
        .receive = outbound::StringToBps(brutal.Down),
        .onRate = mux::BrutalRateLogger(std::string(constant::String(config_.Type))),
    };
  }
  handler.stream = [self, shared, source = metadata.source](
                       std::unique_ptr<net::Conn> stream, socks5::Addr destination) -> Task<void> {
    Metadata inner{
        .protocol = "mux", .source = source, .destination = destination.ToSocksAddress()};
    if (auto st = co_await self->NewConnection(*shared, std::move(stream), std::move(inner)); !st) {
      self->NewError(st.error());
    }
  };
  handler.packets = [self, shared, source = metadata.source](
                        std::unique_ptr<net::PacketConn> packets,
                        socks5::Addr destination) -> Task<void> {
    Metadata inner{
        .protocol = "mux", .source = source, .destination = destination.ToSocksAddress()};
    if (auto st = co_await self->NewPacketConnection(*shared, std::move(packets), std::move(inner));
        !st) {
      self->NewError(st.error());
    }
  };
  co_return co_await mux::ServeSession(std::move(conn), std::move(handler));
}

Task<Status> ListenerHandler::ParseSpecialFqdn(ConnContext ctx, std::unique_ptr<net::Conn> conn,
                                               Metadata metadata) const {
  const std::string host = metadata.destination.IsFqdn() ? metadata.destination.Fqdn() : "";
  if (host == kMuxMarker) {
    co_return co_await ServeMux(std::move(ctx), std::move(conn), std::move(metadata));
  }
  if (host == kUoTLegacyMarker) {
    auto packets = uot::NewServerConn(std::move(conn), uot::Request{});
    metadata.destination = net::SocksAddress(net::IpAddr::V4Any(), 0);
    co_return co_await NewPacketConnection(std::move(ctx), std::move(packets), std::move(metadata));
  }
  if (host == kUoTMarker) {
    auto request = co_await uot::ReadRequest(*conn);
    if (!request) {
      (void)conn->Close();
      co_return Fail(Error::Wrap(request.error(), "read UoT request"));
    }
    metadata.destination = request->destination;
    auto packets = uot::NewServerConn(std::move(conn), *request);
    co_return co_await NewPacketConnection(std::move(ctx), std::move(packets), std::move(metadata));
  }
  if (host == kVmessMuxMarker) {
    auto self = shared_from_this();
    auto shared = std::make_shared<const ConnContext>(std::move(ctx));
    vmess::MuxCoolHandler handler;
    handler.stream = [self, shared, source = metadata.source](
                         std::unique_ptr<net::Conn> stream,
                         net::SocksAddress destination) -> Task<void> {
      Metadata inner{.protocol = "vmess", .source = source, .destination = destination};
      if (auto st = co_await self->NewConnection(*shared, std::move(stream), std::move(inner));
          !st) {
        self->NewError(st.error());
      }
    };
    handler.packets = [self, shared, source = metadata.source](
                          std::unique_ptr<net::PacketConn> packets,
                          net::SocksAddress destination) -> Task<void> {
      Metadata inner{.protocol = "vmess", .source = source, .destination = destination};
      if (auto st =
              co_await self->NewPacketConnection(*shared, std::move(packets), std::move(inner));
          !st) {
        self->NewError(st.error());
      }
    };
    co_return co_await vmess::ServeMuxCool(std::move(conn), std::move(handler));
  }
  (void)conn->Close();
  co_return Fail("not special fqdn");
}

Task<void> ListenerHandler::HandleSpecialSocket(std::unique_ptr<net::Conn> conn,
                                                constant::MetadataPtr m,
                                                tessik::inbound::Additions additions) const {
  ConnContext ctx;
  ctx.additions = std::move(additions);
  Metadata converted = ConvertMetadata(*m);
  m.reset();
  // ParseSpecialFqdn closes the stream on every failure.
  if (auto st = co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(converted));
      !st) {
    NewError(st.error());
  }
}

Task<std::unique_ptr<socks5::Addr>> ReadTarget(net::Conn& conn) {
  auto target = co_await socks5::ReadAddr(conn);
  if (!target) co_return nullptr;
  co_return std::make_unique<socks5::Addr>(std::move(*target));
}

Task<void> ListenerHandler::HandleSocket(const socks5::Addr& target,
                                         std::unique_ptr<net::Conn> conn,
                                         tessik::inbound::Additions additions) const {
  auto m = tessik::inbound::NewSocket(target.Bytes(), *conn, config_.Type, config_.Additions);
  if (IsSpecialFqdn(m->Host)) {
    return HandleSpecialSocket(std::move(conn), std::move(m), std::move(additions));
  }
  tessik::inbound::ApplyAdditions(*m, additions);
  return config_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

Result<std::unique_ptr<net::Conn>> Dialer::DialContext(std::string_view network,
                                                       std::string_view destination) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(Errorf("unsupported network {}", network));
  }
  return inner::HandleTcp(t_, destination, proxy_);
}

Status Dialer::ListenPacket(std::string_view destination) const {
  (void)destination;
  return Fail("unsupported ListenPacket");
}

}  // namespace tessik::listener::sing
