#include "common/net/socket_conn.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "common/direct_op.h"
#include "common/net/burst_trim.h"
#include "common/pool/frames.h"

namespace tessik::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Deadline bookkeeping of one direction (reads or writes) of a socket. Only one operation
// per direction is pending at a time; `generation` tells a stale timer completion from the
// one armed for the current operation and deadline. The timer is made when a deadline is
// first armed: most relayed connections never have one, and the two timers made with every
// socket cost it two service look-ups (each under its io_context's lock) and their room in
// its state, mostly for nothing.
//
// A timer that fires in the same pass of the reactor as its operation completes leaves its
// completion queued, too late to cancel. Once the socket has moved to another worker (MoveTo)
// that completion still runs on the old one while the new one starts operations, so
// `generation` is the one field it reads, and atomic. Only the socket's own worker writes it:
// relaxed loads and stores, plain moves on x86, keep the operations' path as it was.
struct Direction {
  Deadline deadline = kNoDeadline;
  bool pending = false;
  bool fired = false;
  std::atomic<uint64_t> generation{0};
  asio::cancellation_signal signal;
  std::unique_ptr<asio::steady_timer> timer;

  uint64_t Generation() const { return generation.load(std::memory_order_relaxed); }
  // A new operation or deadline: completions of timers armed before are stale from here.
  void NextGeneration() { generation.store(Generation() + 1, std::memory_order_relaxed); }
  void CancelTimer() {
    if (timer != nullptr) timer->cancel();
  }
};

bool Passed(Deadline d) {
  return d != kNoDeadline && d <= Clock::now();
}

// Arms the timer of `dir` for its deadline; when it fires while the same operation is
// pending, that operation alone is cancelled. The handler keeps `owner` (which holds `dir`)
// alive, so a completion queued before the connection went away touches nothing freed.
template <typename Owner>
void Arm(const std::shared_ptr<Owner>& owner, Direction& dir) {
  const uint64_t gen = dir.Generation();
  if (dir.timer == nullptr) {
    dir.timer = std::make_unique<asio::steady_timer>(owner->socket.get_executor());
  }
  dir.timer->expires_at(dir.deadline);
  dir.timer->async_wait([owner, &dir, gen](const boost::system::error_code& ec) {
    // The generation it was armed in means that operation is still pending, on this worker;
    // any other value, that nothing here is its business any more (see Direction).
    if (ec || dir.Generation() != gen) return;
    dir.fired = true;
    dir.signal.emit(asio::cancellation_type::terminal);
  });
}

template <typename Owner>
void Begin(const std::shared_ptr<Owner>& owner, Direction& dir) {
  dir.pending = true;
  dir.fired = false;
  dir.NextGeneration();
  if (dir.deadline != kNoDeadline) Arm(owner, dir);
}

void End(Direction& dir) {
  dir.pending = false;
  dir.NextGeneration();
  if (dir.deadline != kNoDeadline) dir.CancelTimer();
}

template <typename Owner>
void SetDirDeadline(const std::shared_ptr<Owner>& owner, Direction& dir, Deadline t) {
  dir.deadline = t;
  if (!dir.pending) return;
  dir.NextGeneration();
  dir.CancelTimer();
  if (t == kNoDeadline) return;
  if (Passed(t)) {
    dir.fired = true;
    dir.signal.emit(asio::cancellation_type::terminal);
    return;
  }
  Arm(owner, dir);
}

Error MapError(const boost::system::error_code& ec, bool closed, const Direction& dir) {
  if (ec == asio::error::operation_aborted) {
    if (closed) return ErrNetClosing();
    if (dir.fired) return ErrTimeout();
  }
  if (ec == asio::error::eof) return ErrEOF();
  if (ec == asio::error::bad_descriptor && closed) return ErrNetClosing();
  return Error::FromCode(ec);
}

// True when an operation of `events` would not block now. The reactor is edge-triggered: a
// wait started while the socket is already ready (data left over from an earlier event) sees
// no new edge and would hang, so readiness is asked of the kernel before waiting.
bool ReadyNow(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;  // ready, or an error that the next operation will report
}

template <typename Token>
auto Guarded(Direction& dir, Token token) {
  return asio::bind_cancellation_slot(dir.signal.slot(), std::move(token));
}

// What both socket kinds keep: the socket, the deadline bookkeeping of each direction and
// whether Close ran.
template <typename Socket>
struct SocketState {
  explicit SocketState(Socket s) : socket(std::move(s)) {}
  Socket socket;
  Direction rd;
  Direction wr;
  bool closed = false;
};

