#include "adapter/inbound/listen.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "adapter/inbound/sddl.h"
#include "common/net/host_port.h"
#include "common/net/platform_dialer.h"
#include "common/net/socket_conn.h"
#include "common/net/udp_batch.h"
#include "common/pool/alloc.h"
#include "component/keepalive/keepalive.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace tessik::inbound {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Pending Fast Open requests a listener queues, as the system's own default for listeners.
constexpr int kFastOpenQueue = 256;

// Waits until `io` can be read. The wait starts under `mu` (held as `Lock`), which also guards
// `closed` and the close of `io`: a close from another thread either comes first, and the wait
// ends at once with operation_aborted, or cancels it. Awaited where it is made: it refers to
// the three.
template <class Lock, class Mutex, class IoObject>
auto WaitReadableUnlessClosed(Mutex& mu, const bool& closed, IoObject& io) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&mu, &closed, &io](auto handler) {
        Lock lock(mu);
        if (closed) {
          auto ex = asio::get_associated_executor(handler, io.get_executor());
          asio::post(ex, [handler = std::move(handler)]() mutable {
            std::move(handler)(asio::error::operation_aborted);
          });
          return;
        }
        io.async_wait(IoObject::wait_read, std::move(handler));
      },
      token);
}

struct ListenConfigState {
  // Guards the two switches; the listen helpers hold it shared for their whole listen call.
  std::shared_mutex mu;
  bool tfo = false;
  std::optional<bool> mptcp;
};

ListenConfigState& listenConfig() {
  static auto* state = new ListenConfigState();  // used by listeners until the process ends
  return *state;
}

std::atomic<int64_t> gHandshakeTimeout{
    std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(30)).count()};

Error SysError(std::string_view op, std::string_view network, std::string_view address,
               std::string_view syscall, int err) {
  return Error::WithCause(
      fmt::format("{} {} {}: {}: {}", op, network, address, syscall, std::strerror(err)),
      Error::FromErrno(err));
}

bool IsStreamNetwork(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}
bool IsPacketNetwork(std::string_view network) {
  return network == "udp" || network == "udp4" || network == "udp6";
}
bool IsIPNetwork(std::string_view network) {
  return network == "ip" || network == "ip4" || network == "ip6" || IsStreamNetwork(network) ||
         IsPacketNetwork(network);
}

// The address with "localhost" made a loopback literal; a host that is neither empty,
// "localhost" nor an IP literal fails, so opening a listener never needs a name look-up.
Result<std::string> PrepareAddress(std::string_view network, std::string_view address) {
  if (!IsIPNetwork(network)) return std::string(address);
  auto hp = net::SplitHostPort(address);
  if (!hp || hp->host.empty()) return std::string(address);
  if (hp->host == "localhost") {
    bool v6 = network == "ip6" || network == "tcp6" || network == "udp6";
    return net::JoinHostPort(v6 ? "::1" : "127.0.0.1", hp->port);
  }
  if (!net::IpAddr::Parse(hp->host)) return Fail(Errorf("invalid network address: {}", address));
  return std::string(address);
}

// Where a socket binds: its family, the address and whether it also takes IPv4 (a wildcard
// of the plain network listens on both families, as the system's dual-stack socket does).
struct BindTarget {
  int family = AF_INET6;
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dualStack = false;
};

Result<BindTarget> ResolveBind(std::string_view network, std::string_view op,
                               std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp)
    return Fail(Error::WithCause(
        fmt::format("{} {} {}: {}", op, network, address, hp.error().Text()), hp.error()));
  uint16_t port = 0;
  if (!hp->port.empty()) {
    char* end = nullptr;
    unsigned long value = std::strtoul(hp->port.c_str(), &end, 10);
    if (*end != '\0' || value > 65535 || hp->port.front() == '-' || hp->port.front() == '+') {
      return Fail(Errorf("{} {} {}: address {}: invalid port", op, network, address, address));
    }
    port = static_cast<uint16_t>(value);
  }
  char last = network.back();  // '4', '6', or either family
  net::IpAddr ip;
  if (!hp->host.empty()) {
    auto parsed = net::IpAddr::Parse(hp->host);
    if (!parsed) return Fail(Errorf("invalid network address: {}", address));
    ip = parsed->Unmap();
  }
  auto noAddress = [&] {
    return Fail(Errorf("{} {} {}: no suitable address found", op, network, address));
  };
  BindTarget t;
  bool wildcard = !ip.IsValid() || ip.IsUnspecified();
  // A wildcard of a network that takes both families binds the dual-stack IPv6 wildcard.
  bool v4 = last == '4' || (!wildcard && ip.Is4());
  if (v4) {
    if (last == '6') return noAddress();
    net::IpAddr v4ip = ip.IsValid() ? ip : net::IpAddr::V4Any();
    if (!v4ip.Is4()) return noAddress();
    auto* sin = reinterpret_cast<sockaddr_in*>(&t.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, v4ip.As4Array().data(), 4);
    t.family = AF_INET;
    t.len = sizeof(sockaddr_in);
    return t;
  }
  net::IpAddr v6 = ip.IsValid() && ip.Is6() ? ip : net::IpAddr::V6({});
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, v6.As16Array().data(), 16);
  if (!v6.Zone().empty()) sin6->sin6_scope_id = if_nametoindex(v6.Zone().c_str());
  t.family = AF_INET6;
  t.len = sizeof(sockaddr_in6);
  t.dualStack = wildcard && last != '6';
  return t;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool SetInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Sets the options every inbound socket shares and binds `fd` to `t`; closes it on failure.
