#include "dns/server.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <mutex>

#include "common/net/addr.h"
#include "common/net/host_port.h"
#include "common/pool/alloc.h"
#include "log/log.h"

namespace tessik::dns {

namespace {

namespace ip = asio::ip;
using dnsmsg::Msg;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// A client that keeps a TCP connection open without asking anything is dropped after this.
constexpr auto kTcpIdle = std::chrono::seconds(10);

// The service a server record answers with; swapped in place when only the chain changes.
struct ServiceSlot {
  std::atomic<std::shared_ptr<resolver::Service>> service;
};

template <typename Endpoint>
std::string EndpointText(const Endpoint& ep) {
  return net::JoinHostPort(ep.address().to_string(), ep.port());
}

// A reply built from the header of a query that did not parse.
size_t FormErr(std::span<const uint8_t> query, std::span<uint8_t> out) {
  Msg reply;
  reply.id = uint16_t((query[0] << 8) | query[1]);
  reply.response = true;
  reply.opcode = uint8_t((query[2] >> 3) & 0xF);
  reply.rcode = dnsmsg::RcodeFormatError;
  auto n = reply.PackTo(out);
  return n ? *n : 0;
}

class UdpListener : public std::enable_shared_from_this<UdpListener> {
 public:
  UdpListener(asio::any_io_executor ex, std::shared_ptr<ServiceSlot> slot)
      : ex_(ex), socket_(ex), slot_(std::move(slot)) {}

  asio::any_io_executor Executor() const { return ex_; }

  Status Bind(const ip::udp::endpoint& ep) {
    boost::system::error_code ec;
    socket_.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) socket_.set_option(ip::v6_only(false), ec);
    if (ec) return Fail(Error::FromCode(ec));
    boost::system::error_code reuse;
    socket_.set_option(asio::socket_base::reuse_address(true), reuse);
    if (reuse) log::Warnln("Failed to Reuse UDP Address: {}", reuse.message());
    socket_.bind(ep, ec);
    if (ec) return Fail(Error::FromCode(ec));
    return {};
  }
  std::string LocalText() const {
    boost::system::error_code ec;
    return EndpointText(socket_.local_endpoint(ec));
  }