// Why an operation of `dir` cannot start at all, if it cannot.
template <typename Socket>
std::optional<Error> CannotStart(const SocketState<Socket>& st, const Direction& dir) {
  if (st.closed) return ErrNetClosing();
  if (Passed(dir.deadline)) return ErrTimeout();
  return std::nullopt;
}

// `events` 0: the caller knows the socket is not ready. The wait itself re-arms the descriptor
// in the reactor (an edge-triggered modify reports readiness present at that moment), so
// skipping the probe loses no event; the probe only saves a trip through the reactor when the
// socket is ready already.
// `known`: a readiness seen since the last operation of this direction, which nothing can have
// taken away; no probe then.
// A wait comes and goes with every readiness a reader or writer waits for: its frame and its
// operation come from the frame pool.
template <typename State>
Awaitable<Status> WaitReady(pool::PooledFrame, std::shared_ptr<State> st, Direction& dir,
                            asio::socket_base::wait_type type, short events, bool known = false) {
  if (auto err = CannotStart(*st, dir)) co_return Fail(std::move(*err));
  if (known) co_return Status{};
  if (events != 0 && ReadyNow(st->socket.native_handle(), events)) co_return Status{};
  Begin(st, dir);
  auto [ec] = co_await PooledDirect{[&](auto&& token) {
    return st->socket.async_wait(type, Guarded(dir, std::forward<decltype(token)>(token)));
  }};
  End(dir);
  if (ec) co_return Fail(MapError(ec, st->closed, dir));
  co_return Status{};
}

template <typename Socket>
Status CloseState(SocketState<Socket>& st) {
  if (st.closed) return Fail(ErrNetClosing());
  st.closed = true;
  st.rd.CancelTimer();
  st.wr.CancelTimer();
  // Closing wakes pending operations with operation_aborted, reported as ErrNetClosing().
  boost::system::error_code ec;
  st.socket.close(ec);
  if (ec) return Fail(Error::FromCode(ec));
  return {};
}

template <typename State>
Status SetDeadlines(const std::shared_ptr<State>& st, Deadline t, bool read, bool write) {
  if (st->closed) return Fail(ErrNetClosing());
  if (read) SetDirDeadline(st, st->rd, t);
  if (write) SetDirDeadline(st, st->wr, t);
  return {};
}

}  // namespace

// ---------------------------------------------------------------- TCP

namespace {

// An address of a socket as the system gives it, made an Addr when asked: a whole Addr (its
// strings and its room for a raw address) is five times an endpoint, kept for the socket's
// life, and a connection asks for its addresses a few times at most. One of another form (a
// caller's own) is kept as it came.
struct SocketAddr {
  tcp::endpoint endpoint;
  bool isEndpoint = false;
  std::unique_ptr<Addr> other;

  void Set(const tcp::endpoint& e) {
    endpoint = e;
    isEndpoint = true;
  }
  void Set(Addr addr) {
    if (addr.IsIp() && addr.Ip().IsValid()) {
      tcp::endpoint e(ToAsio(addr.Ip()), addr.Port());
      if (PlainTcp(addr) || FromEndpoint(e) == addr) return Set(e);
    }
    other = std::make_unique<Addr>(std::move(addr));
  }
  // What an accept or a dial knows: a "tcp" address without a zone, which an endpoint gives
  // back exactly; checked without making the Addr again, as every connection has two.
  static bool PlainTcp(const Addr& addr) {
    const IpAddr& ip = addr.Ip();
    if (addr.Network() != "tcp" || !addr.Fqdn().empty() || addr.RawAddr() != nullptr ||
        !ip.Zone().empty()) {
      return false;
    }
    if (ip.Is6()) return true;
    const auto& bytes = ip.As16Array();
    return ip.Is4() &&
           std::all_of(bytes.begin() + 4, bytes.end(), [](uint8_t b) { return b == 0; });
  }
  Addr Get() const {
    if (isEndpoint) return FromEndpoint(endpoint);
    return other != nullptr ? *other : Addr();
  }
};

}  // namespace

struct TcpConn::State : SocketState<tcp::socket> {
  using SocketState::SocketState;
  SocketAddr local;
  SocketAddr remote;
  // The peer's end (or a reset) was read. The kernel reports the end to every later read, but
  // the reactor would not try one: its last read came back short, so it waits for a readiness
  // edge that never comes once the stream has ended.
  bool readEnded = false;
  // AsyncWaitReadable saw bytes waiting, and nothing has read since: the next WaitReadable
  // needs no probe (a connection's first read follows its admission's wait).
  bool readableSeen = false;
  BurstTrim::Hold counted{BurstTrim::Connections()};
};