Status BindSocket(int fd, const BindTarget& t, bool reuse, bool transparent,
                  std::string_view network, std::string_view address) {
  if (reuse) SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (t.family == AF_INET6) SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, t.dualStack ? 0 : 1);
  if (transparent) {
    bool ok = t.family == AF_INET6 ? SetInt(fd, SOL_IPV6, IPV6_TRANSPARENT, 1)
                                   : SetInt(fd, SOL_IP, IP_TRANSPARENT, 1);
    if (!ok) {
      int err = errno;
      CloseFd(fd);
      return Fail(SysError("listen", network, address, "setsockopt", err));
    }
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0) {
    int err = errno;
    CloseFd(fd);
    return Fail(SysError("listen", network, address, "bind", err));
  }
  return {};
}

// Opens `target` with `open`. The system's dual-stack wildcard may be missing (IPv6 switched
// off): the IPv4 wildcard of the same port then.
Result<int> OpenFallingBackToV4(const BindTarget& target,
                                const std::function<Result<int>(const BindTarget&)>& open) {
  auto fd = open(target);
  if (fd || !target.dualStack ||
      !IsCode(fd.error(), std::error_code(EAFNOSUPPORT, std::generic_category()))) {
    return fd;
  }
  BindTarget v4;
  auto* sin = reinterpret_cast<sockaddr_in*>(&v4.addr);
  sin->sin_family = AF_INET;
  sin->sin_port = reinterpret_cast<const sockaddr_in6*>(&target.addr)->sin6_port;
  v4.family = AF_INET;
  v4.len = sizeof(sockaddr_in);
  return open(v4);
}

// ---------------------------------------------------------------- stream listeners

struct ListenOptions {
  bool tfo = false;
  bool mptcp = false;
  bool transparent = false;
  bool keepAliveSet = false;  // keep-alive for accepted connections
  net::ListenConfig keepAlive;
};

// A connection over a Unix stream socket: the stream socket's operations with the path as
// both addresses.
class UnixConn final : public net::ConnWrapper {
 public:
  UnixConn(std::unique_ptr<net::Conn> inner, std::string path)
      : ConnWrapper(std::move(inner)), path_(std::move(path)) {}
  net::Addr LocalAddr() const override { return net::Addr::Named("unix", path_); }
  net::Addr RemoteAddr() const override { return net::Addr::Named("unix", "@"); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::string path_;
};

template <typename Protocol>
class SocketListener final : public StreamListener {
 public:
  using Acceptor = typename Protocol::acceptor;

  SocketListener(Acceptor acceptor, net::Addr addr, ListenOptions options, std::string unixPath)
      : executor_(acceptor.get_executor()),
        state_(std::make_shared<State>(std::move(acceptor))),
        addr_(std::move(addr)),
        options_(std::move(options)),
        unixPath_(std::move(unixPath)) {}
  ~SocketListener() override { (void)Close(); }

  Task<Result<std::unique_ptr<net::Conn>>> AcceptOn(asio::any_io_executor executor) override {
    // The task itself, not one awaiting it: a frame fewer per connection.
    if constexpr (std::is_same_v<Protocol, tcp>) {
      return AcceptTcp(std::move(executor));
    } else {
      return AcceptAsio(std::move(executor));
    }
  }

  Task<Result<std::unique_ptr<net::Conn>>> AcceptAfterNone(
      asio::any_io_executor executor) override {
    if constexpr (std::is_same_v<Protocol, tcp>) {
      return AcceptTcp(std::move(executor), true);
    } else {
      return AcceptAsio(std::move(executor));
    }
  }

  std::optional<Result<std::unique_ptr<net::Conn>>> AcceptNow(
      const asio::any_io_executor& executor) override {
    if constexpr (std::is_same_v<Protocol, tcp>) {
      return TakeQueued(executor);
    } else {
      return std::nullopt;
    }
  }

