#include "common/net/platform_dialer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>

#include "common/net/socket_conn.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace tessik::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

Error AddrError(std::string_view address, std::string_view what) {
  return Errorf("address {}: {}", address, what);
}

struct Endpoint {
  bool tcp = true;
  IpAddr ip;
  uint16_t port = 0;
  // "tcp4", "tcp6", "udp4", "udp6": the family of this one socket.
  std::string socketNetwork;
};

Result<uint16_t> ParsePort(std::string_view address, std::string_view text) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value > 65535) {
    return Fail(AddrError(address, "invalid port"));
  }
  return static_cast<uint16_t>(value);
}

Result<Endpoint> ParseEndpoint(std::string_view network, std::string_view address,
                               bool allowEmptyHost) {
  Endpoint ep;
  char family = 0;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    ep.tcp = true;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    ep.tcp = false;
  } else {
    return Fail(Errorf("dial {}: unknown network {}", network, network));
  }
  if (network.size() == 4) family = network[3];
  std::string host;
  std::string port = "0";
  if (!address.empty() || !allowEmptyHost) {
    auto split = SplitHostPort(address);
    if (!split) return Fail(split.error());
    host = std::move(split->host);
    port = std::move(split->port);
  }
  auto parsedPort = ParsePort(address, port);
  if (!parsedPort) return Fail(parsedPort.error());
  ep.port = *parsedPort;
  if (host.empty()) {
    if (!allowEmptyHost) return Fail(AddrError(address, "missing host"));
    // Any address: "udp" prefers a dual-stack socket, the caller falls back to IPv4.
    ep.ip = family == '4' ? IpAddr::V4Any() : IpAddr::V6({});
  } else {
    auto ip = IpAddr::Parse(host);
    if (!ip) return Fail(AddrError(address, "not an IP address"));
    ep.ip = ip->Unmap();
  }
  if ((family == '4' && !ep.ip.Is4()) || (family == '6' && !ep.ip.Is6())) {
    return Fail(Errorf("{} {}: no suitable address", network, address));
  }
  ep.socketNetwork = std::string(ep.tcp ? "tcp" : "udp") + (ep.ip.Is4() ? "4" : "6");
  return ep;
}

Error SysError(std::string_view op, std::string_view network, std::string_view address,
               int errnum) {
  return Error::Wrap(Error::FromErrno(errnum), fmt::format("{} {} {}", op, network, address));
}

int OpenSocket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

bool SetIntOption(int fd, int level, int option, int value) {
  return ::setsockopt(fd, level, option, &value, sizeof(value)) == 0;
}

int Seconds(std::chrono::nanoseconds d) {
  // The kernel counts whole seconds; anything shorter than one becomes one.
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(s, 1, 32767));
}

Status ConfigureSocket(int fd, const Endpoint& ep, std::string_view address,
                       std::chrono::nanoseconds keepAlive, const KeepAliveConfig& config,
                       const ControlFunc& control, const std::optional<Addr>& localAddr) {
  if (ep.tcp) {
    if (auto st = ApplyKeepAlive(fd, keepAlive, config); !st) return st;
  }
  if (control) {
    if (auto st = control(ep.socketNetwork, address, fd); !st) return st;
  }
  if (localAddr && localAddr->IsIp()) {
    IpAddr ip = localAddr->Ip();
    if (ep.ip.Is6() && ip.Is4()) ip = ip.As6();
    if (ep.ip.Is4() && ip.Is4In6()) ip = ip.Unmap();
    if (ip.Is4() != ep.ip.Is4()) {
      return Fail(Errorf("dial {} {}: local address {} is of the other family", ep.socketNetwork,
                         address, localAddr->String()));
    }
    udp::endpoint local(ToAsio(ip), localAddr->Port());
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
      return Fail(SysError("bind", ep.socketNetwork, localAddr->String(), errno));
    }
  }
  return {};
}