TcpConn::TcpConn(tcp::socket socket, KnownAddrs known)
    : state_(std::make_shared<State>(std::move(socket))) {
  boost::system::error_code ec;
  // Splice and the readiness waits issue their own non-blocking system calls on this fd. A
  // dialler that set the mode before connecting spares the second system call.
  if (!state_->socket.non_blocking()) state_->socket.non_blocking(true, ec);
  if (known.local) {
    state_->local.Set(std::move(*known.local));
  } else if (auto local = state_->socket.local_endpoint(ec); !ec) {
    state_->local.Set(local);
  }
  if (known.remote) {
    state_->remote.Set(*known.remote);
  } else if (auto remote = state_->socket.remote_endpoint(ec); !ec) {
    state_->remote.Set(remote);
  }
}

TcpConn::~TcpConn() {
  if (!state_->closed) (void)Close();
}

tcp::socket& TcpConn::Socket() {
  return state_->socket;
}

bool TcpConn::MoveTo(const asio::any_io_executor& executor) {
  State& st = *state_;
  if (st.closed || st.rd.pending || st.wr.pending) return false;
  boost::system::error_code ec;
  const auto local = st.socket.local_endpoint(ec);
  if (ec) return false;
  // Nothing is pending, so the old worker's reactor holds no operation of this socket: it
  // leaves that reactor's set and joins the new one's.
  const int fd = st.socket.release(ec);
  if (ec) {
    (void)CloseState(st);
    return false;
  }
  auto moved = AdoptTcpSocket(executor, local.protocol(), fd);
  if (!moved) {
    st.closed = true;
    return false;
  }
  st.socket = std::move(*moved);
  // Timers are made again on the new worker when a deadline is next armed.
  st.rd.timer.reset();
  st.wr.timer.reset();
  return true;
}

int TcpConn::NativeHandle() const {
  return state_->closed ? -1 : const_cast<tcp::socket&>(state_->socket).native_handle();
}

Awaitable<Result<size_t>> TcpConn::Read(std::span<uint8_t> buffer) {
  auto st = state_;
  if (auto err = CannotStart(*st, st->rd)) co_return Fail(std::move(*err));
  if (buffer.empty()) co_return 0;
  if (st->readEnded) co_return Fail(ErrEOF());
  st->readableSeen = false;
  Begin(st, st->rd);
  auto [ec, n] = co_await Direct{[&](auto&& token) {
    return st->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                      Guarded(st->rd, std::forward<decltype(token)>(token)));
  }};
  End(st->rd);
  // Bytes that arrived are delivered even when a deadline or close raced them; the error
  // then comes with the next call.
  if (n > 0) co_return n;
  if (!ec || ec == asio::error::eof || ec == asio::error::connection_reset) st->readEnded = true;
  co_return Fail(MapError(ec ? ec : asio::error::eof, st->closed, st->rd));
}

Awaitable<Result<size_t>> TcpConn::Write(std::span<const uint8_t> bytes) {
  auto st = state_;
  if (auto err = CannotStart(*st, st->wr)) co_return Fail(std::move(*err));
  if (bytes.empty()) co_return 0;
  Begin(st, st->wr);
  auto [ec, n] = co_await Direct{[&](auto&& token) {
    return asio::async_write(st->socket, asio::buffer(bytes.data(), bytes.size()),
                             Guarded(st->wr, std::forward<decltype(token)>(token)));
  }};
  End(st->wr);
  if (ec) co_return Fail(MapError(ec, st->closed, st->wr));
  co_return n;
}

Awaitable<Result<size_t>> TcpConn::WriteV(std::span<const std::span<const uint8_t>> parts) {
  // One writev for a few parts; asio sends more than its limit per call in several.
  constexpr size_t kParts = 16;
  if (parts.size() > kParts) co_return co_await Conn::WriteV(parts);
  std::array<asio::const_buffer, kParts> buffers;
  size_t count = 0, total = 0;
  for (auto part : parts) {
    if (part.empty()) continue;
    buffers[count++] = asio::const_buffer(part.data(), part.size());
    total += part.size();
  }
  auto st = state_;
  if (auto err = CannotStart(*st, st->wr)) co_return Fail(std::move(*err));
  if (total == 0) co_return 0;
  Begin(st, st->wr);
  const std::span<const asio::const_buffer> sequence(buffers.data(), count);
  auto [ec, n] = co_await Direct{[&](auto&& token) {
    return asio::async_write(st->socket, sequence,
                             Guarded(st->wr, std::forward<decltype(token)>(token)));
  }};
  End(st->wr);
  if (ec) co_return Fail(MapError(ec, st->closed, st->wr));
  co_return n;
}

