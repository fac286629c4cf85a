#include "testing/hysteria_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

#include "common/net/host_port.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "testing/quic_pair.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/core/protocol.h"
#include "transport/hysteria/transport/transport.h"

namespace tessik::testing {

namespace hy = transport::hysteria;

namespace {

std::optional<boost::asio::ip::address> TargetIp(const std::string& host) {
  if (host == "localhost") return boost::asio::ip::make_address("127.0.0.1");
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return ip;
}

}  // namespace

struct HysteriaServer::State {
  asio::any_io_executor executor;
  HysteriaServerOptions options;
  std::unique_ptr<quic::Listener> listener;
  std::mutex mu;
  std::multiset<uint64_t> codes;
  std::set<std::string> clients;
  std::atomic<size_t> streams{0};

  void Saw(const quic::Connection& conn) {
    std::lock_guard lock(mu);
    clients.insert(conn.RemoteAddr().String());
  }
};

namespace {

using State = HysteriaServer::State;
using ConnPtr = std::shared_ptr<quic::Connection>;

// One UDP session: its own socket towards the destinations.
struct UdpSession {
  std::shared_ptr<net::PacketConn> socket;
};
using Sessions = std::unordered_map<uint32_t, UdpSession>;

Task<void> SendToClient(ConnPtr conn, uint32_t id, std::shared_ptr<net::PacketConn> socket) {
  std::vector<uint8_t> buffer(65535);
  uint16_t msgID = 0;
  for (;;) {
    auto got = co_await socket->ReadFrom(buffer);
    if (!got) co_return;
    hy::core::udpMessage m;
    m.SessionID = id;
    m.Host = got->from.Ip().String();
    m.Port = got->from.Port();
    m.Data = std::span<const uint8_t>(buffer.data(), got->n);
    Status sent = conn->SendDatagram(m.Pack());
    if (sent) continue;
    auto fits = quic::DatagramFitsOf(sent.error());
    if (!fits) co_return;
    m.MsgID = ++msgID == 0 ? ++msgID : msgID;
    auto frags = hy::core::fragUDPMessage(m, *fits);
    if (!frags) continue;
    (void)hy::core::SendWhole(*conn, *frags);
  }
}

Task<void> ReceiveFromClient(ConnPtr conn, std::shared_ptr<Sessions> sessions) {
  hy::core::defragger defrag;
  for (;;) {
    auto datagram = co_await conn->ReceiveDatagram();
    if (!datagram) co_return;
    auto message = hy::core::Unpack(*datagram);
    if (!message) continue;
    auto whole = defrag.Feed(*message);
    if (!whole) continue;
    auto found = sessions->find(whole->SessionID);
    auto ip = TargetIp(whole->Host);
    if (found == sessions->end() || !ip) continue;
    (void)co_await found->second.socket->WriteTo(
        whole->Data, net::FromEndpoint(boost::asio::ip::udp::endpoint(*ip, whole->Port)));
  }
}

Task<void> ServeStream(std::shared_ptr<State> state, ConnPtr conn,
                       std::shared_ptr<Sessions> sessions, std::unique_ptr<quic::Stream> stream) {
  auto request = co_await hy::core::ReadClientRequest(*stream);
  if (!request) co_return;
  ++state->streams;
  if (request->UDP) {
    boost::asio::ip::udp::socket socket(state->executor);
    socket.open(boost::asio::ip::udp::v4());
    socket.bind({boost::asio::ip::address_v4::loopback(), 0});
    std::shared_ptr<net::PacketConn> udp = net::NewUdpConn(std::move(socket));
    uint32_t id = static_cast<uint32_t>(sessions->size() + 1);
    while (sessions->contains(id)) ++id;
    (*sessions)[id] = UdpSession{udp};
    hy::core::ServerResponse ok{.OK = true, .UDPSessionID = id};
    if (!co_await hy::core::WriteServerResponse(*stream, ok)) co_return;
    Spawn(state->executor, SendToClient(conn, id, udp));
    std::vector<uint8_t> sink(1024);
    while (co_await stream->Read(sink)) {
    }
    sessions->erase(id);
    (void)udp->Close();
    (void)stream->Close();
    co_return;
  }
  auto ip = TargetIp(request->Host);
  if (!ip) {
    hy::core::ServerResponse refused{.OK = false, .Message = "cannot resolve " + request->Host};
    (void)co_await hy::core::WriteServerResponse(*stream, std::move(refused));
    (void)stream->Close();
    co_return;
  }
  boost::asio::ip::tcp::socket socket(state->executor);
  auto [ec] = co_await socket.async_connect({*ip, request->Port},
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    hy::core::ServerResponse refused{.OK = false, .Message = ec.message()};
    (void)co_await hy::core::WriteServerResponse(*stream, std::move(refused));
    (void)stream->Close();
    co_return;
  }
  hy::core::ServerResponse ok{.OK = true};
  if (!co_await hy::core::WriteServerResponse(*stream, ok)) co_return;
  co_await net::Relay(std::move(stream), net::NewTcpConn(std::move(socket)));
}

Task<void> ServeConn(std::shared_ptr<State> state, ConnPtr conn) {
  state->Saw(*conn);
  auto record = [state](const quic::CloseInfo& info) {
    std::lock_guard lock(state->mu);
    state->codes.insert(info.code);
  };
  auto control = co_await conn->AcceptStream();
  if (!control) {
    record(co_await conn->Done());
    co_return;
  }
  if (state->options.mute) {
    record(co_await conn->Done());
    co_return;
  }
  auto hello = co_await hy::core::ReadClientHello(**control);
  if (!hello) {
    (void)conn->CloseWithError(1, "protocol error");
    co_return;
  }
  if (hello->Auth != state->options.auth) {
    hy::core::ServerHello refused{.OK = false, .Message = state->options.refusal};
    (void)co_await hy::core::WriteServerHello(**control, std::move(refused));
    record(co_await conn->Done());
    co_return;
  }
  const uint64_t grant = state->options.recvBps != 0 ? state->options.recvBps : hello->SendBPS;
  hy::core::ServerHello accepted{.OK = true, .SendBPS = hello->RecvBPS, .RecvBPS = grant};
  if (!co_await hy::core::WriteServerHello(**control, std::move(accepted))) {
    co_return;
  }
  if (state->options.brutal && hello->RecvBPS != 0) {
    conn->SetCongestionControl(hy::congestion::NewBrutalSender(hello->RecvBPS));
  }
  auto sessions = std::make_shared<Sessions>();
  Spawn(state->executor, ReceiveFromClient(conn, sessions));
  Spawn(state->executor, [](std::shared_ptr<State> state, ConnPtr conn) -> Task<void> {
    state->Saw(*conn);
    auto info = co_await conn->Done();
    std::lock_guard lock(state->mu);
    state->codes.insert(info.code);
  }(state, conn));
  for (;;) {
    auto stream = co_await conn->AcceptStream();
    if (!stream) break;
    state->Saw(*conn);
    Spawn(state->executor, ServeStream(state, conn, sessions, std::move(*stream)));
  }
  for (auto& [id, session] : *sessions) (void)session.socket->Close();
}

}  // namespace

Result<std::unique_ptr<HysteriaServer>> HysteriaServer::Start(
    asio::any_io_executor executor, HysteriaServerOptions options,
    std::unique_ptr<net::PacketConn> socket) {
  if (!socket) {
    boost::asio::ip::udp::socket s(executor);
    s.open(boost::asio::ip::udp::v4());
    s.bind({boost::asio::ip::address_v4::loopback(), 0});
    socket = net::NewUdpConn(std::move(s));
  }
  quic::Config config;
  config.enableDatagrams = true;
  std::shared_ptr<const hy::obfs::Obfuscator> obfuscator;
  if (!options.obfsKey.empty()) {
    obfuscator = std::make_shared<const hy::obfs::XPlusObfuscator>(options.obfsKey);
  }
  hy::transport::ApplyObfs(config, options.protocol, obfuscator);
  auto listener = quic::Listener::Listen(executor, std::move(socket), QuicServerTls({"hysteria"}),
                                         std::move(config));
  if (!listener) return Fail(listener.error());
  std::unique_ptr<HysteriaServer> server(new HysteriaServer());
  server->port_ = (*listener)->Addr().Port();
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->options = std::move(options);
  state->listener = std::move(*listener);
  server->state_ = state;
  Spawn(executor, [](std::shared_ptr<State> state) -> Task<void> {
    for (;;) {
      auto conn = co_await state->listener->Accept();
      if (!conn) co_return;
      Spawn(state->executor, ServeConn(state, *conn));
    }
  }(state));
  return server;
}

HysteriaServer::~HysteriaServer() {
  auto state = state_;
  boost::asio::post(state->executor, [state] { (void)state->listener->Close(); });
}

std::multiset<uint64_t> HysteriaServer::CloseCodes() {
  std::lock_guard lock(state_->mu);
  return state_->codes;
}

std::set<std::string> HysteriaServer::ClientAddrs() {
  std::lock_guard lock(state_->mu);
  return state_->clients;
}

size_t HysteriaServer::Streams() const {
  return state_->streams.load();
}

}  // namespace tessik::testing
