#include "transport/smux/smux.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>

#include "common/buf/io_buffer.h"
#include "common/buf/little_endian.h"
#include "common/net/io.h"
#include "common/pool/alloc.h"
#include "common/sync/channel.h"
#include "common/sync/mutex.h"
#include "transport/smux/stream_queue.h"

namespace tessik::smux {

namespace {

constexpr uint8_t kCmdSyn = 0;
constexpr uint8_t kCmdFin = 1;
constexpr uint8_t kCmdPsh = 2;
constexpr uint8_t kCmdNop = 3;
constexpr uint8_t kCmdUpd = 4;  // version 2: bytes consumed (4) and window (4), little-endian
constexpr size_t kUpdSize = 8;
// What a version 2 writer may send before the peer's first window update.
constexpr uint32_t kInitialPeerWindow = 262144;
constexpr size_t kHeaderSize = 8;
constexpr size_t kAcceptBacklog = 1024;

void PutHeader(uint8_t* out, uint8_t version, uint8_t cmd, size_t length, uint32_t sid) {
  out[0] = version;
  out[1] = cmd;
  out[2] = static_cast<uint8_t>(length);
  out[3] = static_cast<uint8_t>(length >> 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(sid >> (8 * i));
}

}  // namespace

const Error& ErrInvalidProtocol() {
  static const Error& e = *new Error(Error::Sentinel("smux: invalid protocol"));
  return e;
}

const Error& ErrGoAway() {
  static const Error& e = *new Error(Error::Sentinel("smux: broken pipe"));
  return e;
}

const Error& ErrKeepAliveTimeout() {
  static const Error& e = *new Error(Error::Sentinel("smux: keepalive timeout"));
  return e;
}

Status VerifyConfig(const Config& config) {
  if (config.Version != 1 && config.Version != 2)
    return Fail(Error::New("unsupported protocol version"));
  if (!config.KeepAliveDisabled) {
    if (config.KeepAliveInterval.count() <= 0) {
      return Fail(Error::New("keep-alive interval must be positive"));
    }
    if (config.KeepAliveTimeout < config.KeepAliveInterval) {
      return Fail(Error::New("keep-alive timeout must be larger than keep-alive interval"));
    }
  }
  if (config.MaxFrameSize == 0) return Fail(Error::New("max frame size must be positive"));
  if (config.MaxFrameSize > 65535)
    return Fail(Error::New("max frame size must not be larger than 65535"));
  if (config.MaxReceiveBuffer == 0) return Fail(Error::New("max receive buffer must be positive"));
  if (config.MaxStreamBuffer == 0) return Fail(Error::New("max stream buffer must be positive"));
  // A version 2 window travels in 32 bits and is compared as a signed count.
  if (config.MaxStreamBuffer > 0x7fffffff) {
    return Fail(Error::New("max stream buffer must not be larger than 2147483647"));
  }
  return {};
}

// A stream's receive queue and, in version 2, both ends' flow-control counters. The counters
// are byte counts modulo 2^32, as they travel.
struct StreamState : StreamQueue {
  uint32_t numRead = 0;      // bytes the reader here has taken
  uint32_t unannounced = 0;  // of them, not yet told to the peer
  uint32_t numWritten = 0;   // bytes sent to the peer
  uint32_t peerConsumed = 0;
  uint32_t peerWindow = kInitialPeerWindow;
  Doorbell writable;  // the peer's window opened, or the stream or session ended

  // What the peer takes now: its window less what is on the way.
  int64_t SendWindow() const {
    return static_cast<int64_t>(peerWindow) - static_cast<int32_t>(numWritten - peerConsumed);
  }
};

struct Session::Core : std::enable_shared_from_this<Session::Core> {
  std::unique_ptr<net::Conn> conn;
  Config config;
  asio::any_io_executor executor;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams;
  uint32_t nextStreamId = 0;
  int64_t bucket = 0;  // receive buffer left; the receive task waits while it is used up
  Doorbell bucketRefilled;
  // Streams the peer opened, waiting for AcceptStream; beyond this backlog they are refused.
  sync::Channel<std::shared_ptr<StreamState>> accepts{kAcceptBacklog};
  sync::Mutex writeMu;  // one frame at a time on the connection
  bool dying = false;
  std::optional<Error> err;  // why the session ended, when it was not closed here
  net::Clock::time_point lastReceived = net::Clock::now();
  std::unique_ptr<asio::steady_timer> keepAliveTimer;