Awaitable<Status> TcpConn::WaitReadable() {
  bool seen = std::exchange(state_->readableSeen, false);
  return WaitReady({}, state_, state_->rd, asio::socket_base::wait_read, POLLIN, seen);
}

Awaitable<Status> TcpConn::WaitWritable() {
  return WaitReady({}, state_, state_->wr, asio::socket_base::wait_write, POLLOUT);
}

void TcpConn::AsyncWaitReadable(std::unique_ptr<ReadableWaiter> waiter) {
  auto st = state_;
  ReadableWaiter& w = *waiter;
  if (auto err = CannotStart(*st, st->rd)) return w.Ready(std::move(waiter), Fail(std::move(*err)));
  if (ReadyNow(st->socket.native_handle(), POLLIN)) {
    st->readableSeen = true;
    return w.Ready(std::move(waiter), Status{});
  }
  Begin(st, st->rd);
  st->socket.async_wait(
      asio::socket_base::wait_read,
      asio::bind_cancellation_slot(
          st->rd.signal.slot(),
          [st, waiter = std::move(waiter)](const boost::system::error_code& ec) mutable {
            End(st->rd);
            ReadableWaiter& w = *waiter;
            if (ec) return w.Ready(std::move(waiter), Fail(MapError(ec, st->closed, st->rd)));
            st->readableSeen = true;
            w.Ready(std::move(waiter), Status{});
          }));
}

Status TcpConn::CanRead() const {
  if (auto err = CannotStart(*state_, state_->rd)) return Fail(std::move(*err));
  return {};
}