// Ends the socket operations of one dial when its context ends. The context may end on any
// thread; the cancellation is posted to the socket's worker and reaches whichever operation
// is pending there (the dial only ever suspends on operations bound to this signal). Set up by
// the first wait, not before: a dial that never waits (to this host, where the handshake ends
// within connect) then costs no state and no registration with the context. Until that wait
// nothing is suspended to cancel, and the callers check Ended before each wait.
class DialCancel {
 public:
  DialCancel(const context::ContextPtr& ctx, const asio::any_io_executor& executor)
      : ctx_(ctx), executor_(executor) {}
  ~DialCancel() {
    if (state_ == nullptr) return;
    state_->done = true;
    if (stop_) stop_();
  }
  asio::cancellation_slot Slot() {
    if (state_ == nullptr) Arm();
    return state_->signal.slot();
  }
  // The context's error once it has ended.
  std::optional<Error> Ended() const { return ctx_ != nullptr ? ctx_->Err() : std::nullopt; }

 private:
  struct State {
    asio::cancellation_signal signal;
    bool done = false;  // touched only on the socket's worker
  };
  void Arm() {
    state_ = std::make_shared<State>();
    if (ctx_ == nullptr || ctx_ == context::Background()) return;
    // A context that has already ended calls back at once; the post then reaches the wait
    // that the caller starts right after this, on the same worker.
    stop_ = context::AfterFunc(ctx_, [state = state_, executor = executor_] {
      asio::post(executor, [state] {
        if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
      });
    });
  }
  std::shared_ptr<State> state_;  // made by the first wait
  context::ContextPtr ctx_;
  asio::any_io_executor executor_;
  std::function<bool()> stop_;
};

// Starts connecting the non-blocking socket `fd`: the outcome when the handshake has ended
// within the call (to an address of this host the kernel runs both ends inline), none while it
// goes on. No task of its own: most dials here never wait.
std::optional<boost::system::error_code> TryConnect(int fd, const tcp::endpoint& remote) {
  if (::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) == 0) {
    return boost::system::error_code();
  }
  int err = errno;
  // An interrupted connect goes on in the background, as one in progress does.
  if (err != EINPROGRESS && err != EINTR && err != EALREADY) {
    return boost::system::error_code(err, asio::error::get_system_category());
  }
  // To an address of this host the handshake has mostly ended before the call returns: asked
  // again, connect reports the outcome, and the wait, its epoll change and a trip through the
  // worker's loop are saved. Elsewhere it says "already" at the cost of one cheap call beside a
  // round trip on the network.
  if (::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) == 0) {
    return boost::system::error_code();
  }
  err = errno;
  if (err != EALREADY && err != EINPROGRESS && err != EINTR) {
    // EISCONN: the first call's handshake ended, and this one found it done.
    if (err == EISCONN) return boost::system::error_code();
    return boost::system::error_code(err, asio::error::get_system_category());
  }
  return std::nullopt;
}

// Waits for the end of a handshake that TryConnect left going, whose outcome SO_ERROR gives. A
// connecting socket turns writable only once its handshake has ended (or failed), so no poll
// confirms the wake-up, as the library's own connect would make.
Task<boost::system::error_code> WaitConnected(tcp::socket& socket, DialCancel& cancel) {
  auto [ec] = co_await socket.async_wait(
      tcp::socket::wait_write,
      asio::bind_cancellation_slot(cancel.Slot(), asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return ec;
  int soError = 0;
  socklen_t len = sizeof(soError);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
    soError = errno;
  }
  co_return boost::system::error_code(soError, asio::error::get_system_category());
}

// The outcome of a connect as the dial reports it. An empty `address` is made from `remote` for
// an error.
Status Connected(boost::system::error_code ec, const DialCancel& cancel,
                 const std::string& network, std::string& address, const tcp::endpoint& remote) {
  if (auto err = cancel.Ended(); err && ec == asio::error::operation_aborted) return Fail(*err);
  if (!ec) return {};
  if (address.empty()) address = FromEndpoint(remote).String();
  return Fail(
      Error::Wrap(Error::FromCode(ec), fmt::format("dial {} {}: connect", network, address)));
}

// Writes `first` on the connected fast-open `socket`. An empty `address` is made from `remote`
// for an error.
Task<Status> SendFirst(tcp::socket& socket, tcp::endpoint remote, std::span<const uint8_t> first,
                       std::string network, std::string address, DialCancel& cancel) {
  auto text = [&]() -> const std::string& {
    if (address.empty()) address = FromEndpoint(remote).String();
    return address;
  };
  int fd = socket.native_handle();
  size_t sent = 0;
  while (sent < first.size()) {
    ssize_t n = ::send(fd, first.data() + sent, first.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    // A deferred fast-open connect reports the handshake in progress through the first send.
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS)) {
      if (auto ended = cancel.Ended()) co_return Fail(*ended);
      auto [waitEc] = co_await socket.async_wait(
          tcp::socket::wait_write,
          asio::bind_cancellation_slot(cancel.Slot(), asio::as_tuple(asio::use_awaitable)));
      if (auto ended = cancel.Ended()) co_return Fail(*ended);
      if (waitEc) co_return Fail(Error::FromCode(waitEc));
      int soError = 0;
      socklen_t len = sizeof(soError);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError != 0) {
        co_return Fail(SysError("dial", network, text(), soError));
      }
      continue;
    }
    co_return Fail(SysError("write", network, text(), err));
  }
  co_return Status{};
}

