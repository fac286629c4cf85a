#include "adapter/outbound/ssh_session.h"

#include <fcntl.h>
#include <libssh2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/run_on.h"
#include "common/sync/mutex.h"
#include "common/sync/wakeup.h"

namespace tessik::outbound::sshclient {

namespace {

constexpr size_t kSshReadChunk = 64 * 1024;
// Channel writes wait while this much is queued for the connection: the queue itself never
// refuses bytes, because libssh2 must then be called again with the very same packet.
constexpr size_t kSshOutHighWater = 1 << 20;
constexpr size_t kSshWriteSlice = 256 * 1024;
// What a call driven for a channel that is being closed gives back instead of libssh2's code.
constexpr int kSshChannelClosing = -10000;
constexpr int kSshCancelled = -10001;

void sshInitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { (void)libssh2_init(0); });
}

// libssh2 wants a descriptor it can query, though every byte goes through the callbacks: one
// that is already non-blocking, so it is left as it is.
libssh2_socket_t sshStandInSocket() {
  static const int fd = open("/dev/null", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return fd;
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor home, std::unique_ptr<net::Conn> conn)
      : home_(std::move(home)), conn_(std::move(conn)), pulse_(home_) {
    pulse_.expires_at(asio::steady_timer::time_point::max());
    raw_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (raw_ == nullptr) return;
    libssh2_session_set_blocking(raw_, 0);
    (void)libssh2_session_callback_set(raw_, LIBSSH2_CALLBACK_SEND,
                                       reinterpret_cast<void*>(&Session::SendCallback));
    (void)libssh2_session_callback_set(raw_, LIBSSH2_CALLBACK_RECV,
                                       reinterpret_cast<void*>(&Session::RecvCallback));
  }

  ~Session() {
    // Whatever libssh2 still wants to say now fails at once instead of waiting.
    ended_ = true;
    if (raw_ != nullptr) (void)libssh2_session_free(raw_);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  LIBSSH2_SESSION* raw() const { return raw_; }
  const asio::any_io_executor& home() const { return home_; }
  bool ended() const { return ended_; }
  net::Conn& conn() const { return *conn_; }
  sync::Mutex& openMutex() { return openMu_; }
  size_t queuedOut() const { return out_.size(); }
  uint64_t generation() const { return gen_; }

  // Wakes every call waiting for the queues to change.
  void Pulse() {
    ++gen_;
    pulse_.cancel();
  }

  // Returns once the generation moved past `seen` (at once when it already has).
  Task<void> WaitChange(uint64_t seen) {
    if (gen_ != seen) co_return;
    (void)co_await pulse_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Runs `call` until it no longer would block; its result, or kSshCancelled when the awaiting
  // operation was cancelled while it waited (nothing was taken then).
  Task<int> Drive(std::function<int()> call) {
    for (;;) {
      const uint64_t seen = gen_;
      const uint64_t before = consumed_;
      const int rc = call();
      // Packets for other channels may have been taken off the queue with ours.
      if (consumed_ != before) Pulse();
      if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
      if (ended_) co_return LIBSSH2_ERROR_SOCKET_DISCONNECT;
      co_await WaitChange(seen);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return kSshCancelled;
    }
  }

  // libssh2's last error as text, prefixed with what was being done.
  Error LastError(std::string_view doing) const {
    if (ended_ && endError_) return Error::Wrap(*endError_, std::string(doing));
    char* message = nullptr;
    int length = 0;
    (void)libssh2_session_last_error(raw_, &message, &length, 0);
    if (message == nullptr || length <= 0) return Errorf("{}", doing);
    return Errorf("{}: {}", doing, std::string_view(message, static_cast<size_t>(length)));
  }

  void End(const Error& err) {
    if (ended_) return;
    ended_ = true;
    endError_ = err;
    (void)conn_->Close();
    outWake_.Notify();
    Pulse();
  }

  static Task<void> ReadLoop(std::shared_ptr<Session> self) {
    std::vector<uint8_t> chunk(kSshReadChunk);
    for (;;) {
      auto n = co_await self->conn_->Read(chunk);
      if (!n) {
        self->inEnd_ = true;
        self->End(n.error());
        co_return;
      }
      auto& in = self->in_;
      if (self->inPos_ == in.size()) {
        in.clear();
        self->inPos_ = 0;
      } else if (self->inPos_ > kSshReadChunk) {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(self->inPos_));
        self->inPos_ = 0;
      }
      in.insert(in.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      self->Pulse();
    }
  }

  static Task<void> WriteLoop(std::shared_ptr<Session> self) {
    std::vector<uint8_t> sending;
    for (;;) {
      while (self->out_.empty() && !self->ended_) co_await self->outWake_.Wait();
      if (self->ended_) co_return;
      sending.swap(self->out_);
      auto w = co_await self->conn_->Write(sending);
      sending.clear();
      if (!w) {
        self->End(w.error());
        co_return;
      }
      self->Pulse();
    }
  }

 private:
  static ssize_t SendCallback(libssh2_socket_t, const void* buffer, size_t length, int,
                              void** abstract) {
    auto* self = static_cast<Session*>(*abstract);
    if (self->ended_) return -EPIPE;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    self->out_.insert(self->out_.end(), bytes, bytes + length);
    self->outWake_.Notify();
    return static_cast<ssize_t>(length);
  }

  static ssize_t RecvCallback(libssh2_socket_t, void* buffer, size_t length, int, void** abstract) {
    auto* self = static_cast<Session*>(*abstract);
    const size_t have = self->in_.size() - self->inPos_;
    if (have == 0) return self->inEnd_ || self->ended_ ? -ECONNRESET : -EAGAIN;
    const size_t n = std::min(have, length);
    std::memcpy(buffer, self->in_.data() + self->inPos_, n);
    self->inPos_ += n;
    self->consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  asio::any_io_executor home_;
  std::unique_ptr<net::Conn> conn_;
  LIBSSH2_SESSION* raw_ = nullptr;
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  bool inEnd_ = false;
  std::vector<uint8_t> out_;
  uint64_t gen_ = 0;
  uint64_t consumed_ = 0;
  asio::steady_timer pulse_;
  sync::Wakeup outWake_;
  // Read from any thread by CloseSession's caller only through the posted call; atomic since
  // the destructor may run elsewhere.
  std::atomic<bool> ended_{false};
  std::optional<Error> endError_;
  // libssh2 keeps one channel opening at a time per session.
  sync::Mutex openMu_;
};

namespace {

// The state of one channel shared by its connection and the task that closes it (home only).
struct sshChannel {
  LIBSSH2_CHANNEL* raw = nullptr;
  bool closing = false;
  int busy = 0;  // operations inside libssh2 calls on `raw`
};

Result<size_t> sshChannelResult(Session& s, int rc, std::string_view doing) {
  if (rc >= 0) return static_cast<size_t>(rc);
  if (rc == kSshChannelClosing) return Fail(ErrNetClosing());
  if (rc == kSshCancelled) return Fail(ErrTimeout());
  return Fail(s.LastError(doing));
}

Task<Result<size_t>> sshChannelRead(SessionPtr s, std::shared_ptr<sshChannel> ch,
                                    std::span<uint8_t> buffer) {
  if (ch->closing) co_return Fail(ErrNetClosing());
  const size_t want = std::min(buffer.size(), kSshWriteSlice);
  bool eof = false;
  ++ch->busy;
  const int rc = co_await s->Drive([&]() -> int {
    if (ch->closing) return kSshChannelClosing;
    const ssize_t n = libssh2_channel_read(ch->raw, reinterpret_cast<char*>(buffer.data()), want);
    if (n == 0) {
      if (libssh2_channel_eof(ch->raw) != 0) {
        eof = true;
        return 0;
      }
      return LIBSSH2_ERROR_EAGAIN;
    }
    return static_cast<int>(n);
  });
  if (--ch->busy == 0) s->Pulse();
  if (eof) co_return Fail(ErrEOF());
  co_return sshChannelResult(*s, rc, "ssh: channel read");
}

Task<Result<size_t>> sshChannelWrite(SessionPtr s, std::shared_ptr<sshChannel> ch,
                                     std::span<const uint8_t> bytes) {
  size_t done = 0;
  ++ch->busy;
  Result<size_t> out = size_t{0};
  while (done < bytes.size()) {
    while (s->queuedOut() > kSshOutHighWater && !s->ended() && !ch->closing) {
      co_await s->WaitChange(s->generation());
    }
    const size_t slice = std::min(bytes.size() - done, kSshWriteSlice);
    const int rc = co_await s->Drive([&]() -> int {
      if (ch->closing) return kSshChannelClosing;
      return static_cast<int>(libssh2_channel_write(
          ch->raw, reinterpret_cast<const char*>(bytes.data() + done), slice));
    });
    auto r = sshChannelResult(*s, rc, "ssh: channel write");
    if (!r) {
      out = Fail(r.error());
      break;
    }
    done += *r;
  }
  if (--ch->busy == 0) s->Pulse();
  if (!out) co_return out;
  co_return bytes.size();
}

Task<void> sshChannelClose(SessionPtr s, std::shared_ptr<sshChannel> ch) {
  ch->closing = true;
  s->Pulse();
  while (ch->busy > 0) co_await s->WaitChange(s->generation());
  if (!s->ended()) {
    (void)co_await s->Drive([&] { return libssh2_channel_close(ch->raw); });
  }
  (void)co_await s->Drive([&] { return libssh2_channel_free(ch->raw); });
  ch->raw = nullptr;
}

class sshChannelConn final : public net::Conn {
 public:
  sshChannelConn(SessionPtr s, std::shared_ptr<sshChannel> ch)
      : s_(std::move(s)),
        ch_(std::move(ch)),
        local_(s_->conn().LocalAddr()),
        remote_(s_->conn().RemoteAddr()) {}
  ~sshChannelConn() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (closed_) return ErrorNow(ErrNetClosing());
    return RunOn(s_->home(), sshChannelRead(s_, ch_, buffer));
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (closed_) return ErrorNow(ErrNetClosing());
    if (writeDeadline_ != net::kNoDeadline && net::Clock::now() >= writeDeadline_) {
      return ErrorNow(ErrTimeout());
    }
    return RunOn(s_->home(), sshChannelWrite(s_, ch_, bytes));
  }
  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    Spawn(s_->home(), sshChannelClose(s_, ch_));
    return {};
  }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  // Reads get their deadlines from the adapter's wrapper, which races them.
  Status SetDeadline(net::Deadline t) override { return SetWriteDeadline(t); }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline t) override {
    writeDeadline_ = t;
    return {};
  }

 private:
  static Task<Result<size_t>> ErrorNow(Error err) { co_return Fail(std::move(err)); }

  SessionPtr s_;
  std::shared_ptr<sshChannel> ch_;
  net::Addr local_;
  net::Addr remote_;
  bool closed_ = false;
  net::Deadline writeDeadline_ = net::kNoDeadline;
};

// The type name at the start of a key's wire encoding; "" when it has none.
std::string sshKeyTypeName(std::span<const uint8_t> blob) {
  if (blob.size() < 4) return {};
  const size_t n =
      (size_t{blob[0]} << 24) | (size_t{blob[1]} << 16) | (size_t{blob[2]} << 8) | size_t{blob[3]};
  if (n > blob.size() - 4) return {};
  return std::string(reinterpret_cast<const char*>(blob.data() + 4), n);
}

Task<Result<std::unique_ptr<net::Conn>>> sshOpenOnHome(SessionPtr s, std::string host,
                                                       uint16_t port) {
  auto guard = co_await s->openMutex().Lock();
  if (!guard) co_return Fail(guard.error());
  if (s->ended()) co_return Fail(s->LastError("ssh: channel open"));
  LIBSSH2_CHANNEL* raw = nullptr;
  LIBSSH2_SESSION* session = s->raw();
  const int rc = co_await s->Drive([&]() -> int {
    raw = libssh2_channel_direct_tcpip_ex(session, host.c_str(), port, "127.0.0.1", 0);
    if (raw != nullptr) return 0;
    return libssh2_session_last_errno(session);
  });
  if (rc == kSshCancelled) {
    if (raw != nullptr) (void)libssh2_channel_free(raw);
    co_return Fail(ErrTimeout());
  }
  if (raw == nullptr) co_return Fail(s->LastError("ssh: channel open"));
  auto ch = std::make_shared<sshChannel>();
  ch->raw = raw;
  co_return std::make_unique<sshChannelConn>(std::move(s), std::move(ch));
}

Task<Result<SessionPtr>> sshStart(SessionPtr s, SessionConfig config) {
  LIBSSH2_SESSION* raw = s->raw();
  auto fail = [&s](Error err) -> Result<SessionPtr> {
    s->End(err);
    return Fail(std::move(err));
  };
  if (!config.banner.empty() && libssh2_session_banner_set(raw, config.banner.c_str()) != 0) {
    co_return fail(s->LastError("ssh: banner"));
  }
  if (!config.hostKeyAlgorithms.empty() &&
      libssh2_session_method_pref(raw, LIBSSH2_METHOD_HOSTKEY, config.hostKeyAlgorithms.c_str()) !=
          0) {
    co_return fail(s->LastError("ssh: host-key algorithms"));
  }
  int rc = co_await s->Drive([raw] { return libssh2_session_handshake(raw, sshStandInSocket()); });
  if (rc == kSshCancelled) co_return fail(ErrTimeout());
  if (rc != 0) co_return fail(s->LastError("ssh: handshake failed"));

  size_t keyLength = 0;
  int keyType = 0;
  const char* key = libssh2_session_hostkey(raw, &keyLength, &keyType);
  if (key == nullptr) co_return fail(s->LastError("ssh: no host key"));
  std::span<const uint8_t> blob(reinterpret_cast<const uint8_t*>(key), keyLength);
  if (config.checkHostKey) {
    if (auto st = config.checkHostKey(sshKeyTypeName(blob), blob); !st) {
      co_return fail(st.error());
    }
  }

  if (config.privateKey.empty() && config.password.empty()) {
    co_return fail(Error::New("ssh: no authentication method"));
  }
  std::optional<Error> refused;
  bool authenticated = false;
  if (!config.privateKey.empty()) {
    const char* passphrase = config.passphrase.empty() ? nullptr : config.passphrase.c_str();
    rc = co_await s->Drive([&] {
      return libssh2_userauth_publickey_frommemory(raw, config.user.data(), config.user.size(),
                                                   nullptr, 0, config.privateKey.data(),
                                                   config.privateKey.size(), passphrase);
    });
    if (rc == kSshCancelled) co_return fail(ErrTimeout());
    authenticated = rc == 0;
    if (!authenticated) refused = s->LastError("ssh: public key refused");
  }
  if (!authenticated && !config.password.empty() && !s->ended()) {
    rc = co_await s->Drive([&] {
      return libssh2_userauth_password_ex(
          raw, config.user.data(), static_cast<unsigned int>(config.user.size()),
          config.password.data(), static_cast<unsigned int>(config.password.size()), nullptr);
    });
    if (rc == kSshCancelled) co_return fail(ErrTimeout());
    authenticated = rc == 0;
    if (!authenticated) refused = s->LastError("ssh: password refused");
  }
  if (!authenticated) {
    co_return fail(Error::Wrap(*refused, "ssh: unable to authenticate"));
  }
  co_return s;
}

Task<void> sshWaitEnd(SessionPtr s) {
  while (!s->ended()) co_await s->WaitChange(s->generation());
}

}  // namespace

Task<Result<SessionPtr>> StartSession(std::unique_ptr<net::Conn> conn, SessionConfig config) {
  sshInitLibrary();
  auto home = co_await asio::this_coro::executor;
  auto s = std::make_shared<Session>(home, std::move(conn));
  if (s->raw() == nullptr) {
    s->End(Error::New("ssh: cannot make a session"));
    co_return Fail("ssh: cannot make a session");
  }
  Spawn(home, Session::ReadLoop(s));
  Spawn(home, Session::WriteLoop(s));
  co_return co_await sshStart(std::move(s), std::move(config));
}

Task<Result<std::unique_ptr<net::Conn>>> OpenDirectTcpip(SessionPtr session, std::string host,
                                                         uint16_t port) {
  auto home = session->home();
  co_return co_await RunOn(home, sshOpenOnHome(std::move(session), std::move(host), port));
}

Task<void> WaitSessionEnd(SessionPtr session) {
  auto home = session->home();
  co_await RunOn(home, sshWaitEnd(std::move(session)));
}

Status CloseSession(const SessionPtr& session) {
  asio::dispatch(session->home(), [session] { session->End(ErrNetClosing()); });
  return {};
}

}  // namespace tessik::outbound::sshclient
