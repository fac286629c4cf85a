#include "testing/tunnel_front.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "adapter/adapter.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "common/net/packet/packet.h"
#include "common/net/socket_conn.h"
#include "common/net/stream_wrappers.h"
#include "common/runtime.h"
#include "component/auth/auth.h"
#include "log/log.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"
#include "tunnel/tunnel.h"

namespace tessik::testing {

namespace {

using asio::ip::udp;
using constant::MetadataPtr;

// Fills the metadata's destination from a SOCKS address.
void SetDestination(constant::Metadata& m, const socks5::Addr& addr) {
  net::SocksAddress destination = addr.ToSocksAddress();
  if (destination.IsIp()) {
    m.DstIP = destination.Ip();
  } else {
    m.Host = destination.Fqdn();
  }
  m.DstPort = destination.Port();
}

// A UDP socket of a front, shared by its reader and the replies of every packet it handed on.
struct FrontSocket {
  explicit FrontSocket(asio::any_io_executor executor) : socket(std::move(executor)) {}
  // Replies come from the flows' workers while the reader waits on the front's: every use of
  // the socket outside the reader (replies, closing) holds this.
  std::mutex mu;
  udp::socket socket;
  bool socks = false;  // datagrams carry the SOCKS5 UDP header
  uint16_t port = 0;

  void Close() {
    std::lock_guard lock(mu);
    boost::system::error_code ec;
    socket.close(ec);
  }
};

class FrontPacket final : public constant::UDPPacket {
 public:
  FrontPacket(std::shared_ptr<FrontSocket> socket, std::vector<uint8_t> data, size_t offset,
              udp::endpoint client)
      : socket_(std::move(socket)), data_(std::move(data)), offset_(offset), client_(client) {}

  std::span<const uint8_t> Data() const override {
    return std::span<const uint8_t>(data_).subspan(offset_);
  }
  void Drop() override {
    data_ = {};
    offset_ = 0;
  }
  net::Addr LocalAddr() const override {
    return net::Addr::Udp(net::FromAsio(client_.address()).Unmap(), client_.port());
  }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr& from) override {
    std::vector<uint8_t> out(payload.begin(), payload.end());
    if (socket_->socks) {
      auto datagram = socks5::EncodeUDPPacket(socks5::ParseAddrToSocksAddr(from), payload);
      if (!datagram) co_return Fail(datagram.error());
      out = std::move(*datagram);
    }
    boost::system::error_code ec;
    {
      std::lock_guard lock(socket_->mu);
      socket_->socket.send_to(asio::buffer(out), client_, 0, ec);
    }
    if (ec) co_return Fail(Error::FromCode(ec));
    co_return payload.size();
  }

 private:
  std::shared_ptr<FrontSocket> socket_;
  std::vector<uint8_t> data_;
  size_t offset_;
  udp::endpoint client_;
};

}  // namespace

tunnel::ProxyMap BuiltInProxies() {
  tunnel::ProxyMap proxies;
  for (const outbound::ProxyAdapterPtr& a : std::vector<outbound::ProxyAdapterPtr>{
           outbound::NewDirect(), outbound::NewReject(), outbound::NewRejectDrop(),
           outbound::NewCompatible(), outbound::NewPass()}) {
    proxies[a->Name()] = adapter::NewProxy(a);
  }
  return proxies;
}

struct TunnelFront::Shared {
  asio::any_io_executor executor;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  Mode mode;
  std::string host;
  uint16_t port;
  constant::Type inbound;
  std::shared_ptr<const auth::Authenticator> authenticator;  // SOCKS user check, if any
  std::shared_ptr<FrontSocket> udp;  // UdpForward's socket; Socks5's relay socket
};

namespace {

// Hands every datagram of `socket` to the tunnel until the socket is closed. With `client`
// set (a SOCKS5 association), only datagrams from that address are taken.
Task<void> ServeUdp(std::shared_ptr<TunnelFront::Shared> s, std::shared_ptr<FrontSocket> u,
                    std::optional<asio::ip::address> client) {
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await u->socket.async_receive_from(asio::buffer(buffer), from,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !u->socket.is_open()) co_return;
      continue;
    }
    if (client && from.address() != *client) continue;
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = s->inbound;
    m->SrcIP = net::FromAsio(from.address()).Unmap();
    m->SrcPort = from.port();
    m->InIP = net::IpAddr::V4Loopback();
    m->InPort = u->port;
    std::vector<uint8_t> data(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
    size_t offset = 0;
    if (u->socks) {
      auto packet = socks5::DecodeUDPPacket(data);
      if (!packet) continue;
      SetDestination(*m, packet->addr);
      offset = data.size() - packet->payload.size();
    } else {
      (void)m->SetRemoteAddress(s->host + ":" + std::to_string(s->port));
    }
    tunnel::Default().HandleUDPPacket(
        std::make_unique<FrontPacket>(u, std::move(data), offset, from), m);
  }
}