// A connected UDP socket seen as a stream connection: each Read is one datagram from the peer,
// each Write one datagram to it.
class ConnectedUdpConn final : public Conn {
 public:
  ConnectedUdpConn(std::unique_ptr<UdpConn> inner, Addr remote)
      : inner_(std::move(inner)), remote_(std::move(remote)) {}

  Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    for (;;) {
      auto r = co_await inner_->ReadFrom(buffer);
      if (!r) co_return Fail(r.error());
      // An empty datagram carries nothing a stream reader could see.
      if (r->n > 0 || buffer.empty()) co_return r->n;
    }
  }
  Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    return inner_->WriteTo(bytes, remote_);
  }
  Status Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  Layer* Upstream() const override { return inner_.get(); }

 private:
  std::unique_ptr<UdpConn> inner_;
  Addr remote_;
};

// A UDP dial, which never waits: outside the TCP dial's task, whose frame every connection pays
// for.
Result<std::unique_ptr<Conn>> DialUdp(const asio::any_io_executor& executor, const Endpoint& ep,
                                      const std::string& network, std::string& address,
                                      std::chrono::nanoseconds keepAlive,
                                      const KeepAliveConfig& keepAliveCfg,
                                      const ControlFunc& control,
                                      const std::optional<Addr>& localAddr) {
  auto text = [&]() -> const std::string& {
    if (address.empty()) address = JoinHostPort(ep.ip.String(), std::to_string(ep.port));
    return address;
  };
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(ep.ip.Is4() ? udp::v4() : udp::v6(), ec);
  if (ec)
    return Fail(Error::Wrap(Error::FromCode(ec), fmt::format("socket {} {}", network, text())));
  int fd = socket.native_handle();
  if (auto st = ConfigureSocket(fd, ep, address, keepAlive, keepAliveCfg, control, localAddr);
      !st) {
    return Fail(st.error());
  }
  udp::endpoint remote(ToAsio(ep.ip), ep.port);
  // Connecting a UDP socket only records the peer; it never waits.
  socket.connect(remote, ec);
  if (ec) {
    return Fail(
        Error::Wrap(Error::FromCode(ec), fmt::format("dial {} {}: connect", network, text())));
  }
  return std::make_unique<ConnectedUdpConn>(NewUdpConn(std::move(socket)),
                                            Addr::Udp(ep.ip, ep.port));
}

}  // namespace

Status ApplyKeepAlive(int fd, std::chrono::nanoseconds keepAlive, const KeepAliveConfig& config) {
  if (!config.Enable && keepAlive.count() < 0) {
    if (!SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 0)) return Fail(Error::FromErrno(errno));
    return {};
  }
  if (!SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return Fail(Error::FromErrno(errno));
  std::chrono::nanoseconds idle = config.Idle;
  std::chrono::nanoseconds interval = config.Interval;
  int count = config.Count;
  if (!config.Enable) {
    idle = interval = keepAlive;
    count = 0;
  }
  if (idle.count() > 0 && !SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(idle))) {
    return Fail(Error::FromErrno(errno));
  }
  if (interval.count() > 0 && !SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(interval))) {
    return Fail(Error::FromErrno(errno));
  }
  if (count > 0 && !SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count)) {
    return Fail(Error::FromErrno(errno));
  }
  return {};
}

bool FastOpenConnectSupported() {
  static const bool supported = [] {
    int fd = OpenSocket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    bool ok = SetIntOption(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1);
    ::close(fd);
    return ok;
  }();
  return supported;
}

Awaitable<Result<std::unique_ptr<Conn>>> PlatformDialer::DialContext(context::ContextPtr ctx,
                                                                     std::string_view network,
                                                                     std::string_view address) {
  return Dial(std::move(ctx), network, address, std::nullopt);
}