  // `queued`: a frame decided before the session ended (a stream's close), which still goes
  // out ahead of the connection's close.
  Task<Status> WriteFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data,
                          bool queued = false) {
    if (dying && !queued) co_return Fail(ErrGoAway());
    pool::ScopedSlice frame(kHeaderSize + data.size());
    PutHeader(frame.data(), static_cast<uint8_t>(config.Version), cmd, data.size(), sid);
    if (!data.empty()) std::memcpy(frame.data() + kHeaderSize, data.data(), data.size());
    auto guard = co_await writeMu.Lock();
    if (!guard) co_return Fail(guard.error());
    auto written = co_await conn->Write(frame.Span());
    if (!written) {
      End(written.error());
      co_return Fail(written.error());
    }
    co_return Status{};
  }

  void ReturnTokens(size_t n) {
    bool wasEmpty = bucket <= 0;
    bucket += static_cast<int64_t>(n);
    if (wasEmpty && bucket > 0) bucketRefilled.Ring();
  }

  // Ends the session with `cause` (none: closed here): wakes every waiter.
  void End(std::optional<Error> cause) {
    if (dying) return;
    dying = true;
    err = std::move(cause);
    for (auto& [id, stream] : streams) {
      stream->readable.Ring();
      stream->writable.Ring();
    }
    accepts.Close();
    bucketRefilled.Ring();
    if (keepAliveTimer) keepAliveTimer->cancel();
  }

  // With keep-alive on: a no-op frame every interval, and the session ends when nothing at all
  // arrived within the time-out, so that a peer that forgot the session is noticed.
  Task<void> KeepAliveLoop() {
    auto self = shared_from_this();
    while (!dying) {
      keepAliveTimer->expires_after(config.KeepAliveInterval);
      (void)co_await keepAliveTimer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (dying) break;
      if (net::Clock::now() - lastReceived > config.KeepAliveTimeout) {
        End(ErrKeepAliveTimeout());
        break;
      }
      (void)co_await WriteFrame(kCmdNop, 0, {});
    }
  }

  Error EndError() const { return err ? *err : ErrGoAway(); }

  Task<void> ReceiveLoop() {
    auto self = shared_from_this();
    uint8_t head[kHeaderSize];
    while (!dying) {
      while (bucket <= 0 && !dying) co_await bucketRefilled.Wait();
      if (dying) break;
      auto st = co_await net::ReadFull(*conn, head);
      if (!st) {
        End(st.error());
        break;
      }
      uint8_t cmd = head[1];
      size_t length = static_cast<size_t>(head[2] | head[3] << 8);
      uint32_t sid = static_cast<uint32_t>(head[4]) | static_cast<uint32_t>(head[5]) << 8 |
                     static_cast<uint32_t>(head[6]) << 16 | static_cast<uint32_t>(head[7]) << 24;
      const uint8_t lastCmd = config.Version == 2 ? kCmdUpd : kCmdNop;
      if (head[0] != config.Version || cmd > lastCmd) {
        End(ErrInvalidProtocol());
        break;
      }
      auto data = co_await ReadPayload(*conn, length);
      if (!data) {
        End(data.error());
        break;
      }
      lastReceived = net::Clock::now();
      auto found = streams.find(sid);
      switch (cmd) {
        case kCmdSyn:
          if (found == streams.end()) {
            auto stream = std::make_shared<StreamState>();
            stream->id = sid;
            if (accepts.TrySend(stream)) {
              streams.emplace(sid, std::move(stream));
              break;
            }
            // The backlog is full: the stream is closed at once and kept nowhere, so its
            // data is dropped unread. The close is written before the next frame is read,
            // so a peer that opens streams and reads nothing stops itself instead of
            // piling up closes here. A failed write has ended the session already.
            (void)co_await WriteFrame(kCmdFin, sid, {});
          }
          break;
        case kCmdFin:
          if (found != streams.end()) {
            found->second->finReceived = true;
            found->second->readable.Ring();
            found->second->writable.Ring();
          }
          break;
        case kCmdUpd:
          if (length != kUpdSize) {
            End(ErrInvalidProtocol());
            co_return;
          }
          if (found != streams.end()) {
            found->second->peerConsumed = buf::Le32(data->Bytes().data());
            found->second->peerWindow = buf::Le32(data->Bytes().data() + 4);
            found->second->writable.Ring();
          }
          break;
        case kCmdPsh:
          if (found != streams.end() && length > 0) {
            bucket -= static_cast<int64_t>(length);
            found->second->received.push_back(std::move(*data));
            found->second->readable.Ring();
          }
          break;
        default:  // no-op
          break;
      }
    }
  }