size_t TcpConn::WriteNow(std::span<const uint8_t> bytes) {
  auto& st = *state_;
  if (bytes.empty() || st.wr.pending || CannotStart(st, st.wr)) return 0;
  ssize_t n;
  do {
    n = ::send(st.socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

Result<size_t> TcpConn::ReadNow(std::span<uint8_t> buffer) {
  auto& st = *state_;
  if (auto err = CannotStart(st, st.rd)) return Fail(std::move(*err));
  if (st.readEnded) return Fail(ErrEOF());
  if (buffer.empty() || st.rd.pending) return 0;
  ssize_t n;
  do {
    n = ::recv(st.socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    st.readableSeen = false;
    return static_cast<size_t>(n);
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    st.readableSeen = false;
    return 0;
  }
  boost::system::error_code ec =
      n == 0 ? asio::error::eof
             : boost::system::error_code(errno, asio::error::get_system_category());
  if (n == 0 || ec == asio::error::connection_reset) st.readEnded = true;
  return Fail(MapError(ec, st.closed, st.rd));
}

Awaitable<Status> TcpConn::WaitReadableAfterAgain() {
  state_->readableSeen = false;
  return WaitReady({}, state_, state_->rd, asio::socket_base::wait_read, 0);
}

Awaitable<Status> TcpConn::WaitWritableAfterAgain() {
  return WaitReady({}, state_, state_->wr, asio::socket_base::wait_write, 0);
}

Status TcpConn::Close() {
  return CloseState(*state_);
}

Status TcpConn::CloseWrite() {
  if (state_->closed) return Fail(ErrNetClosing());
  boost::system::error_code ec;
  state_->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Fail(Error::FromCode(ec));
  return {};
}

Addr TcpConn::LocalAddr() const {
  return state_->local.Get();
}
Addr TcpConn::RemoteAddr() const {
  return state_->remote.Get();
}

Status TcpConn::SetDeadline(Deadline t) {
  return SetDeadlines(state_, t, true, true);
}
Status TcpConn::SetReadDeadline(Deadline t) {
  return SetDeadlines(state_, t, true, false);
}
Status TcpConn::SetWriteDeadline(Deadline t) {
  return SetDeadlines(state_, t, false, true);
}

std::unique_ptr<TcpConn> NewTcpConn(tcp::socket socket, KnownAddrs known) {
  return std::make_unique<TcpConn>(std::move(socket), std::move(known));
}

namespace {

// asio keeps what it knows of a socket in state bits it offers no setter for: the only public
// way to mark a socket non-blocking is its own ioctl, and an adopted descriptor is always
// taken for a possible duplicate, whose close then costs an explicit epoll removal. Both are a
// system call on every connection.
struct SocketStateAccess : tcp::socket {
  static asio::detail::socket_ops::state_type& Of(tcp::socket& socket) {
    return (socket.*(&SocketStateAccess::impl_)).get_implementation().state_;
  }
};
static_assert(asio::detail::socket_ops::user_set_non_blocking == 1 &&
                  asio::detail::socket_ops::possible_dup == 64,
              "asio's socket state bits changed: check AdoptTcpSocket");

}  // namespace

Result<tcp::socket> AdoptTcpSocket(const asio::any_io_executor& executor, const tcp& protocol,
                                   int fd) {
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error::FromCode(ec));
  }
  auto& state = SocketStateAccess::Of(socket);
  // What non_blocking(true) records, without its ioctl: the descriptor was made non-blocking.
  state = static_cast<asio::detail::socket_ops::state_type>(
      (state & ~asio::detail::socket_ops::possible_dup) |
      asio::detail::socket_ops::user_set_non_blocking);
  return socket;
}

// ---------------------------------------------------------------- UDP

struct UdpConn::State : SocketState<udp::socket> {
  using SocketState::SocketState;
  Addr local;
  udp::endpoint from;  // scratch for receive_from, owned here so no frame holds it
};

UdpConn::UdpConn(udp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {
  boost::system::error_code ec;
  state_->socket.non_blocking(true, ec);
  auto local = state_->socket.local_endpoint(ec);
  if (!ec) state_->local = FromEndpoint(local);
}

UdpConn::~UdpConn() {
  if (!state_->closed) (void)Close();
}

udp::socket& UdpConn::Socket() {
  return state_->socket;
}
bool UdpConn::Closed() const {
  return state_->closed;
}
int UdpConn::NativeHandle() const {
  return state_->closed ? -1 : const_cast<udp::socket&>(state_->socket).native_handle();
}

Awaitable<Result<ReadFromResult>> UdpConn::ReadFrom(std::span<uint8_t> buffer) {
  auto st = state_;
  if (auto err = CannotStart(*st, st->rd)) co_return Fail(std::move(*err));
  Begin(st, st->rd);
  udp::endpoint from;
  auto [ec, n] = co_await Direct{[&](auto&& token) {
    return st->socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                         Guarded(st->rd, std::forward<decltype(token)>(token)));
  }};
  End(st->rd);
  if (ec) co_return Fail(MapError(ec, st->closed, st->rd));
  co_return ReadFromResult{n, FromEndpoint(from)};
}

Awaitable<Result<size_t>> UdpConn::WriteTo(std::span<const uint8_t> bytes, const Addr& to) {
  auto st = state_;
  if (auto err = CannotStart(*st, st->wr)) co_return Fail(std::move(*err));
  auto endpoint = ToUdpEndpoint(to);
  if (!endpoint) co_return Fail(Errorf("write to {}: address is not an IP endpoint", to));
  // A datagram mostly goes out at once: the send is tried before anything is armed or queued,
  // so a packet costs no trip through the worker's queue. Only a full send buffer waits (and
  // a write behind one still waiting queues behind it, keeping the order).
  int err = EAGAIN;
  if (!st->wr.pending) {
    ssize_t sent;
    do {
      sent = ::sendto(st->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                      endpoint->data(), static_cast<socklen_t>(endpoint->size()));
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) co_return static_cast<size_t>(sent);
    err = errno;
  }
  if (err != EAGAIN && err != EWOULDBLOCK) {
    co_return Fail(
        MapError(boost::system::error_code(err, boost::asio::error::get_system_category()),
                 st->closed, st->wr));
  }
  Begin(st, st->wr);
  auto [ec, n] = co_await Direct{[&](auto&& token) {
    return st->socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), *endpoint,
                                    Guarded(st->wr, std::forward<decltype(token)>(token)));
  }};
  End(st->wr);
  if (ec) co_return Fail(MapError(ec, st->closed, st->wr));
  co_return n;
}

Awaitable<Status> UdpConn::WaitReadable() {
  return WaitReady({}, state_, state_->rd, asio::socket_base::wait_read, POLLIN);
}

Awaitable<Status> UdpConn::WaitWritable() {
  return WaitReady({}, state_, state_->wr, asio::socket_base::wait_write, POLLOUT);
}

Awaitable<Status> UdpConn::WaitReadableAfterAgain() {
  return WaitReady({}, state_, state_->rd, asio::socket_base::wait_read, 0);
}

