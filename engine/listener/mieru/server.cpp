#include "listener/mieru/server.h"

#include <chrono>
#include <functional>

#include "log/log.h"

namespace tessik::listener::mieru {

namespace {

using namespace std::chrono_literals;
namespace transport = ::tessik::mieru;

// How long a client may take to open its session and name its request.
constexpr auto kMieruRequestTimeout = 10s;

// The request's destination, an IPv4-mapped IPv6 address read as IPv4.
net::SocksAddress mieruDestinationOf(const socks5::Addr& target) {
  net::SocksAddress d = target.ToSocksAddress();
  if (d.IsIp() && d.Ip().Is4In6()) return {d.Ip().Unmap(), d.Port()};
  return d;
}

}  // namespace

Task<void> Handle(std::unique_ptr<net::Conn> conn, const sing::ListenerHandler& handler,
                  transport::Request request, std::string user) {
  if (auto n = co_await conn->Write(transport::SuccessReply()); !n) {
    (void)conn->Close();
    co_return;
  }
  sing::ConnContext ctx;
  ctx.user = std::move(user);
  ctx.inAddr = conn->LocalAddr();
  sing::Metadata metadata;
  metadata.protocol = "mieru";
  metadata.source = conn->RemoteAddr().ToSocks();
  switch (request.command) {
    case socks5::CmdConnect:
      metadata.destination = mieruDestinationOf(request.target);
      (void)co_await handler.NewConnection(std::move(ctx), std::move(conn), std::move(metadata));
      co_return;
    case socks5::CmdUDPAssociate: {
      // Datagrams carry their own user; the association's reads end it on the first broken
      // frame or the end of the session, and the handler closes it then.
      ctx.user.clear();
      auto packets = std::make_unique<transport::AssociationPacketConn>(std::move(conn));
      (void)co_await handler.NewPacketConnection(std::move(ctx), std::move(packets),
                                                 std::move(metadata));
      co_return;
    }
    default:
      (void)conn->Close();
      co_return;
  }
}

namespace {

// One session of an underlay: its request within the time-out, then Handle.
Task<void> serveMieruSession(std::shared_ptr<const Listener::Shared> shared,
                             std::unique_ptr<net::Conn> session, std::string user) {
  (void)session->SetReadDeadline(net::DeadlineAfter(kMieruRequestTimeout));
  auto request = co_await transport::ReadRequest(*session);
  if (!request) {
    log::Debugln("[Mieru] request from {} failed: {}", session->RemoteAddr().String(),
                 request.error().Text());
    (void)session->Close();
    co_return;
  }
  (void)session->SetReadDeadline(net::kNoDeadline);
  co_await Handle(std::move(session), *shared->handler, std::move(*request), std::move(user));
}

}  // namespace

Task<void> HandleConn(std::shared_ptr<const Listener::Shared> shared,
                      std::unique_ptr<net::Conn> conn) {
  const std::string peer = conn->RemoteAddr().String();
  (void)conn->SetDeadline(net::kNoDeadline);
  (void)conn->SetReadDeadline(net::DeadlineAfter(kMieruRequestTimeout));
  auto executor = co_await asio::this_coro::executor;
  // Named first: GCC 12 copies a temporary argument of a coroutine bitwise.
  std::function<void(std::unique_ptr<net::Conn>, std::string)> accept =
      [shared, executor](std::unique_ptr<net::Conn> session, std::string user) {
        std::shared_ptr<const Listener::Shared> own = shared;
        Spawn(executor, serveMieruSession(std::move(own), std::move(session), std::move(user)));
      };
  auto served = co_await transport::ServeServerUnderlay(
      std::move(conn), shared->users, shared->hintMandatory, *shared->replay,
      transport::UnixSeconds(), std::move(accept), shared->pattern);
  if (!served) log::Debugln("[Mieru] connection from {} refused: {}", peer, served.error().Text());
}

Listener::~Listener() {
  (void)Close();
}

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> addresses;
  stream::AppendAddrs(listeners_, false, addresses);
  for (const auto& p : udp_) addresses.push_back(p.socket->LocalAddr());
  return addresses;
}