  void Forget(uint32_t sid) { streams.erase(sid); }
};

namespace {

class Stream final : public net::Conn {
 public:
  Stream(std::shared_ptr<Session::Core> session, std::shared_ptr<StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~Stream() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (out.empty()) co_return size_t{0};
    for (;;) {
      if (state_->closed) co_return Fail(ErrClosedPipe());
      if (!state_->received.empty()) {
        size_t n = state_->Take(out);
        session_->ReturnTokens(n);
        if (session_->config.Version == 2) AnnounceRead(n);
        co_return n;
      }
      if (state_->finReceived) co_return Fail(ErrEOF());
      if (session_->dying) co_return Fail(session_->EndError());
      co_await state_->readable.Wait();
    }
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    size_t total = bytes.size();
    while (!bytes.empty()) {
      if (state_->closed) co_return Fail(ErrClosedPipe());
      size_t piece = std::min(bytes.size(), session_->config.MaxFrameSize);
      if (session_->config.Version == 2) {
        const int64_t window = state_->SendWindow();
        if (window <= 0) {
          // Nothing more until the peer's reader makes room; a peer that closed its side
          // will not.
          if (state_->finReceived) co_return Fail(ErrClosedPipe());
          if (session_->dying) co_return Fail(session_->EndError());
          co_await state_->writable.Wait();
          continue;
        }
        piece = std::min(piece, static_cast<size_t>(window));
      }
      if (auto st = co_await session_->WriteFrame(kCmdPsh, state_->id, bytes.first(piece)); !st) {
        co_return Fail(st.error());
      }
      state_->numWritten += static_cast<uint32_t>(piece);
      bytes = bytes.subspan(piece);
    }
    co_return total;
  }

  Status Close() override {
    if (state_->closed) return {};
    state_->closed = true;
    state_->readable.Ring();
    state_->writable.Ring();
    // Data not read yet goes back to the session's receive buffer.
    session_->ReturnTokens(state_->Drop());
    session_->Forget(state_->id);
    if (session_->dying) return {};
    auto fin = [session = session_, id = state_->id]() -> Task<void> {
      (void)co_await session->WriteFrame(kCmdFin, id, {}, true);
    };
    Spawn(session_->executor, std::move(fin));
    return {};
  }

  net::Addr LocalAddr() const override { return session_->conn->LocalAddr(); }
  net::Addr RemoteAddr() const override { return session_->conn->RemoteAddr(); }
  // Deadlines of a stream are kept by the read-deadline wrapper put around it.
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  // Version 2: the peer learns what was read after the first read (which also gives it this
  // side's window) and then after every half window, so that it never waits on a reader here
  // that has room.
  void AnnounceRead(size_t n) {
    const bool first = state_->numRead == 0;
    state_->numRead += static_cast<uint32_t>(n);
    state_->unannounced += static_cast<uint32_t>(n);
    const size_t window = session_->config.MaxStreamBuffer;
    if (!first && state_->unannounced < window / 2) return;
    state_->unannounced = 0;
    std::array<uint8_t, kUpdSize> upd;
    buf::PutLe32(upd.data(), state_->numRead);
    buf::PutLe32(upd.data() + 4, static_cast<uint32_t>(window));
    auto send = [session = session_, id = state_->id, upd]() -> Task<void> {
      (void)co_await session->WriteFrame(kCmdUpd, id, upd);
    };
    Spawn(session_->executor, std::move(send));
  }