  // accept4 made non-blocking, adopted as a socket of our own: the library's accept would leave
  // the socket blocking (an ioctl per connection to change) and taken for a possible duplicate
  // (an explicit epoll removal at its close). Nothing when no connection is queued.
  std::optional<Result<std::unique_ptr<net::Conn>>> TakeQueued(
      const asio::any_io_executor& executor) {
    const auto& state = state_;
    for (;;) {
      tcp::endpoint peer;
      int fd = -1;
      int err = 0;
      {
        // Under the lock, so that a Close from another thread cannot close (and the system
        // hand out again) the descriptor while it is used here. Shared: the owner's loop and a
        // neighbour's help woken by the same arrival accept side by side, where one would sleep
        // on the lock while the other is in the system call.
        std::shared_lock lock(state->mu);
        if (state->closed) return Result<std::unique_ptr<net::Conn>>(Fail(ErrNetClosing()));
        socklen_t length = static_cast<socklen_t>(peer.capacity());
        fd = ::accept4(state->acceptor.native_handle(), peer.data(), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
        err = errno;
        if (fd >= 0) peer.resize(length);
      }
      if (fd >= 0) {
        auto socket = net::AdoptTcpSocket(executor, peer.protocol(), fd);
        if (!socket) return Result<std::unique_ptr<net::Conn>>(Fail(socket.error()));
        return Result<std::unique_ptr<net::Conn>>(Wrap(std::move(*socket), peer, executor));
      }
      // A client that gave up while queued is no failure of the listener (asio skips it too).
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        return Result<std::unique_ptr<net::Conn>>(Fail(Error::FromErrno(err)));
      }
      return std::nullopt;
    }
  }

