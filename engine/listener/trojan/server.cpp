#include "listener/trojan/server.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/io.h"
#include "transport/smux/smux.h"
#include "transport/socks5/socks5.h"
#include "transport/trojan/trojan.h"

namespace tessik::listener::trojan {

namespace {

using SharedPtr = std::shared_ptr<const Listener::Shared>;

Task<void> HandleRequest(SharedPtr shared, std::unique_ptr<net::Conn> conn, bool inStream,
                         tessik::inbound::Additions additions);

// A multiplexed session: each of its streams carries a command and an address, then its data.
Task<void> ServeMux(SharedPtr shared, std::unique_ptr<net::Conn> conn,
                    tessik::inbound::Additions additions) {
  smux::Config config;
  config.Version = 1;
  config.KeepAliveDisabled = true;
  config.MaxFrameSize = 32768;
  config.MaxReceiveBuffer = 4194304;
  config.MaxStreamBuffer = 65536;
  auto session = co_await smux::Session::Server(std::move(conn), config);
  if (!session) co_return;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await (*session)->AcceptStream();
    if (!stream) break;
    Spawn(executor, HandleRequest(shared, std::move(*stream), true, additions));
  }
  (void)(*session)->Close();
}

Task<void> HandleRequest(SharedPtr shared, std::unique_ptr<net::Conn> conn, bool inStream,
                         tessik::inbound::Additions additions) {
  uint8_t command = 0;
  if (auto st = co_await net::ReadFull(*conn, std::span(&command, 1)); !st) {
    (void)conn->Close();
    co_return;
  }
  if (command != ::tessik::trojan::CommandTCP && command != ::tessik::trojan::CommandUDP &&
      command != ::tessik::trojan::CommandMux) {
    (void)conn->Close();
    co_return;
  }
  auto target = co_await socks5::ReadAddr(*conn);
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  if (!inStream) {
    uint8_t crlf[2];
    if (auto st = co_await net::ReadFull(*conn, crlf); !st) {
      (void)conn->Close();
      co_return;
    }
  }
  switch (command) {
    case ::tessik::trojan::CommandTCP:
      co_await shared->handler->HandleSocket(std::move(*target), std::move(conn),
                                             std::move(additions));
      co_return;
    case ::tessik::trojan::CommandUDP: {
      sing::ConnContext ctx;
      ctx.additions = std::move(additions);
      sing::Metadata metadata;
      metadata.protocol = "trojan";
      metadata.source = conn->RemoteAddr().ToSocks();
      auto packets = std::make_unique<::tessik::trojan::PacketConn>(std::move(conn));
      // A read error (a name as a packet's address, a length beyond the buffer, the client's
      // end) ends the association; the handler closes it.
      (void)co_await shared->handler->NewPacketConnection(std::move(ctx), std::move(packets),
                                                          std::move(metadata));
      co_return;
    }
    default:
      // A session inside a session's stream is not served: that stream closes.
      if (inStream) {
        (void)conn->Close();
        co_return;
      }
      co_await ServeMux(std::move(shared), std::move(conn), std::move(additions));
  }
}

}  // namespace

Task<void> HandleConn(std::shared_ptr<const Listener::Shared> shared,
                      std::unique_ptr<net::Conn> conn) {
  if (shared->cipher) conn = shared->cipher->StreamConn(std::move(conn));
  std::array<char, 56> key;
  if (auto st = co_await net::ReadFull(
          *conn, std::span(reinterpret_cast<uint8_t*>(key.data()), key.size()));
      !st) {
    (void)conn->Close();
    co_return;
  }
  auto user = shared->keys.find(std::string_view(key.data(), key.size()));
  if (user == shared->keys.end()) {
    (void)conn->Close();
    co_return;
  }
  uint8_t crlf[2];
  if (auto st = co_await net::ReadFull(*conn, crlf); !st) {
    (void)conn->Close();
    co_return;
  }
  // Authenticated: from here on the tunnel, an association or a session has the connection,
  // without the handshake deadline.
  (void)conn->SetDeadline(net::kNoDeadline);
  tessik::inbound::Additions additions{tessik::inbound::WithInUser(user->second)};
  co_await HandleRequest(std::move(shared), std::move(conn), false, std::move(additions));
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

Result<std::unique_ptr<Listener>> Listener::New(const config::TrojanServer& config,
                                                TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-TROJAN");
  auto handler = sing::ListenerHandler::NewListenerHandler(sing::ListenerConfig{
      .Tunnel = tunnel,
      .Type = constant::Type::TROJAN,
      .Additions = std::move(additions),
      .MuxOption = config.MuxOption,
  });
  if (!handler) return Fail(handler.error());
  auto shared = std::make_shared<Shared>();
  shared->handler = *handler;
  for (const auto& user : config.Users) {
    auto key = ::tessik::trojan::Key(user.Password);
    shared->keys[std::string(key.begin(), key.end())] = user.Username;
  }
  const auto& ss = config.TrojanSSOption;
  if (ss.Enabled) {
    if (ss.Password.empty()) return Fail("empty password");
    auto cipher = tessik::shadowsocks::core::PickCipher(
        ss.Method.empty() ? "AES-128-GCM" : ss.Method, {}, ss.Password);
    if (!cipher) return Fail(cipher.error());
    shared->cipher = std::move(*cipher);
  }
  const bool pair = !config.Certificate.empty() && !config.PrivateKey.empty();
  const bool reality = !config.RealityConfig.PrivateKey.empty();
  if (auto st = stream::CheckRealityAlone(config.TLS()); !st) return Fail(st.error());
  if (!reality && !pair && !ss.Enabled) {
    return Fail("disallow using Trojan without both certificates/reality/ss config");
  }
  SharedPtr served = std::move(shared);
  config::TLSOptions tls = config.TLS();
  auto servers = stream::StartEach(
      config.Listen, std::move(tls), config.WsPath, config.GrpcServiceName, tunnel,
      [served](std::unique_ptr<net::Conn> conn) { return HandleConn(served, std::move(conn)); });
  if (!servers) return Fail(servers.error());
  std::unique_ptr<Listener> listener(new Listener());
  listener->config_ = config;
  listener->listeners_ = std::move(*servers);
  return listener;
}

}  // namespace tessik::listener::trojan