  Task<void> Serve() {
    auto self = shared_from_this();
    std::array<uint8_t, dnsmsg::MaxMsgSize> buf;
    ip::udp::endpoint peer;
    for (;;) {
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), peer, kAsTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !socket_.is_open()) break;
        continue;  // a stray ICMP error or the like: the socket is still good
      }
      std::span<const uint8_t> packet(buf.data(), n);
      if (n < dnsmsg::HeaderSize || (buf[2] & 0x80) != 0) continue;  // no header, or a reply
      Msg query;
      if (!query.Unpack(packet)) {
        std::array<uint8_t, dnsmsg::HeaderSize> reply;
        size_t len = FormErr(packet, reply);
        co_await socket_.async_send_to(asio::buffer(reply.data(), len), peer, kAsTuple);
        continue;
      }
      Spawn(ex_, Answer(self, std::move(query), peer));
    }
  }

  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  static Task<void> Answer(std::shared_ptr<UdpListener> self, Msg query, ip::udp::endpoint peer) {
    auto service = self->slot_->service.load();
    if (!service) co_return;
    pool::Slice out = pool::Get(int64_t(dnsmsg::MaxMsgSize));
    auto n = co_await ServeDNS(*service, query, out.Full(), true);
    if (n && self->socket_.is_open()) {
      co_await self->socket_.async_send_to(asio::buffer(out.data, *n), peer, kAsTuple);
    }
    (void)pool::Put(out);
  }

  asio::any_io_executor ex_;
  ip::udp::socket socket_;
  std::shared_ptr<ServiceSlot> slot_;
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(asio::any_io_executor ex, std::shared_ptr<ServiceSlot> slot)
      : ex_(ex), acceptor_(ex), slot_(std::move(slot)) {}

  asio::any_io_executor Executor() const { return ex_; }

  Status Bind(const ip::tcp::endpoint& ep) {
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acceptor_.set_option(ip::v6_only(false), ec);
    // Restarting on the same port must not wait for old connections in TIME_WAIT.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Error::FromCode(ec));
    return {};
  }
  std::string LocalText() const {
    boost::system::error_code ec;
    return EndpointText(acceptor_.local_endpoint(ec));
  }

  Task<void> Serve() {
    auto self = shared_from_this();
    for (;;) {
      auto connEx = Workers::Default().Next();
      auto [ec, sock] = co_await acceptor_.async_accept(connEx, kAsTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
        continue;
      }
      Spawn(connEx, Conn(slot_, std::make_shared<ip::tcp::socket>(std::move(sock))));
    }
  }

  void Close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  static Task<void> Conn(std::shared_ptr<ServiceSlot> slot, std::shared_ptr<ip::tcp::socket> sock) {
    asio::steady_timer idle(sock->get_executor());
    pool::Slice buf = pool::Get(int64_t(dnsmsg::MaxMsgSize) + 2);
    pool::Slice out = pool::Get(int64_t(dnsmsg::MaxMsgSize) + 2);
    for (;;) {
      idle.expires_after(kTcpIdle);
      idle.async_wait([sock](boost::system::error_code ec) {
        if (!ec) {
          boost::system::error_code ignored;
          sock->close(ignored);
        }
      });
      auto [ec, n] = co_await asio::async_read(*sock, asio::buffer(buf.data, 2), kAsTuple);
      if (ec) break;
      size_t len = size_t(buf.data[0] << 8 | buf.data[1]);
      auto [ec2, m] = co_await asio::async_read(*sock, asio::buffer(buf.data, len), kAsTuple);
      if (ec2) break;
      idle.cancel();
      Msg query;
      std::span<const uint8_t> packet(buf.data, len);
      size_t replyLen = 0;
      if (len < dnsmsg::HeaderSize || (buf.data[2] & 0x80) != 0) break;
      if (!query.Unpack(packet)) {
        replyLen = FormErr(packet, out.Full().subspan(2));
      } else {
        auto service = slot->service.load();
        if (!service) break;
        auto r =
            co_await ServeDNS(*service, query, out.Full().subspan(2, dnsmsg::MaxMsgSize), false);
        if (!r) break;
        replyLen = *r;
      }
      out.data[0] = uint8_t(replyLen >> 8);
      out.data[1] = uint8_t(replyLen);
      auto [ec3, w] =
          co_await asio::async_write(*sock, asio::buffer(out.data, replyLen + 2), kAsTuple);
      if (ec3) break;
    }
    idle.cancel();
    boost::system::error_code ignored;
    sock->close(ignored);
    (void)pool::Put(buf);
    (void)pool::Put(out);
  }

  asio::any_io_executor ex_;
  ip::tcp::acceptor acceptor_;
  std::shared_ptr<ServiceSlot> slot_;
};

struct ServerRecord {
  std::shared_ptr<ServiceSlot> slot = std::make_shared<ServiceSlot>();
  std::shared_ptr<UdpListener> udpServer;
  std::shared_ptr<TcpListener> tcpServer;
};

struct ServerState {
  // Guards `current` and `address`; held only for short reads and swaps, never across a wait.
  std::mutex mu;
  std::shared_ptr<ServerRecord> current = std::make_shared<ServerRecord>();
  std::string address;
};

ServerState& state() {
  static ServerState* s = new ServerState();
  return *s;
}

// Closes a listener on its own worker (its socket is used only there) and waits for that.
template <typename L>
Task<void> CloseOn(std::shared_ptr<L> listener) {
  auto close = [listener]() -> Task<void> {
    listener->Close();
    co_return;
  };
  co_await asio::co_spawn(listener->Executor(), close, asio::use_awaitable);
}

template <typename L, typename Endpoint>
Task<Status> BindOn(std::shared_ptr<L> listener, Endpoint ep) {
  auto bind = [listener, ep]() -> Task<Status> { co_return listener->Bind(ep); };
  co_return co_await asio::co_spawn(listener->Executor(), bind, asio::use_awaitable);
}

Result<ip::address> ListenAddress(const std::string& host) {
  if (host.empty()) return ip::address(ip::address_v6::any());
  if (host == "localhost") return ip::address(ip::address_v4::loopback());
  std::string_view h = host;
  auto parsed = net::IpAddr::Parse(h);
  if (!parsed) return Fail(Errorf("listen udp: lookup {}: not an IP address", host));
  boost::system::error_code ec;
  auto a = ip::make_address(parsed->String(), ec);
  if (ec) return Fail(Error::FromCode(ec));
  return a;
}

}  // namespace

