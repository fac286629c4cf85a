#include "transport/mux/yamux.h"

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>

#include "common/buf/io_buffer.h"
#include "common/net/io.h"
#include "common/sync/channel.h"
#include "common/sync/mutex.h"
#include "transport/smux/stream_queue.h"

namespace tessik::mux::yamux {

namespace {

constexpr uint8_t kTypeData = 0;
constexpr uint8_t kTypeWindowUpdate = 1;
constexpr uint8_t kTypePing = 2;
constexpr uint8_t kTypeGoAway = 3;
constexpr uint16_t kFlagSyn = 1;
constexpr uint16_t kFlagAck = 2;
constexpr uint16_t kFlagFin = 4;
constexpr uint16_t kFlagRst = 8;
constexpr size_t kHeaderSize = 12;
// Data frames are cut to this size so one stream cannot hold the connection for long.
constexpr size_t kMaxDataFrame = 16 * 1024;
constexpr size_t kAcceptBacklog = 256;
// Ping answers written beside the receive task at most.
constexpr size_t kMaxPendingPongs = 8;

const Error& ErrStreamReset() {
  static const Error& e = *new Error(Error::Sentinel("yamux: stream reset"));
  return e;
}

struct StreamState : smux::StreamQueue {
  uint32_t receiveWindow = InitialWindow;  // what the peer may still send
  uint32_t consumed = 0;                   // read since the last window update
  uint32_t sendWindow = InitialWindow;
  bool reset = false;
  smux::Doorbell writable;
};

struct Core : std::enable_shared_from_this<Core> {
  std::unique_ptr<net::Conn> conn;
  asio::any_io_executor executor;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams;
  uint32_t nextId = 0;
  size_t pongsPending = 0;  // ping answers not yet written
  // Streams the peer opened, waiting for AcceptStream; beyond this backlog they are refused.
  sync::Channel<std::shared_ptr<StreamState>> accepts{kAcceptBacklog};
  sync::Mutex writeMu;
  bool dying = false;
  bool connClosing = false;
  std::optional<Error> err;

  Error EndError() const { return err ? *err : Error(ErrClosedPipe()); }

