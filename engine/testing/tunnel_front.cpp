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
#include "common/runtime.h"
#include "tunnel/tunnel.h"

namespace tessik::testing {

namespace {

using asio::ip::udp;
using constant::MetadataPtr;

Task<bool> ReadFull(net::Conn& c, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await c.Read(out.subspan(got));
    if (!n || *n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

// Reads a SOCKS5 address (ATYP, address, port) into the metadata's destination.
Task<bool> ReadSocksAddress(net::Conn& c, uint8_t atyp, constant::Metadata& m) {
  if (atyp == 1 || atyp == 4) {
    std::vector<uint8_t> ip(atyp == 1 ? 4 : 16);
    if (!co_await ReadFull(c, ip)) co_return false;
    m.DstIP = net::IpAddr::FromBytes(ip);
  } else if (atyp == 3) {
    uint8_t len[1];
    if (!co_await ReadFull(c, len)) co_return false;
    std::string host(len[0], '\0');
    if (!co_await ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(host.data()), len[0])))
      co_return false;
    m.Host = host;
  } else {
    co_return false;
  }
  uint8_t port[2];
  if (!co_await ReadFull(c, port)) co_return false;
  m.DstPort = static_cast<uint16_t>(port[0] << 8 | port[1]);
  co_return true;
}

// The SOCKS5 greeting and request (CONNECT or UDP ASSOCIATE); fills the destination and gives
// the command, or 0 when the client spoke something else.
Task<uint8_t> Socks5Request(net::Conn& c, constant::Metadata& m) {
  uint8_t head[2];
  if (!co_await ReadFull(c, head) || head[0] != 5) co_return 0;
  std::vector<uint8_t> methods(head[1]);
  if (!co_await ReadFull(c, methods)) co_return 0;
  static const uint8_t kNoAuth[2] = {5, 0};
  if (!co_await c.Write(kNoAuth)) co_return 0;
  uint8_t req[4];
  if (!co_await ReadFull(c, req) || req[0] != 5 || (req[1] != 1 && req[1] != 3)) co_return 0;
  if (!co_await ReadSocksAddress(c, req[3], m)) co_return 0;
  co_return req[1];
}

// Appends ATYP, address and port of `addr` (an IP address) in SOCKS5 form.
void AppendSocksAddress(std::vector<uint8_t>& out, const net::IpAddr& ip, uint16_t port) {
  net::IpAddr plain = ip.Unmap();
  if (plain.Is4()) {
    out.push_back(1);
    auto b = plain.As4Array();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(4);
    auto b = plain.As16Array();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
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
    std::vector<uint8_t> out;
    if (socket_->socks) {
      out = {0, 0, 0};
      AppendSocksAddress(out, from.Ip(), from.Port());
    }
    out.insert(out.end(), payload.begin(), payload.end());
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

// Parses the SOCKS5 UDP request header; the payload's offset, or 0 when the datagram is not
// one this front takes (fragments are not supported, as RFC 1928 allows).
size_t ParseSocksUdpHeader(std::span<const uint8_t> d, constant::Metadata& m) {
  if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) return 0;
  size_t at = 4;
  if (d[3] == 1 || d[3] == 4) {
    size_t len = d[3] == 1 ? 4 : 16;
    if (d.size() < at + len + 2) return 0;
    m.DstIP = net::IpAddr::FromBytes(d.subspan(at, len));
    at += len;
  } else if (d[3] == 3) {
    if (d.size() < at + 1 || d.size() < at + 1 + d[at] + 2) return 0;
    m.Host.assign(reinterpret_cast<const char*>(d.data() + at + 1), d[at]);
    at += 1 + d[at];
  } else {
    return 0;
  }
  m.DstPort = static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
  return at + 2;
}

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
  std::shared_ptr<FrontSocket> udp;  // UdpForward's socket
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
      offset = ParseSocksUdpHeader(data, *m);
      if (offset == 0) continue;
    } else {
      (void)m->SetRemoteAddress(s->host + ":" + std::to_string(s->port));
    }
    tunnel::Default().HandleUDPPacket(
        std::make_unique<FrontPacket>(u, std::move(data), offset, from), m);
  }
}

std::shared_ptr<FrontSocket> OpenFrontSocket(asio::any_io_executor executor, bool socks) {
  auto u = std::make_shared<FrontSocket>(std::move(executor));
  u->socks = socks;
  u->socket.open(udp::v4());
  u->socket.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  u->port = u->socket.local_endpoint().port();
  return u;
}

// UDP ASSOCIATE: a UDP port for the client, open until its TCP connection ends.
Task<void> Socks5Associate(std::shared_ptr<TunnelFront::Shared> s, std::unique_ptr<net::Conn> conn,
                           asio::ip::address client) {
  auto u = OpenFrontSocket(s->executor, true);
  std::vector<uint8_t> reply = {5, 0, 0};
  AppendSocksAddress(reply, net::IpAddr::V4Loopback(), u->port);
  if (!co_await conn->Write(reply)) {
    u->Close();
    (void)conn->Close();
    co_return;
  }
  auto serve = [s, u, client]() -> Task<void> { co_await ServeUdp(s, u, client); };
  Spawn(s->executor, std::move(serve));
  uint8_t sink[256];
  for (;;) {
    auto n = co_await conn->Read(sink);
    if (!n || *n == 0) break;
  }
  u->Close();
  (void)conn->Close();
}

}  // namespace

TunnelFront::TunnelFront(Mode mode, std::string host, uint16_t port, constant::Type inbound)
    : shared_(std::make_shared<Shared>()) {
  shared_->executor = Workers::Default().Next();
  shared_->mode = mode;
  shared_->host = std::move(host);
  shared_->port = port;
  shared_->inbound = inbound;
  if (mode == Mode::UdpForward) {
    shared_->udp = OpenFrontSocket(shared_->executor, false);
    port_ = shared_->udp->port;
    auto serve = [s = shared_]() -> Task<void> { co_await ServeUdp(s, s->udp, std::nullopt); };
    Spawn(shared_->executor, std::move(serve));
    return;
  }
  shared_->acceptor = std::make_unique<asio::ip::tcp::acceptor>(
      shared_->executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = shared_->acceptor->local_endpoint().port();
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
          uint8_t command = co_await Socks5Request(*conn, *m);
          if (command == 0) {
            (void)conn->Close();
            co_return;
          }
          if (command == 3) {
            co_await Socks5Associate(s, std::move(conn), remote.address());
            co_return;
          }
          static const uint8_t kOk[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
          if (!co_await conn->Write(kOk)) {
            (void)conn->Close();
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