Status Listener::Close() {
  Status result = stream::CloseEach(listeners_);
  for (auto& p : udp_) {
    p.server->Close();
    if (auto st = p.socket->Close(); !st) result = st;
  }
  return result;
}

namespace {

// Hands each datagram of `socket` to `server` until the socket closes.
Task<void> serveMieruUdp(std::shared_ptr<tessik::inbound::PacketSocket> socket,
                         std::shared_ptr<transport::PacketServer> server) {
  for (;;) {
    auto d = co_await socket->Receive();
    if (!d) co_return;
    if (!d->data.HasStorage()) continue;
    const auto bytes = d->data.Bytes();
    const size_t step = d->segmentSize == 0 ? bytes.size() : d->segmentSize;
    for (size_t off = 0; off < bytes.size(); off += step) {
      server->Input(bytes.subspan(off, std::min(step, bytes.size() - off)), d->from,
                    transport::UnixSeconds());
    }
  }
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::New(const ServerConfig& config, std::string_view listen,
                                                TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  const bool udp = !config.bindings.empty() && config.bindings.front().protocol == "UDP";
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-MIERU");
  auto handler = sing::ListenerHandler::NewListenerHandler(sing::ListenerConfig{
      .Tunnel = tunnel,
      .Type = constant::Type::MIERU,
      .Additions = std::move(additions),
      .MuxOption = {},
  });
  if (!handler) return Fail(handler.error());
  auto shared = std::make_shared<Shared>();
  shared->handler = *handler;
  shared->hintMandatory = config.userHintIsMandatory.value_or(false);
  if (!config.trafficPattern.empty()) {
    auto pattern = transport::DecodeTrafficPattern(config.trafficPattern);
    if (!pattern) return Fail(pattern.error());
    if (auto st = transport::CheckTrafficPattern(*pattern); !st) return Fail(st.error());
    shared->pattern = std::move(*pattern);
  }
  for (const auto& [name, password] : config.users) {
    shared->users.push_back({name, transport::HashPassword(password, name)});
  }
  std::shared_ptr<const Shared> served = std::move(shared);
  std::unique_ptr<Listener> listener(new Listener());
  if (udp) {
    for (const auto& address : stream::SplitListen(listen)) {
      auto socket = tessik::inbound::ListenPacketContext(context::Background(), "udp", address);
      if (!socket) return Fail(socket.error());
      std::shared_ptr<tessik::inbound::PacketSocket> shared_socket = std::move(*socket);
      auto executor = shared_socket->Executor();
      std::weak_ptr<tessik::inbound::PacketSocket> weak = shared_socket;
      auto send = [weak](std::span<const uint8_t> d, const net::Addr& to) {
        if (auto s = weak.lock()) (void)s->SendTo(d, to);
      };
      auto accept = [served, executor](std::unique_ptr<net::Conn> session, std::string user) {
        std::shared_ptr<const Shared> own = served;
        Spawn(executor, serveMieruSession(std::move(own), std::move(session), std::move(user)));
      };
      auto server = transport::PacketServer::New(
          served->users, served->hintMandatory, served->replay, served->pattern, std::move(send),
          shared_socket->LocalAddr(), std::move(accept), executor);
      Spawn(executor, serveMieruUdp(shared_socket, server));
      listener->udp_.push_back({std::move(shared_socket), std::move(server)});
    }
    return listener;
  }
  auto servers = stream::StartEach(
      listen, config::TLSOptions{}, "", "", tunnel,
      [served](std::unique_ptr<net::Conn> conn) { return HandleConn(served, std::move(conn)); });
  if (!servers) return Fail(servers.error());
  listener->listeners_ = std::move(*servers);
  return listener;
}

}  // namespace tessik::listener::mieru