Awaitable<Result<std::unique_ptr<Conn>>> PlatformDialer::DialFastOpen(
    context::ContextPtr ctx, std::string_view network, std::string_view address,
    std::span<const uint8_t> first) const {
  return Dial(std::move(ctx), network, address, first);
}

Awaitable<Result<std::unique_ptr<Conn>>> PlatformDialer::DialAddr(context::ContextPtr ctx,
                                                                  std::string_view network,
                                                                  IpAddr ip, uint16_t port) const {
  return DialEndpoint(std::move(ctx), std::string(network), std::string(), ip, port, std::nullopt);
}

Awaitable<Result<std::unique_ptr<Conn>>> PlatformDialer::Dial(
    context::ContextPtr ctx, std::string_view networkView, std::string_view addressView,
    std::optional<std::span<const uint8_t>> first) const {
  // Copies: the views may not outlive the first suspension.
  std::string network(networkView);
  std::string address(addressView);
  auto parsed = ParseEndpoint(network, address, false);
  if (!parsed) co_return Fail(parsed.error());
  co_return co_await DialEndpoint(std::move(ctx), std::move(network), std::move(address),
                                  parsed->ip, parsed->port, first);
}

namespace {

// What a dial sets up before it connects: the connected UDP socket, or the TCP socket to connect
// to `remote`.
struct Opened {
  std::unique_ptr<Conn> udp;
  std::optional<tcp::socket> socket;
  tcp::endpoint remote;
};

// The checks and the socket of a dial, at once: outside the dial's task, whose frame every
// connection pays for (large enough, with these steps inside, to be the allocator's slow kind).
Result<Opened> Open(const PlatformDialer& d, const asio::any_io_executor& executor,
                    const context::ContextPtr& ctx, const std::string& network,
                    std::string& address, IpAddr ip, uint16_t port,
                    std::optional<std::span<const uint8_t>> first) {
  bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  if (!tcp && network != "udp" && network != "udp4" && network != "udp6") {
    return Fail(Errorf("dial {}: unknown network {}", network, network));
  }
  ip = ip.Unmap();
  Endpoint ep{tcp, ip, port, std::string(tcp ? "tcp" : "udp") + (ip.Is4() ? "4" : "6")};
  // The text only for what reads it: the control step, the local-address checks and errors.
  auto text = [&]() -> const std::string& {
    if (address.empty()) address = JoinHostPort(ep.ip.String(), std::to_string(ep.port));
    return address;
  };
  char family = network.size() == 4 ? network[3] : 0;
  if ((family == '4' && !ep.ip.Is4()) || (family == '6' && !ep.ip.Is6())) {
    return Fail(Errorf("{} {}: no suitable address", network, text()));
  }
  if (d.Control || d.LocalAddr) text();
  if (first && !ep.tcp) return Fail(Errorf("dial {} {}: fast open needs TCP", network, text()));
  if (ctx != nullptr) {
    if (auto err = ctx->Err()) return Fail(*err);
  }
  Opened opened;
  if (!ep.tcp) {
    auto udp = DialUdp(executor, ep, network, address, d.KeepAlive, d.KeepAliveCfg, d.Control,
                       d.LocalAddr);
    if (!udp) return Fail(udp.error());
    opened.udp = std::move(*udp);
    return opened;
  }

  // Made non-blocking by the socket call itself, and adopted as a socket of our own: no ioctl
  // for the mode, and no explicit epoll removal at close, on every connection.
  int domain = ep.ip.Is4() ? AF_INET : AF_INET6;
  int fd = -1;
  if (d.MultipathTCP) {
    // Kernels without multipath TCP (or with it switched off) refuse the protocol: plain TCP.
    fd = OpenSocket(domain, SOCK_STREAM, IPPROTO_MPTCP);
  }
  if (fd < 0) fd = OpenSocket(domain, SOCK_STREAM, 0);
  if (fd < 0) return Fail(SysError("socket", network, text(), errno));
  // Proxy protocols write a header and then the data: with Nagle on, the data waits for the
  // peer's delayed acknowledgement (about 40 ms) on every such exchange.
  const int noDelay = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  auto adopted = AdoptTcpSocket(executor, ep.ip.Is4() ? tcp::v4() : tcp::v6(), fd);
  if (!adopted) {
    return Fail(Error::Wrap(adopted.error(), fmt::format("socket {} {}", network, text())));
  }
  opened.socket.emplace(std::move(*adopted));
  if (auto st =
          ConfigureSocket(fd, ep, address, d.KeepAlive, d.KeepAliveCfg, d.Control, d.LocalAddr);
      !st) {
    return Fail(st.error());
  }
  // Without the option the dial still works: the bytes then follow the handshake.
  if (first) (void)SetIntOption(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1);
  opened.remote = tcp::endpoint(ToAsio(ep.ip), ep.port);
  return opened;
}

}  // namespace