  Task<Status> WriteFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                          std::span<const uint8_t> data = {}, bool queued = false) {
    if (dying && !queued) co_return Fail(EndError());
    std::vector<uint8_t> frame(kHeaderSize + data.size());
    frame[0] = 0;
    frame[1] = type;
    frame[2] = static_cast<uint8_t>(flags >> 8);
    frame[3] = static_cast<uint8_t>(flags);
    for (int i = 0; i < 4; ++i) {
      frame[4 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
      frame[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }
    std::copy(data.begin(), data.end(), frame.begin() + kHeaderSize);
    auto guard = co_await writeMu.Lock();
    if (!guard) co_return Fail(guard.error());
    auto written = co_await conn->Write(frame);
    if (!written) {
      End(written.error());
      co_return Fail(written.error());
    }
    co_return Status{};
  }

  void End(std::optional<Error> cause) {
    if (dying) return;
    dying = true;
    err = std::move(cause);
    for (auto& [id, s] : streams) {
      s->readable.Ring();
      s->writable.Ring();
    }
    accepts.Close();
  }

  // Ends the session and closes the connection after the frames already queued; a session
  // closed here says goodbye first, one that broke does not.
  void Shutdown(std::optional<Error> cause) {
    End(std::move(cause));
    if (connClosing) return;
    connClosing = true;
    (void)conn->SetWriteDeadline(net::DeadlineAfter(std::chrono::seconds(5)));
    auto close = [self = shared_from_this()]() -> Task<void> {
      if (!self->err) (void)co_await self->WriteFrame(kTypeGoAway, 0, 0, 0, {}, true);
      auto guard = co_await self->writeMu.Lock();
      (void)self->conn->Close();
    };
    Spawn(executor, std::move(close));
  }

  void Update(uint32_t id, uint16_t flags, uint32_t delta) {
    auto found = streams.find(id);
    if (found == streams.end()) return;
    auto& s = *found->second;
    s.sendWindow += delta;
    if ((flags & kFlagFin) != 0) s.finReceived = true;
    if ((flags & kFlagRst) != 0) s.reset = true;
    s.writable.Ring();
    s.readable.Ring();
  }

  Task<void> ReceiveLoop() {
    auto self = shared_from_this();
    uint8_t head[kHeaderSize];
    while (!dying) {
      auto st = co_await net::ReadFull(*conn, head);
      if (!st) {
        End(st.error());
        break;
      }
      const uint8_t type = head[1];
      const uint16_t flags = static_cast<uint16_t>(head[2] << 8 | head[3]);
      uint32_t id = 0;
      uint32_t length = 0;
      for (int i = 0; i < 4; ++i) {
        id = id << 8 | head[4 + i];
        length = length << 8 | head[8 + i];
      }
      if (head[0] != 0 || type > kTypeGoAway) {
        Shutdown(ErrProtocol());
        break;
      }
      if (type == kTypePing) {
        // An answer is written beside the reading, so that a ping never holds up the frames
        // behind it; but only a few at a time. Past them the answer is written before the
        // next frame is read, so a peer that pings and reads nothing holds up its own session
        // instead of piling up answers here.
        if ((flags & kFlagSyn) == 0) continue;
        if (pongsPending < kMaxPendingPongs) {
          ++pongsPending;
          auto pong = [self, length]() -> Task<void> {
            (void)co_await self->WriteFrame(kTypePing, kFlagAck, 0, length);
            --self->pongsPending;
          };
          Spawn(executor, std::move(pong));
        } else if (auto st = co_await WriteFrame(kTypePing, kFlagAck, 0, length); !st) {
          break;
        }
        continue;
      }
      if (type == kTypeGoAway) {
        End(std::nullopt);
        break;
      }
      if ((flags & kFlagSyn) != 0 && !streams.contains(id)) {
        auto s = std::make_shared<StreamState>();
        s->id = id;
        if (accepts.TrySend(s)) {
          streams.emplace(id, std::move(s));
          auto ack = [self, id]() -> Task<void> {
            (void)co_await self->WriteFrame(kTypeWindowUpdate, kFlagAck, id, 0);
          };
          Spawn(executor, std::move(ack));
        } else {
          // The backlog is full: the stream is reset and kept nowhere, so what it carries is
          // read and dropped. The reset is written before the next frame is read, so a peer
          // that opens streams and reads nothing stops itself instead of piling up resets.
          if (auto st = co_await WriteFrame(kTypeWindowUpdate, kFlagRst, id, 0); !st) break;
        }
      }
      if (type == kTypeWindowUpdate) {
        Update(id, flags, length);
        continue;
      }
      // Data. A stream closed here may still get what the peer had in flight, never more
      // than a window; the payload is read whole before it is dropped.
      const auto known = streams.find(id);
      if (length > (known != streams.end() ? known->second->receiveWindow : InitialWindow)) {
        Shutdown(ErrProtocol());
        break;
      }
      auto data = co_await smux::ReadPayload(*conn, length);
      if (!data) {
        End(data.error());
        break;
      }
      auto found = streams.find(id);
      if (found == streams.end()) continue;  // a stream closed or refused here: dropped
      auto& s = *found->second;
      if (length > 0) {
        s.receiveWindow -= length;
        s.received.push_back(std::move(*data));
      }
      Update(id, flags, 0);
    }
  }
};

class Stream final : public net::Conn {
 public:
  Stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  ~Stream() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (out.empty()) co_return size_t{0};
    for (;;) {
      if (state_->closed) co_return Fail(ErrClosedPipe());
      if (!state_->received.empty()) {
        size_t n = state_->Take(out);
        state_->consumed += static_cast<uint32_t>(n);
        if (state_->consumed >= InitialWindow / 2 && !core_->dying) {
          const uint32_t delta = std::exchange(state_->consumed, 0);
          state_->receiveWindow += delta;
          auto update = [core = core_, id = state_->id, delta]() -> Task<void> {
            (void)co_await core->WriteFrame(kTypeWindowUpdate, 0, id, delta);
          };
          Spawn(core_->executor, std::move(update));
        }
        co_return n;
      }
      if (state_->reset) co_return Fail(ErrStreamReset());
      if (state_->finReceived) co_return Fail(ErrEOF());
      if (core_->dying) co_return Fail(core_->EndError());
      co_await state_->readable.Wait();
    }
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    const size_t total = bytes.size();
    while (!bytes.empty()) {
      if (state_->closed) co_return Fail(ErrClosedPipe());
      if (state_->reset) co_return Fail(ErrStreamReset());
      if (core_->dying) co_return Fail(core_->EndError());
      if (state_->sendWindow == 0) {
        co_await state_->writable.Wait();
        continue;
      }
      size_t piece = std::min({bytes.size(), size_t{state_->sendWindow}, kMaxDataFrame});
      state_->sendWindow -= static_cast<uint32_t>(piece);
      if (auto st = co_await core_->WriteFrame(kTypeData, 0, state_->id,
                                               static_cast<uint32_t>(piece), bytes.first(piece));
          !st) {
        co_return Fail(st.error());
      }
      bytes = bytes.subspan(piece);
    }
    co_return total;
  }

  Status Close() override {
    if (state_->closed) return {};
    state_->closed = true;
    state_->readable.Ring();
    state_->writable.Ring();
    (void)state_->Drop();
    core_->streams.erase(state_->id);
    if (core_->dying) return {};
    auto fin = [core = core_, id = state_->id]() -> Task<void> {
      (void)co_await core->WriteFrame(kTypeWindowUpdate, kFlagFin, id, 0, {}, true);
    };
    Spawn(core_->executor, std::move(fin));
    return {};
  }

  net::Addr LocalAddr() const override { return core_->conn->LocalAddr(); }
  net::Addr RemoteAddr() const override { return core_->conn->RemoteAddr(); }
  // Deadlines of a stream are kept by the read-deadline wrapper put around it.
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamState> state_;
};

class YamuxSession final : public Session {
 public:
  explicit YamuxSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~YamuxSession() override { (void)Close(); }