  Result<std::unique_ptr<QueueWatch>> WatchOn(const asio::any_io_executor& executor) override {
    if constexpr (std::is_same_v<Protocol, tcp>) {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return Fail(ErrNetClosing());
      // A readiness wait belongs to the poller of the worker that registered the descriptor:
      // another worker waits on a descriptor of its own for the same socket.
      int fd = ::fcntl(state_->acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return Fail(Error::FromErrno(errno));
      auto watched = std::make_shared<Acceptor>(executor);
      boost::system::error_code ec;
      auto protocol = state_->acceptor.local_endpoint(ec).protocol();
      if (!ec) watched->assign(protocol, fd, ec);
      if (ec) {
        CloseFd(fd);
        return Fail(Error::FromCode(ec));
      }
      state_->watched.push_back(watched);
      return std::unique_ptr<QueueWatch>(new Watch(state_, std::move(watched)));
    } else {
      (void)executor;
      return std::unique_ptr<QueueWatch>();
    }
  }

  // Waits only when nothing is queued; the wait is a readiness wait on the listener, so a
  // connection queued meanwhile is taken by the next call without one. `foundNone`: the caller
  // has just found the queue empty, so the first look would find nothing either (the wait's
  // re-arming reports a connection queued since).
  Task<Result<std::unique_ptr<net::Conn>>> AcceptTcp(asio::any_io_executor executor,
                                                     bool foundNone = false) {
    auto state = state_;
    for (;;) {
      if (!std::exchange(foundNone, false)) {
        if (auto taken = TakeQueued(executor)) co_return std::move(*taken);
      }
      auto [ec] = co_await WaitReadableUnlessClosed<std::lock_guard<std::shared_mutex>>(
          state->mu, state->closed, state->acceptor);
      if (ec) {
        if (state->IsClosed()) co_return Fail(ErrNetClosing());
        co_return Fail(Error::FromCode(ec));
      }
    }
  }

  Task<Result<std::unique_ptr<net::Conn>>> AcceptAsio(asio::any_io_executor executor) {
    auto state = state_;
    using Signature = void(boost::system::error_code, typename Protocol::socket);
    // The accept starts under the lock, so a Close from another thread either comes first (and
    // the accept fails at once) or cancels this accept; the lock is not held while waiting.
    // Named, not a temporary of the co_await expression: GCC 12 destroys such closures twice.
    // The peer's address comes with the accept; this frame outlives the accept in flight.
    typename Protocol::endpoint peer;
    auto initiate = [state, executor, &peer](auto handler) {
      std::lock_guard lock(state->mu);
      if (state->closed) {
        auto ex = asio::get_associated_executor(handler, executor);
        asio::post(ex, [handler = std::move(handler), executor]() mutable {
          std::move(handler)(asio::error::operation_aborted, typename Protocol::socket(executor));
        });
        return;
      }
      state->acceptor.async_accept(executor, peer, std::move(handler));
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, socket] = co_await asio::async_initiate<decltype(token), Signature>(initiate, token);
    if (ec) {
      if (state->IsClosed()) co_return Fail(ErrNetClosing());
      co_return Fail(Error::FromCode(ec));
    }
    co_return Wrap(std::move(socket), peer, executor);
  }

  Status Close() override {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Fail(ErrNetClosing());
    state_->closed = true;
    boost::system::error_code ec;
    // Every descriptor of the socket, or it would go on listening on the port.
    for (auto& watched : state_->watched) {
      boost::system::error_code ignored;
      watched->close(ignored);
    }
    state_->watched.clear();
    state_->acceptor.close(ec);
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
    if (ec) return Fail(Error::FromCode(ec));
    return {};
  }

  net::Addr Addr() const override { return addr_; }
  asio::any_io_executor Executor() const override { return executor_; }

 private:
  // Shared with accepts in flight, which may outlive the listener.
  struct State {
    explicit State(Acceptor a) : acceptor(std::move(a)) {}
    bool IsClosed() {
      std::shared_lock lock(mu);
      return closed;
    }
    // Guards acceptor's start of an accept and its close, and `closed`: shared by the accepts
    // of the queue (system calls alone), exclusive for the waits, Close and the watch list.
    std::shared_mutex mu;
    Acceptor acceptor;
    bool closed = false;
    // The descriptors of the watches on other workers (guarded by mu as acceptor is).
    std::vector<std::shared_ptr<Acceptor>> watched;
  };

  class Watch final : public QueueWatch {
   public:
    Watch(std::shared_ptr<State> state, std::shared_ptr<Acceptor> watched)
        : state_(std::move(state)), watched_(std::move(watched)) {}
    ~Watch() override {
      std::lock_guard lock(state_->mu);
      auto& all = state_->watched;
      all.erase(std::remove(all.begin(), all.end(), watched_), all.end());
      boost::system::error_code ignored;
      watched_->close(ignored);
    }
    Task<Status> Wait() override {
      auto state = state_;
      auto watched = watched_;
      auto [ec] = co_await WaitReadableUnlessClosed<std::lock_guard<std::shared_mutex>>(
          state->mu, state->closed, *watched);
      if (ec) {
        if (state->IsClosed()) co_return Fail(ErrNetClosing());
        co_return Fail(Error::FromCode(ec));
      }
      co_return Status{};
    }

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Acceptor> watched_;
  };

  std::unique_ptr<net::Conn> Wrap(typename Protocol::socket socket,
                                  const typename Protocol::endpoint& peer,
                                  const asio::any_io_executor& executor) {
    if constexpr (std::is_same_v<Protocol, tcp>) {
      net::KnownAddrs known;
      known.remote = peer;
      // A listener on one address accepts on that address alone; on a wildcard address, or
      // with transparent proxying (the client's destination), the kernel says which.
      if (!options_.transparent && addr_.IsIp() && addr_.Ip().IsValid() &&
          !addr_.Ip().IsUnspecified()) {
        known.local = addr_;
      }
      return net::NewTcpConn(std::move(socket), std::move(known));
    } else {
      // A Unix stream socket runs through the stream socket connection: the system calls are
      // the same, only the addresses differ.
      boost::system::error_code ec;
      int fd = socket.release(ec);
      tcp::socket stream(executor);
      stream.assign(tcp::v4(), fd, ec);
      if (ec) {
        CloseFd(fd);
        return nullptr;
      }
      return std::make_unique<UnixConn>(net::NewTcpConn(std::move(stream)), unixPath_);
    }
  }

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  net::Addr addr_;
  ListenOptions options_;
  std::string unixPath_;
};

// Lets sockets of this user that ask for it bind the port of `fd` too (SO_REUSEPORT).
Status SharePort(int fd, std::string_view network, std::string_view address) {
  if (SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1)) return {};
  int err = errno;
  CloseFd(fd);
  return Fail(SysError("listen", network, address, "setsockopt", err));
}

// How a member of a port group binds: `join` joins the port of a first member, `share` lets
// others join this one once bound.
struct PortShare {
  bool join = false;
  bool share = false;
};

// Up to `count` sockets bound to `target`, opened by `open`, each with the worker it is served
// on. The first binds alone and allows sharing only once bound, so a port that anyone holds
// fails as for a single socket and no other program that shares ports can slip in ahead of it;
// the others bind where the first did (its port, where `target` asked for any, and its family).
// Fewer where the system refuses the others, at least one.
using GroupOpen = std::function<Result<int>(const BindTarget&, PortShare)>;
Result<std::vector<std::pair<int, asio::any_io_executor>>> OpenPortGroup(const BindTarget& target,
                                                                        size_t count,
                                                                        const GroupOpen& open) {
  const bool share = count > 1;
  auto first = OpenFallingBackToV4(
      target, [&](const BindTarget& t) { return open(t, PortShare{false, share}); });
  if (!first) return Fail(first.error());
  auto& workers = Workers::Default();
  std::vector<std::pair<int, asio::any_io_executor>> group;
  if (!share) {
    group.emplace_back(*first, workers.Next());
    return group;
  }
  BindTarget bound;
  bound.len = sizeof bound.addr;
  ::getsockname(*first, reinterpret_cast<sockaddr*>(&bound.addr), &bound.len);
  bound.family = bound.addr.ss_family;
  bound.dualStack = bound.family == AF_INET6 && target.dualStack;
  // Successive groups begin on different workers, as `Workers::Next` would.
  static std::atomic<size_t> nextFirst{0};
  const size_t start = nextFirst.fetch_add(1, std::memory_order_relaxed);
  group.emplace_back(*first, workers.At(start % workers.Size()).get_executor());
  for (size_t i = 1; i < count; ++i) {
    auto joined = open(bound, PortShare{true, true});
    if (!joined) break;
    group.emplace_back(*joined, workers.At((start + i) % workers.Size()).get_executor());
  }
  return group;
}

// The sockets of a group made into `T`s by `wrap(fd, executor)`, which closes the socket where
// it fails. A group serves whole or not at all: where one fails, the others are closed too, so
// the port is free again.
template <typename T, typename Wrap>
Result<std::vector<std::unique_ptr<T>>> AdoptPortGroup(
    const std::vector<std::pair<int, asio::any_io_executor>>& group, const Wrap& wrap) {
  std::vector<std::unique_ptr<T>> members;
  std::optional<Error> failed;
  for (const auto& [fd, executor] : group) {
    if (failed) {
      CloseFd(fd);
      continue;
    }
    auto wrapped = wrap(fd, executor);
    if (!wrapped) {
      failed = wrapped.error();
      continue;
    }
    members.push_back(std::move(*wrapped));
  }
  if (failed) return Fail(*failed);
  return members;
}

Result<std::vector<std::unique_ptr<StreamListener>>> OpenTcp(std::string_view network,
                                                             std::string_view address,
                                                             const ListenOptions& options,
                                                             size_t count) {
  auto target = ResolveBind(network, "listen", address);
  if (!target) return Fail(target.error());
  auto open = [&](const BindTarget& t, PortShare group) -> Result<int> {
    int fd = -1;
    if (options.mptcp) {
      // Refused where the system has no multipath TCP: plain TCP then.
      fd = ::socket(t.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_MPTCP);
    }
    if (fd < 0) fd = ::socket(t.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return Fail(SysError("listen", network, address, "socket", errno));
    if (group.join) {
      if (auto st = SharePort(fd, network, address); !st) return Fail(st.error());
    }
    // Accepted connections inherit it: a relay's small writes (a header, then its data) go out
    // at once instead of waiting for the peer's delayed acknowledgement.
    SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (auto st = BindSocket(fd, t, true, options.transparent, network, address); !st) {
      return Fail(st.error());
    }
    // Only once bound: until then a port that another socket holds fails the bind as it
    // would for a lone socket.
    if (group.share && !group.join) {
      if (auto st = SharePort(fd, network, address); !st) return Fail(st.error());
    }
    // Accepted connections inherit the listener's keep-alive (the switch and its times), so it
    // is set once here rather than with a system call per connection.
    if (options.keepAliveSet) {
      (void)net::ApplyKeepAlive(fd, options.keepAlive.KeepAlive, options.keepAlive.KeepAliveCfg);
    }
    // Fast Open goes on once bound: a multipath socket takes it only then.
    if (options.tfo) SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN, kFastOpenQueue);
    if (::listen(fd, asio::socket_base::max_listen_connections) != 0) {
      int err = errno;
      CloseFd(fd);
      return Fail(SysError("listen", network, address, "listen", err));
    }
    return fd;
  };
  auto group = OpenPortGroup(*target, std::max<size_t>(count, 1), open);
  if (!group) return Fail(group.error());
  return AdoptPortGroup<StreamListener>(
      *group, [&](int fd, const asio::any_io_executor& executor)
                  -> Result<std::unique_ptr<StreamListener>> {
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        sockaddr_storage local{};
        socklen_t localLen = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
        acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
          CloseFd(fd);
          return Fail(Error::FromCode(ec));
        }
        net::Addr addr = net::FromSockaddr(&local, localLen, "tcp");
        return std::make_unique<SocketListener<tcp>>(std::move(acceptor), addr, options, "");
      });
}