Awaitable<Result<std::unique_ptr<Conn>>> PlatformDialer::DialEndpoint(
    context::ContextPtr ctx, std::string network, std::string address, IpAddr ip, uint16_t port,
    std::optional<std::span<const uint8_t>> first) const {
  auto executor = co_await asio::this_coro::executor;
  auto opened = Open(*this, executor, ctx, network, address, ip, port, first);
  if (!opened) co_return Fail(opened.error());
  if (opened->udp) co_return std::move(opened->udp);
  DialCancel cancel(ctx, executor);
  if (auto err = cancel.Ended()) co_return Fail(*err);
  tcp::socket& socket = *opened->socket;
  // Connected within the call mostly (to this host): no task, no wait.
  boost::system::error_code ec;
  if (auto now = TryConnect(socket.native_handle(), opened->remote)) {
    ec = *now;
  } else {
    ec = co_await WaitConnected(socket, cancel);
  }
  if (auto st = Connected(ec, cancel, network, address, opened->remote); !st) {
    co_return Fail(st.error());
  }
  if (first) {
    Status sent = co_await SendFirst(socket, opened->remote, *first, network, address, cancel);
    if (!sent) co_return Fail(sent.error());
  }
  // The local address stays asked of the kernel: the loopback guard compares it with the
  // clients' sources.
  co_return NewTcpConn(std::move(*opened->socket),
                       KnownAddrs{std::nullopt, opened->remote});
}

Awaitable<Result<std::unique_ptr<PacketConn>>> ListenConfig::ListenPacket(
    context::ContextPtr ctx, std::string_view networkView, std::string_view addressView) const {
  std::string network(networkView);
  std::string address(addressView);
  if (network != "udp" && network != "udp4" && network != "udp6") {
    co_return Fail(Errorf("listen {}: unknown network {}", network, network));
  }
  if (ctx != nullptr) {
    if (auto err = ctx->Err()) co_return Fail(*err);
  }
  auto parsed = ParseEndpoint(network, address, true);
  if (!parsed) co_return Fail(parsed.error());
  Endpoint ep = std::move(*parsed);
  bool anyHost = address.empty() || address.front() == ':';
  auto executor = co_await asio::this_coro::executor;

  auto attempt = [&](const Endpoint& e) -> Result<udp::socket> {
    int domain = e.ip.Is4() ? AF_INET : AF_INET6;
    int fd = OpenSocket(domain, SOCK_DGRAM, 0);
    if (fd < 0) return Fail(SysError("listen", network, address, errno));
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(e.ip.Is4() ? udp::v4() : udp::v6(), fd, ec);
    if (ec) {
      ::close(fd);
      return Fail(Error::FromCode(ec));
    }
    // A "udp" socket on any address serves both families.
    if (e.ip.Is6() && network == "udp" && anyHost)
      (void)SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    udp::endpoint local(ToAsio(e.ip), e.port);
    std::string localText = JoinHostPort(e.ip.String(), std::to_string(e.port));
    if (Control) {
      if (auto st = Control(e.socketNetwork, localText, fd); !st) return Fail(st.error());
    }
    socket.bind(local, ec);
    if (ec)
      return Fail(
          Error::Wrap(Error::FromCode(ec), fmt::format("listen {} {}", network, localText)));
    return socket;
  };

  auto socket = attempt(ep);
  if (!socket && network == "udp" && anyHost && ep.ip.Is6()) {
    // No IPv6 on this host: an IPv4 socket still serves "udp".
    Endpoint v4 = ep;
    v4.ip = IpAddr::V4Any();
    v4.socketNetwork = "udp4";
    socket = attempt(v4);
  }
  if (!socket) co_return Fail(socket.error());
  co_return NewUdpConn(std::move(*socket));
}

}  // namespace tessik::net
