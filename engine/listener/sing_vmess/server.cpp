#include "listener/sing_vmess/server.h"

#include "listener/shadowsocks/server.h"
#include "listener/sing/handler.h"
#include "transport/vmess/server.h"
#include "transport/vmess/vmess.h"

namespace tessik::listener::sing_vmess {

namespace {

struct Shared {
  std::shared_ptr<const vmess::Server> server;
  sing::ListenerHandlerPtr handler;
};

// The UDP command: every chunk one datagram, to and from the request's destination.
class DatagramStream final : public net::PacketConn {
 public:
  DatagramStream(std::unique_ptr<net::Conn> stream, net::SocksAddress destination)
      : stream_(std::move(stream)), destination_(std::move(destination)) {}
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    for (;;) {
      auto n = co_await stream_->Read(buffer);
      // A datagram larger than the buffer is dropped whole; the stream stays in step.
      if (!n && Is(n.error(), ErrShortBuffer())) continue;
      if (!n) co_return Fail(n.error());
      co_return net::ReadFromResult{.n = *n, .from = destination_.ToUdpAddr()};
    }
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr&) override {
    co_return co_await stream_->Write(payload);
  }
  Status Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return stream_.get(); }

 private:
  std::unique_ptr<net::Conn> stream_;
  net::SocksAddress destination_;
};

Task<void> HandleConn(std::shared_ptr<const Shared> shared, std::unique_ptr<net::Conn> conn) {
  auto request = co_await shared->server->Accept(conn);
  if (!request) {
    // An unknown user or a broken header gets nothing back.
    (void)conn->Close();
    co_return;
  }
  (void)request->conn->SetDeadline(net::kNoDeadline);
  sing::ConnContext ctx;
  ctx.user = request->user;
  sing::Metadata metadata;
  metadata.protocol = "vmess";
  metadata.source = request->conn->RemoteAddr().ToSocks();
  Status served;
  switch (request->command) {
    case vmess::CommandUDP: {
      metadata.destination = request->destination;
      auto packets =
          std::make_unique<DatagramStream>(std::move(request->conn), request->destination);
      served = co_await shared->handler->NewPacketConnection(std::move(ctx), std::move(packets),
                                                             std::move(metadata));
      break;
    }
    case vmess::CommandMux:
      metadata.destination = net::SocksAddress(std::string(sing::kVmessMuxMarker), 0);
      served = co_await shared->handler->NewConnection(std::move(ctx), std::move(request->conn),
                                                       std::move(metadata));
      break;
    default:
      metadata.destination = request->destination;
      served = co_await shared->handler->NewConnection(std::move(ctx), std::move(request->conn),
                                                       std::move(metadata));
  }
  if (!served) shared->handler->NewError(served.error());
}

}  // namespace

Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto url = shadowsocks::ParseSSURL(text);
  if (!url) return Fail(url.error());
  return VmessURL{.listen = url->listen, .username = url->method, .uuid = url->password};
}

config::VmessServer FromURL(const VmessURL& url) {
  config::VmessServer server;
  server.Enable = true;
  server.Listen = url.listen;
  server.Users.push_back({url.username, url.uuid, 1});
  return server;
}

Listener::~Listener() {
  (void)Close();
}

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> addresses;
  stream::AppendAddrs(listeners_, false, addresses);
  return addresses;
}

Status Listener::Close() {
  return stream::CloseEach(listeners_);
}

Result<std::unique_ptr<Listener>> Listener::New(const config::VmessServer& config, TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-VMESS");
  auto handler = sing::ListenerHandler::NewListenerHandler(sing::ListenerConfig{
      .Tunnel = tunnel,
      .Type = constant::Type::VMESS,
      .Additions = std::move(additions),
      .MuxOption = config.MuxOption,
  });
  if (!handler) return Fail(handler.error());
  // Every user counts, also several without a name (their connections then carry none).
  std::vector<vmess::ServerUser> users;
  for (const auto& u : config.Users)
    users.push_back({u.Username, utils::UUIDMap(u.UUID), u.AlterID});
  auto shared = std::make_shared<Shared>();
  shared->server = vmess::Server::New(std::move(users));
  shared->handler = *handler;
  const bool pair = !config.Certificate.empty() && !config.PrivateKey.empty();
  if (auto st = stream::CheckRealityAlone(config.TLS()); !st) return Fail(st.error());
  std::shared_ptr<const Shared> served = std::move(shared);
  // "certificate" without "private-key" (or the other way round) leaves the server plain.
  config::TLSOptions tls = config.TLS();
  if (!pair) {
    tls = config::TLSOptions();
    tls.Reality = config.RealityConfig;
  }
  auto servers = stream::StartEach(
      config.Listen, std::move(tls), config.WsPath, config.GrpcServiceName, tunnel,
      [served](std::unique_ptr<net::Conn> conn) { return HandleConn(served, std::move(conn)); });
  if (!servers) return Fail(servers.error());
  std::unique_ptr<Listener> listener(new Listener());
  listener->config_ = config;
  listener->listeners_ = std::move(*servers);
  return listener;
}

}  // namespace tessik::listener::sing_vmess