  std::shared_ptr<Session::Core> session_;
  std::shared_ptr<StreamState> state_;
};

Task<Result<std::shared_ptr<Session::Core>>> Start(std::unique_ptr<net::Conn> conn, Config config,
                                                   uint32_t firstId) {
  if (auto st = VerifyConfig(config); !st) co_return Fail(st.error());
  auto core = std::make_shared<Session::Core>();
  core->conn = std::move(conn);
  core->config = config;
  core->executor = co_await asio::this_coro::executor;
  core->nextStreamId = firstId;
  core->bucket = static_cast<int64_t>(config.MaxReceiveBuffer);
  Spawn(core->executor, [core]() -> Task<void> { co_await core->ReceiveLoop(); });
  if (!config.KeepAliveDisabled) {
    core->keepAliveTimer = std::make_unique<asio::steady_timer>(core->executor);
    Spawn(core->executor, [core]() -> Task<void> { co_await core->KeepAliveLoop(); });
  }
  co_return core;
}

}  // namespace

Task<Result<std::shared_ptr<Session>>> Session::Client(std::unique_ptr<net::Conn> conn,
                                                       Config config) {
  auto core = co_await Start(std::move(conn), config, 1);
  if (!core) co_return Fail(core.error());
  co_return std::shared_ptr<Session>(new Session(std::move(*core)));
}

Task<Result<std::shared_ptr<Session>>> Session::Server(std::unique_ptr<net::Conn> conn,
                                                       Config config) {
  auto core = co_await Start(std::move(conn), config, 0);
  if (!core) co_return Fail(core.error());
  co_return std::shared_ptr<Session>(new Session(std::move(*core)));
}

Session::~Session() {
  (void)Close();
}

Task<Result<std::unique_ptr<net::Conn>>> Session::OpenStream() {
  if (core_->dying) co_return Fail(core_->EndError());
  // The peer may have opened a stream under an id of this side's kind; a stream that shared
  // its id would be left out of the session, never to hear of data or the session's end.
  do {
    core_->nextStreamId += 2;
  } while (core_->streams.contains(core_->nextStreamId));
  auto state = std::make_shared<StreamState>();
  state->id = core_->nextStreamId;
  core_->streams.emplace(state->id, state);
  auto stream = std::make_unique<Stream>(core_, state);
  if (auto st = co_await core_->WriteFrame(kCmdSyn, state->id, {}); !st) co_return Fail(st.error());
  co_return std::unique_ptr<net::Conn>(std::move(stream));
}

Task<Result<std::unique_ptr<net::Conn>>> Session::AcceptStream() {
  auto state = co_await core_->accepts.Receive();
  if (!state) co_return Fail(core_->EndError());
  co_return std::unique_ptr<net::Conn>(std::make_unique<Stream>(core_, std::move(*state)));
}

Status Session::Close() {
  if (core_->dying) return {};
  core_->End(std::nullopt);
  (void)core_->conn->SetWriteDeadline(net::DeadlineAfter(std::chrono::seconds(5)));
  // Queued frames (a stream's close) take the write lock first; the connection closes after.
  auto close = [core = core_]() -> Task<void> {
    auto guard = co_await core->writeMu.Lock();
    (void)core->conn->Close();
  };
  Spawn(core_->executor, std::move(close));
  return {};
}

bool Session::IsClosed() const {
  return core_->dying;
}

size_t Session::NumStreams() const {
  return core_->streams.size();
}

}  // namespace tessik::smux