Result<std::unique_ptr<StreamListener>> OpenUnix(std::string_view path, bool ownerOnly) {
  sockaddr_un sun{};
  if (path.empty() || path.size() >= sizeof sun.sun_path) {
    return Fail(Errorf("listen unix {}: invalid socket path", path));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysError("listen", "unix", path, "socket", errno));
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  std::string pathText(path);
  // Linux creates the socket file with the socket's own mode (less the umask): restricted
  // here, the file is owner-only from the moment it exists.
  if (ownerOnly && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    CloseFd(fd);
    return Fail(SysError("listen", "unix", path, "chmod", err));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) {
    int err = errno;
    CloseFd(fd);
    return Fail(SysError("listen", "unix", path, "bind", err));
  }
  // No client can connect before listen, so restricting the file in between leaves no window.
  if (ownerOnly && ::chmod(pathText.c_str(), 0600) != 0) {
    int err = errno;
    CloseFd(fd);
    ::unlink(pathText.c_str());
    return Fail(SysError("listen", "unix", path, "chmod", err));
  }
  if (::listen(fd, asio::socket_base::max_listen_connections) != 0) {
    int err = errno;
    CloseFd(fd);
    ::unlink(pathText.c_str());
    return Fail(SysError("listen", "unix", path, "listen", err));
  }
  auto executor = Workers::Default().Next();
  asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    CloseFd(fd);
    ::unlink(pathText.c_str());
    return Fail(Error::FromCode(ec));
  }
  return std::unique_ptr<StreamListener>(
      std::make_unique<SocketListener<asio::local::stream_protocol>>(
          std::move(acceptor), net::Addr::Named("unix", pathText), ListenOptions{}, pathText));
}