std::shared_ptr<FrontSocket> OpenFrontSocket(asio::any_io_executor executor, bool socks,
                                             uint16_t port) {
  auto u = std::make_shared<FrontSocket>(std::move(executor));
  u->socks = socks;
  u->socket.open(udp::v4());
  u->socket.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  u->port = u->socket.local_endpoint().port();
  return u;
}

// UDP ASSOCIATE: the handshake named the listener's own port (where the front's UDP socket
// is) as the relay; the association lasts until the client ends its TCP connection.
Task<void> HoldAssociation(std::unique_ptr<net::Conn> conn) {
  uint8_t sink[256];
  for (;;) {
    auto n = co_await conn->Read(sink);
    if (!n || *n == 0) break;
  }
  (void)conn->Close();
}

// The SOCKS4/4a or SOCKS5 handshake by the first byte; fills the destination and gives the
// command, or 0 when the handshake failed.
Task<uint8_t> SocksHandshake(TunnelFront::Shared& s, net::Conn& conn, constant::Metadata& m) {
  auto* buffered = dynamic_cast<net::BufferedConn*>(&conn);
  auto first = co_await buffered->Peek(1);
  if (!first) co_return 0;
  if ((*first)[0] == 4) {
    auto r = co_await socks4::ServerHandshake(conn, s.authenticator.get());
    if (!r.status) {
      log::Debugln("[TestFront] SOCKS4 handshake: {}", r.status.error().Text());
      co_return 0;
    }
    SetDestination(m, socks5::ParseAddr(r.addr));
    if (m.Type == constant::Type::SOCKS5) m.Type = constant::Type::SOCKS4;
    co_return r.command;
  }
  auto r = co_await socks5::ServerHandshake(conn, s.authenticator.get());
  if (!r.status) {
    log::Debugln("[TestFront] SOCKS5 handshake: {}", r.status.error().Text());
    co_return 0;
  }
  SetDestination(m, r.target);
  co_return r.command;
}

}  // namespace

TunnelFront::TunnelFront(Mode mode, std::string host, uint16_t port, constant::Type inbound,
                         std::shared_ptr<const auth::Authenticator> authenticator)
    : shared_(std::make_shared<Shared>()) {
  shared_->executor = Workers::Default().Next();
  shared_->mode = mode;
  shared_->host = std::move(host);
  shared_->port = port;
  shared_->inbound = inbound;
  shared_->authenticator = std::move(authenticator);
  if (mode == Mode::UdpForward) {
    shared_->udp = OpenFrontSocket(shared_->executor, false, 0);
    port_ = shared_->udp->port;
    auto serve = [s = shared_]() -> Task<void> { co_await ServeUdp(s, s->udp, std::nullopt); };
    Spawn(shared_->executor, std::move(serve));
    return;
  }
  shared_->acceptor = std::make_unique<asio::ip::tcp::acceptor>(
      shared_->executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = shared_->acceptor->local_endpoint().port();
  if (mode == Mode::Socks5) {
    // Like a mixed listener, the relay of every UDP association is the listener's own port.
    shared_->udp = OpenFrontSocket(shared_->executor, true, port_);
    auto serve = [s = shared_]() -> Task<void> { co_await ServeUdp(s, s->udp, std::nullopt); };
    Spawn(shared_->executor, std::move(serve));
  }
  auto s = shared_;
  auto loop = [s]() -> Task<void> {
    for (;;) {
      auto r = co_await s->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(r)) co_return;
      auto sock = std::move(std::get<1>(r));
      auto serve = [s, sock = std::move(sock)]() mutable -> Task<void> {
        auto remote = sock.remote_endpoint();
        std::unique_ptr<net::Conn> conn = net::NewTcpConn(std::move(sock));
        auto m = std::make_shared<constant::Metadata>();
        m->NetWork = constant::NetWork::TCP;
        m->Type = s->inbound;
        m->SrcIP = net::FromAsio(remote.address()).Unmap();
        m->SrcPort = remote.port();
        m->InPort = s->acceptor->local_endpoint().port();
        if (s->mode == Mode::Socks5) {
          conn = net::NewBufferedConn(std::move(conn));
          uint8_t command = co_await SocksHandshake(*s, *conn, *m);
          if (command == 0) {
            (void)conn->Close();
            co_return;
          }
          if (command == socks5::CmdUDPAssociate) {
            co_await HoldAssociation(std::move(conn));
            co_return;
          }
        } else {
          (void)m->SetRemoteAddress(s->host + ":" + std::to_string(s->port));
        }
        co_await tunnel::HandleTCPConn(std::move(conn), m);
      };
      Spawn(s->executor, std::move(serve));
    }
  };
  Spawn(shared_->executor, loop);
}

TunnelFront::~TunnelFront() {
  auto s = shared_;
  asio::post(s->executor, [s] {
    boost::system::error_code ec;
    if (s->acceptor) s->acceptor->close(ec);
    if (s->udp) s->udp->Close();
  });
}

}  // namespace tessik::testing
