#include "testing/tunnel_front.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/net/deadline/pipe.h"
#include "common/net/socket_conn.h"
#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "testing/chained_conn.h"
#include "tunnel/tunnel.h"

namespace tessik::testing {

namespace {

using constant::MetadataPtr;

class StandIn final : public constant::Proxy {
 public:
  StandIn(StandInKind kind, std::string name)
      : kind_(kind), name_(std::move(name)), detector_(loopback::NewDetector()) {}

  std::string Addr() const override { return ""; }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr m) override {
    if (kind_ == StandInKind::Pass) co_return Fail(Error::New("pass cannot dial"));
    if (kind_ == StandInKind::Reject) {
      auto [a, b] = deadline::Pipe();
      (void)b->Close();
      co_return std::make_unique<ChainedConn>(std::move(a), constant::Chain{name_});
    }
    if (auto check = loopback::CheckConn(detector_, *m); !check) co_return Fail(check.error());
    std::string host = m->DstIP.IsValid() ? m->DstIP.String() : m->Host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    auto conn = co_await dialer::DialContext(ctx, "tcp", host + ":" + std::to_string(m->DstPort));
    if (!conn) co_return Fail(conn.error());
    std::string remote = (*conn)->RemoteAddr().String();
    co_return loopback::NewConn(
        detector_, std::make_unique<ChainedConn>(std::move(*conn), constant::Chain{name_}, remote));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(context::ContextPtr,
                                                                          MetadataPtr) override {
    co_return Fail(Error::New("no udp"));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  constant::AdapterType Type() const override {
    switch (kind_) {
      case StandInKind::Direct:
        return constant::AdapterType::Direct;
      case StandInKind::Reject:
        return constant::AdapterType::Reject;
      default:
        return constant::AdapterType::Pass;
    }
  }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 0; }
  Task<Result<uint16_t>> URLTest(context::ContextPtr, std::string,
                                 utils::IntRanges<uint16_t>) override {
    co_return Fail(Error::New("no test"));
  }

 private:
  StandInKind kind_;
  std::string name_;
  loopback::DetectorPtr detector_;
};

Task<bool> ReadFull(net::Conn& c, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await c.Read(out.subspan(got));
    if (!n || *n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

// The SOCKS5 greeting and CONNECT request; fills the destination.
Task<bool> Socks5Handshake(net::Conn& c, constant::Metadata& m) {
  uint8_t head[2];
  if (!co_await ReadFull(c, head) || head[0] != 5) co_return false;
  std::vector<uint8_t> methods(head[1]);
  if (!co_await ReadFull(c, methods)) co_return false;
  static const uint8_t kNoAuth[2] = {5, 0};
  if (!co_await c.Write(kNoAuth)) co_return false;
  uint8_t req[4];
  if (!co_await ReadFull(c, req) || req[0] != 5 || req[1] != 1) co_return false;
  if (req[3] == 1 || req[3] == 4) {
    std::vector<uint8_t> ip(req[3] == 1 ? 4 : 16);
    if (!co_await ReadFull(c, ip)) co_return false;
    m.DstIP = net::IpAddr::FromBytes(ip);
  } else if (req[3] == 3) {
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
  static const uint8_t kOk[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  co_return static_cast<bool>(co_await c.Write(kOk));
}

}  // namespace

constant::ProxyPtr NewStandIn(StandInKind kind, std::string name) {
  if (name.empty()) {
    name = kind == StandInKind::Direct ? "DIRECT" : kind == StandInKind::Reject ? "REJECT" : "PASS";
  }
  return std::make_shared<StandIn>(kind, std::move(name));
}

struct TunnelFront::Shared {
  asio::any_io_executor executor;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  Mode mode;
  std::string host;
  uint16_t port;
  constant::Type inbound;
};

TunnelFront::TunnelFront(Mode mode, std::string host, uint16_t port, constant::Type inbound)
    : shared_(std::make_shared<Shared>()) {
  shared_->executor = Workers::Default().Next();
  shared_->mode = mode;
  shared_->host = std::move(host);
  shared_->port = port;
  shared_->inbound = inbound;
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
          if (!co_await Socks5Handshake(*conn, *m)) {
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
    s->acceptor->close(ec);
  });
}

}  // namespace tessik::testing