const Error& ErrNoQuestionServe() {
  static const Error& err = *new Error(Error::Sentinel("at least one question is required"));
  return err;
}

std::shared_ptr<Service> NewService(Handler handler) {
  return std::make_shared<Service>(std::move(handler));
}

Task<Result<dnsmsg::Msg>> Service::ServeMsg(context::ContextPtr ctx, const dnsmsg::Msg& msg) {
  if (msg.question.empty()) co_return Fail(ErrNoQuestionServe());
  context::DNSContext dnsCtx(std::move(ctx));
  co_return co_await handler_(dnsCtx, msg);
}

Task<Result<size_t>> ServeDNS(resolver::Service& service, const dnsmsg::Msg& query,
                              std::span<uint8_t> out, bool udp) {
  auto answer = co_await service.ServeMsg(context::Background(), query);
  if (answer) {
    answer->compress = true;
    auto n = answer->PackTo(out);
    size_t limit = dnsmsg::MaxMsgSize;
    if (udp) {
      limit = dnsmsg::MinMsgSize;
      if (const auto* opt = query.IsEdns0())
        limit = std::max<size_t>(limit, dnsmsg::OptUdpSize(*opt));
    }
    if (n && *n <= limit) co_return *n;
    if (n || Is(n.error(), dnsmsg::ErrBufferSmall())) {
      // Too big for the client: drop what does not fit and set the truncated flag.
      answer->Truncate(limit);
      n = answer->PackTo(out);
      if (n) co_return *n;
    }
    log::Debugln("[DNS Server] pack answer for {} failed: {}",
                 query.question.empty() ? "" : query.question.front().String(), n.error());
  }
  Msg failure;
  failure.SetRcode(query, dnsmsg::RcodeServerFailure);
  auto n = failure.PackTo(out);
  if (!n) co_return Fail(n.error());
  co_return *n;
}

Task<void> ReCreateServer(std::string addr, resolver::ServicePtr service) {
  auto& st = state();
  std::shared_ptr<ServerRecord> old;
  {
    std::lock_guard lock(st.mu);
    if (addr == st.address && service) {
      st.current->slot->service.store(service);
      co_return;
    }
    old = st.current;
    st.current = std::make_shared<ServerRecord>();
    st.address.clear();
  }
  if (old->tcpServer) co_await CloseOn(old->tcpServer);
  if (old->udpServer) co_await CloseOn(old->udpServer);
  old->slot->service.store(nullptr);

  if (addr.empty() || !service) co_return;
  auto hp = net::SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: {}", hp.error());
    co_return;
  }
  if (hp->port.empty() || hp->port == "0") co_return;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || end != hp->port.data() + hp->port.size()) {
    log::Errorln("Start DNS server error: address {}: invalid port", addr);
    co_return;
  }
  auto ipAddr = ListenAddress(hp->host);
  if (!ipAddr) {
    log::Errorln("Start DNS server error: {}", ipAddr.error());
    co_return;
  }

  auto record = std::make_shared<ServerRecord>();
  record->slot->service.store(service);
  {
    std::lock_guard lock(st.mu);
    st.address = addr;
    st.current = record;
  }

  auto udp = std::make_shared<UdpListener>(Workers::Default().Next(), record->slot);
  if (auto bound = co_await BindOn(udp, ip::udp::endpoint(*ipAddr, port)); !bound) {
    log::Errorln("Start DNS server(UDP) error: {}", bound.error());
  } else {
    log::Infoln("DNS server(UDP) listening at: {}", udp->LocalText());
    record->udpServer = udp;
    Spawn(udp->Executor(), udp->Serve());
  }
  auto tcp = std::make_shared<TcpListener>(Workers::Default().Next(), record->slot);
  if (auto bound = co_await BindOn(tcp, ip::tcp::endpoint(*ipAddr, port)); !bound) {
    log::Errorln("Start DNS server(TCP) error: {}", bound.error());
  } else {
    log::Infoln("DNS server(TCP) listening at: {}", tcp->LocalText());
    record->tcpServer = tcp;
    Spawn(tcp->Executor(), tcp->Serve());
  }
}

}  // namespace tessik::dns