// ---------------------------------------------------------------- packet sockets

class UdpPacketSocket final : public PacketSocket {
 public:
  UdpPacketSocket(udp::socket socket, net::Addr local)
      : state_(std::make_shared<State>(std::move(socket))), local_(std::move(local)) {}
  ~UdpPacketSocket() override { (void)Close(); }

  Task<Result<Datagram>> Receive() override {
    auto state = state_;
    net::DatagramBatch& b = state->batch;
    for (;;) {
      if (!b.Empty()) co_return b.Take();
      int err = 0;
      int n = -1;
      {
        std::shared_lock lock(state->mu);
        if (state->closed) co_return Fail(ErrNetClosing());
        n = b.Fill(state->socket.native_handle(), state->origDst);
        err = n < 0 ? errno : EAGAIN;
      }
      if (n > 0) continue;
      if (err == EINTR) continue;
      // Waiting holds no buffer: an idle socket keeps no memory.
      b.ReleaseSpare();
      if (err != EAGAIN && err != EWOULDBLOCK) co_return Fail(Error::FromErrno(err));
      auto [ec] = co_await WaitReadableUnlessClosed<std::shared_lock<std::shared_mutex>>(
          state->mu, state->closed, state->socket);
      if (ec && ec != asio::error::operation_aborted) co_return Fail(Error::FromCode(ec));
    }
  }

  Result<size_t> SendTo(std::span<const uint8_t> bytes, const net::Addr& to) override {
    auto ep = TargetOf(to);
    if (!ep) return Fail(Errorf("invalid address: {}", to.String()));
    std::shared_lock lock(state_->mu);
    if (state_->closed) return Fail(ErrNetClosing());
    const udp::endpoint& target = *ep;
    ssize_t n;
    do {
      n = ::sendto(state_->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                   target.data(), static_cast<socklen_t>(target.size()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Error::FromErrno(errno));
    return static_cast<size_t>(n);
  }

  size_t SendBatch(std::span<const std::span<const uint8_t>> datagrams,
                   const net::Addr& to) override {
    auto ep = TargetOf(to);
    if (!ep || datagrams.empty()) return 0;
    const net::Addr target = net::FromEndpoint(*ep);
    constexpr size_t kMax = 64;
    std::array<net::OutDatagram, kMax> out;
    size_t sent = 0;
    std::shared_lock lock(state_->mu);
    if (state_->closed) return 0;
    bool segment = state_->segment.load(std::memory_order_relaxed);
    while (sent < datagrams.size()) {
      const size_t n = std::min(kMax, datagrams.size() - sent);
      for (size_t i = 0; i < n; ++i) out[i] = {datagrams[sent + i], &target};
      auto tally = net::SendDatagrams(state_->socket.native_handle(), {out.data(), n}, segment,
                                      net::OnRefusal::kStop);
      sent += tally.sent;
      if (tally.done < n) break;
    }
    if (!segment) state_->segment.store(false, std::memory_order_relaxed);
    return sent;
  }

  Status Close() override {
    std::unique_lock lock(state_->mu);
    if (state_->closed) return Fail(ErrNetClosing());
    state_->closed = true;
    boost::system::error_code ec;
    state_->socket.close(ec);
    if (ec) return Fail(Error::FromCode(ec));
    return {};
  }

  net::Addr LocalAddr() const override { return local_; }
  asio::any_io_executor Executor() const override { return state_->socket.get_executor(); }

  Status Control(const std::function<Status(int fd)>& fn) override {
    std::shared_lock lock(state_->mu);
    if (state_->closed) return Fail(ErrNetClosing());
    return fn(state_->socket.native_handle());
  }

  Status EnableOriginalDst() override {
    std::unique_lock lock(state_->mu);
    if (state_->closed) return Fail(ErrNetClosing());
    int fd = state_->socket.native_handle();
    bool ok = local_.Ip().Is6() ? SetInt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, 1) : true;
    // A dual-stack socket receives IPv4 datagrams too, whose original destination comes as
    // the IPv4 option.
    if (ok) ok = SetInt(fd, SOL_IP, IP_RECVORIGDSTADDR, 1) || local_.Ip().Is6();
    if (!ok) return Fail(Error::FromErrno(errno));
    state_->origDst = true;
    return {};
  }

 private:
  // Where a datagram to `to` goes: a socket of one family sends to the other family's form of
  // the address.
  std::optional<udp::endpoint> TargetOf(const net::Addr& to) const {
    auto ep = net::ToUdpEndpoint(to);
    if (!ep) return ep;
    udp::endpoint target = *ep;
    if (local_.Ip().Is6() && target.address().is_v4()) {
      target = udp::endpoint(
          asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()), target.port());
    } else if (local_.Ip().Is4() && target.address().is_v6() &&
               target.address().to_v6().is_v4_mapped()) {
      target = udp::endpoint(
          asio::ip::make_address_v4(asio::ip::v4_mapped, target.address().to_v6()), target.port());
    }
    return target;
  }