  Task<Result<std::unique_ptr<net::Conn>>> OpenStream() override {
    if (core_->dying) co_return Fail(core_->EndError());
    // The peer may have opened a stream under an id of this side's kind; a stream that shared
    // its id would be left out of the session, never to hear of data or the session's end.
    while (core_->streams.contains(core_->nextId)) core_->nextId += 2;
    auto state = std::make_shared<StreamState>();
    state->id = core_->nextId;
    core_->nextId += 2;
    core_->streams.emplace(state->id, state);
    auto stream = std::make_unique<Stream>(core_, state);
    if (auto st = co_await core_->WriteFrame(kTypeWindowUpdate, kFlagSyn, state->id, 0); !st) {
      co_return Fail(st.error());
    }
    co_return std::unique_ptr<net::Conn>(std::move(stream));
  }

  Task<Result<std::unique_ptr<net::Conn>>> AcceptStream() override {
    auto state = co_await core_->accepts.Receive();
    if (!state) co_return Fail(core_->EndError());
    co_return std::unique_ptr<net::Conn>(std::make_unique<Stream>(core_, std::move(*state)));
  }

  size_t NumStreams() const override { return core_->streams.size(); }
  bool IsClosed() const override { return core_->dying; }

  Status Close() override {
    core_->Shutdown(std::nullopt);
    return {};
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

const Error& ErrProtocol() {
  static const Error& e = *new Error(Error::Sentinel("yamux: protocol error"));
  return e;
}

Task<Result<std::shared_ptr<Session>>> NewSession(std::unique_ptr<net::Conn> conn, bool client) {
  auto core = std::make_shared<Core>();
  core->conn = std::move(conn);
  core->executor = co_await asio::this_coro::executor;
  core->nextId = client ? 1 : 2;
  Spawn(core->executor, [core]() -> Task<void> { co_await core->ReceiveLoop(); });
  co_return std::shared_ptr<Session>(std::make_shared<YamuxSession>(std::move(core)));
}

}  // namespace tessik::mux::yamux