Status UdpConn::Close() {
  return CloseState(*state_);
}

Addr UdpConn::LocalAddr() const {
  return state_->local;
}

Status UdpConn::SetDeadline(Deadline t) {
  return SetDeadlines(state_, t, true, true);
}
Status UdpConn::SetReadDeadline(Deadline t) {
  return SetDeadlines(state_, t, true, false);
}
Status UdpConn::SetWriteDeadline(Deadline t) {
  return SetDeadlines(state_, t, false, true);
}

std::unique_ptr<UdpConn> NewUdpConn(udp::socket socket) {
  return std::make_unique<UdpConn>(std::move(socket));
}

// ---------------------------------------------------------------- addresses

bool HasOwnReadDeadlines(const Layer* layer) {
  if (LayerCast<SocketReadiness>(layer) != nullptr) return true;
  auto* need = LayerCast<ReadDeadlineNeed>(layer);
  return need != nullptr && !need->NeedAdditionalReadDeadline();
}

IpAddr FromAsio(const asio::ip::address& address) {
  if (address.is_v4()) return IpAddr::V4(address.to_v4().to_bytes());
  auto v6 = address.to_v6();
  std::string zone;
  if (v6.scope_id() != 0) zone = std::to_string(v6.scope_id());
  return IpAddr::V6(v6.to_bytes(), std::move(zone));
}

asio::ip::address ToAsio(const IpAddr& ip) {
  if (ip.Is4()) return asio::ip::address_v4(ip.As4Array());
  if (ip.Is6()) {
    unsigned long scope = 0;
    if (!ip.Zone().empty()) {
      scope = std::strtoul(ip.Zone().c_str(), nullptr, 10);
      if (scope == 0) scope = if_nametoindex(ip.Zone().c_str());
    }
    return asio::ip::address_v6(ip.As16Array(), static_cast<asio::ip::scope_id_type>(scope));
  }
  return {};
}

Addr FromEndpoint(const tcp::endpoint& endpoint) {
  return Addr::Tcp(FromAsio(endpoint.address()), endpoint.port());
}
Addr FromEndpoint(const udp::endpoint& endpoint) {
  return Addr::Udp(FromAsio(endpoint.address()), endpoint.port());
}

std::optional<udp::endpoint> ToUdpEndpoint(const Addr& addr) {
  if (addr.IsIp() && addr.Ip().IsValid()) return udp::endpoint(ToAsio(addr.Ip()), addr.Port());
  if (const Addr* raw = addr.RawAddr()) return ToUdpEndpoint(*raw);
  return std::nullopt;
}

Addr FromSockaddr(const void* sockaddr, size_t length, std::string_view network) {
  const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(sockaddr);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return Addr::Ip(std::string(network), IpAddr::V4(b), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    std::string zone;
    if (in6->sin6_scope_id != 0) zone = std::to_string(in6->sin6_scope_id);
    return Addr::Ip(std::string(network), IpAddr::V6(b, std::move(zone)), ntohs(in6->sin6_port));
  }
  return {};
}

}  // namespace tessik::net

namespace tessik::net {

TcpListener::TcpListener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
  boost::system::error_code ec;
  auto local = acceptor_.local_endpoint(ec);
  if (!ec) addr_ = FromEndpoint(local);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const asio::any_io_executor& executor,
                                                         const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return Fail(Error::FromCode(ec));
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return Fail(Error::FromCode(ec));
  }
  // Inherited by every accepted connection (see the dialer's reason).
  acceptor.set_option(tcp::no_delay(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return Fail(Error::FromCode(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(Error::FromCode(ec));
  }
  return std::make_unique<TcpListener>(std::move(acceptor));
}

Awaitable<Result<std::unique_ptr<Conn>>> TcpListener::Accept() {
  if (closed_) co_return Fail(ErrNetClosing());
  tcp::endpoint peer;
  auto [ec, socket] = co_await acceptor_.async_accept(peer, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (closed_) co_return Fail(ErrNetClosing());
    co_return Fail(Error::FromCode(ec));
  }
  KnownAddrs known{std::nullopt, peer};
  if (addr_.IsIp() && !addr_.Ip().IsUnspecified()) known.local = addr_;
  co_return std::unique_ptr<Conn>(NewTcpConn(std::move(socket), std::move(known)));
}

Status TcpListener::Close() {
  if (closed_) return Fail(ErrNetClosing());
  closed_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  if (ec) return Fail(Error::FromCode(ec));
  return {};
}

}  // namespace tessik::net