  struct State {
    explicit State(udp::socket s) : socket(std::move(s)) {}
    // Shared by the reader's system calls and replies, exclusive for Close, so no call ever
    // runs on a handle that was closed (and perhaps reused).
    std::shared_mutex mu;
    udp::socket socket;
    bool closed = false;
    bool origDst = false;
    // Replies of one size may go segmented until the route says it cannot (a race between
    // senders of other workers only costs a run sent one by one).
    std::atomic<bool> segment{true};
    // Datagrams read in one system call and handed out one at a time: under load a datagram
    // costs a fraction of a call. The reader's own: no lock.
    net::DatagramBatch batch;
  };

  std::shared_ptr<State> state_;
  net::Addr local_;
};

constexpr int kUdpReceiveBuffer = 4 << 20;

// A bound UDP socket of `target` with the inbound options, a member of its port's group as
// `group` says (see OpenPortGroup).
Result<int> OpenUdpFd(const BindTarget& t, std::string_view network, std::string_view address,
                      bool transparent, bool reuse, PortShare group) {
  int fd = ::socket(t.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return Fail(SysError("listen", network, address, "socket", errno));
  if (group.join) {
    if (auto st = SharePort(fd, network, address); !st) return Fail(st.error());
  }
  if (auto st = BindSocket(fd, t, reuse, transparent, network, address); !st) {
    return Fail(st.error());
  }
  if (group.share && !group.join) {
    if (auto st = SharePort(fd, network, address); !st) return Fail(st.error());
  }
  // A socket takes the datagrams of many clients: the default receive buffer holds under a
  // hundred full-size ones, a few hundred microseconds of a fast sender, and a worker busy
  // elsewhere that long would lose the rest. The kernel caps the size at its limit and
  // charges only what is queued, so an idle socket costs nothing more.
  int rcvbuf = kUdpReceiveBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  return fd;
}

// `fd`, bound, as a packet socket read on `executor`'s worker.
Result<std::unique_ptr<PacketSocket>> WrapUdp(int fd, const asio::any_io_executor& executor) {
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? udp::v6() : udp::v4(), fd, ec);
  if (ec) {
    CloseFd(fd);
    return Fail(Error::FromCode(ec));
  }
  return std::unique_ptr<PacketSocket>(std::make_unique<UdpPacketSocket>(
      std::move(socket), net::FromSockaddr(&local, localLen, "udp")));
}

// `count` sockets on `address`, each read on a worker of its own (see OpenPortGroup).
Result<std::vector<std::unique_ptr<PacketSocket>>> OpenUdpGroup(std::string_view network,
                                                                std::string_view address,
                                                                bool transparent, bool reuse,
                                                                size_t count) {
  auto target = ResolveBind(network, "listen", address);
  if (!target) return Fail(target.error());
  auto group = OpenPortGroup(*target, count, [&](const BindTarget& t, PortShare share) {
    return OpenUdpFd(t, network, address, transparent, reuse, share);
  });
  if (!group) return Fail(group.error());
  return AdoptPortGroup<PacketSocket>(*group, WrapUdp);
}

Result<std::unique_ptr<PacketSocket>> OpenUdp(std::string_view network, std::string_view address,
                                              bool transparent, bool reuse) {
  auto sockets = OpenUdpGroup(network, address, transparent, reuse, 1);
  if (!sockets) return Fail(sockets.error());
  return std::move(sockets->front());
}

}  // namespace

void SetTfo(bool on) {
  auto& c = listenConfig();
  std::unique_lock lock(c.mu);
  c.tfo = on;
}
bool Tfo() {
  auto& c = listenConfig();
  std::shared_lock lock(c.mu);
  return c.tfo;
}
void SetMPTCP(bool on) {
  auto& c = listenConfig();
  std::unique_lock lock(c.mu);
  c.mptcp = on;
}
bool MPTCP() {
  auto& c = listenConfig();
  std::shared_lock lock(c.mu);
  return c.mptcp.value_or(true);
}

Task<Result<std::unique_ptr<net::Conn>>> StreamListener::Accept() {
  return AcceptOn(Workers::Default().Next());
}

Result<StreamListeners> ListenContextShared(context::ContextPtr ctx, std::string_view network,
                                            std::string_view address, size_t count) {
  if (ctx && ctx->Err()) return Fail(*ctx->Err());
  auto prepared = PrepareAddress(network, address);
  if (!prepared) return Fail(prepared.error());
  if (network == "unix") {
    auto listener = OpenUnix(*prepared, false);
    if (!listener) return Fail(listener.error());
    StreamListeners one;
    one.push_back(std::move(*listener));
    return one;
  }
  if (!IsStreamNetwork(network))
    return Fail(Errorf("listen {}: unknown network {}", network, network));
  auto& c = listenConfig();
  std::shared_lock lock(c.mu);
  ListenOptions options;
  options.tfo = c.tfo;
  options.mptcp = c.mptcp.value_or(true);
  options.keepAliveSet = true;
  keepalive::setNetListenConfig(options.keepAlive);
  return OpenTcp(network, *prepared, options, count);
}

Result<std::unique_ptr<StreamListener>> ListenContext(context::ContextPtr ctx,
                                                      std::string_view network,
                                                      std::string_view address) {
  auto listeners = ListenContextShared(std::move(ctx), network, address, 1);
  if (!listeners) return Fail(listeners.error());
  return std::move(listeners->front());
}

Result<std::unique_ptr<PacketSocket>> ListenPacketContext(context::ContextPtr ctx,
                                                          std::string_view network,
                                                          std::string_view address) {
  if (ctx && ctx->Err()) return Fail(*ctx->Err());
  auto prepared = PrepareAddress(network, address);
  if (!prepared) return Fail(prepared.error());
  if (!IsPacketNetwork(network))
    return Fail(Errorf("listen {}: unknown network {}", network, network));
  auto& c = listenConfig();
  std::shared_lock lock(c.mu);
  return OpenUdp(network, *prepared, false, false);
}

Result<std::unique_ptr<StreamListener>> Listen(std::string_view network, std::string_view address) {
  return ListenContext(context::Background(), network, address);
}

Result<std::unique_ptr<PacketSocket>> ListenPacket(std::string_view network,
                                                   std::string_view address) {
  return ListenPacketContext(context::Background(), network, address);
}

Result<StreamListeners> ListenPlainTCPShared(std::string_view address, bool transparent,
                                             size_t count) {
  auto prepared = PrepareAddress("tcp", address);
  if (!prepared) return Fail(prepared.error());
  ListenOptions options;
  options.transparent = transparent;
  return OpenTcp("tcp", *prepared, options, count);
}

Result<std::unique_ptr<StreamListener>> ListenPlainTCP(std::string_view address, bool transparent) {
  auto listeners = ListenPlainTCPShared(address, transparent, 1);
  if (!listeners) return Fail(listeners.error());
  return std::move(listeners->front());
}

Result<std::unique_ptr<PacketSocket>> ListenPlainUDP(std::string_view address, bool transparent) {
  auto prepared = PrepareAddress("udp", address);
  if (!prepared) return Fail(prepared.error());
  return OpenUdp("udp", *prepared, transparent, false);
}

Result<std::vector<std::unique_ptr<PacketSocket>>> ListenPlainUDPShared(std::string_view address,
                                                                        size_t count) {
  auto prepared = PrepareAddress("udp", address);
  if (!prepared) return Fail(prepared.error());
  return OpenUdpGroup("udp", *prepared, false, false, std::max<size_t>(count, 1));
}

Result<std::unique_ptr<StreamListener>> ListenNamedPipe(std::string_view path) {
  const char* env = std::getenv("LISTEN_NAMEDPIPE_SDDL");
  std::string_view descriptor =
      env != nullptr && *env != '\0' ? std::string_view(env) : kDefaultPipeSDDL;
  if (auto st = CheckSDDL(descriptor); !st) return Fail(st.error());
  return OpenUnix(path, true);
}

Clock::duration HandshakeTimeout() {
  return Clock::duration(gHandshakeTimeout.load(std::memory_order_relaxed));
}

void SetHandshakeTimeout(Clock::duration timeout) {
  gHandshakeTimeout.store(timeout.count(), std::memory_order_relaxed);
}

}  // namespace tessik::inbound
