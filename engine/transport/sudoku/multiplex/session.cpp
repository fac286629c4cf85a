#include "transport/sudoku/multiplex/session.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "common/buf/io_buffer.h"
#include "common/format.h"
#include "common/net/io.h"
#include "common/net/read_waiter.h"
#include "common/pool/alloc.h"
#include "common/sync/channel.h"
#include "common/sync/mutex.h"
#include "transport/smux/stream_queue.h"

namespace tessik::sudoku::multiplex {

namespace {

using smux::Doorbell;

// The receive side smux keeps per stream (its end-of-stream flag unused: a close here carries
// its cause in closeErr), and what back-pressure and the close cause need besides.
struct StreamState : smux::StreamQueue {
  size_t buffered = 0;            // unread bytes in `received`
  std::optional<Error> closeErr;  // what reads give once `received` is drained
  // The reader took bytes, or the stream closed. Made only while the session's read loop waits
  // for this stream's reader: streams are many, that wait is rare, and a bell holds a queue.
  std::unique_ptr<Doorbell> drained;

  void ringDrained() {
    if (drained) drained->Ring();
  }

  // Marks the stream closed without a frame; wakes the reader and a paused read loop.
  void closeNoSend(std::optional<Error> cause) {
    if (closed) return;
    closed = true;
    if (!closeErr) closeErr = cause ? *cause : ErrEOF();
    readable.Ring();
    ringDrained();
  }
};

void putHeader(uint8_t* out, uint8_t type, uint32_t id, size_t length) {
  out[0] = type;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string_view trimASCII(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

struct Session::Core : std::enable_shared_from_this<Session::Core> {
  std::unique_ptr<net::Conn> conn;
  asio::any_io_executor executor;
  bool server = false;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams;
  uint32_t nextID = 0;
  sync::Channel<Accepted> accepts{kAcceptQueue};
  sync::Mutex writeMu;
  // Set on the session's worker; the adapter asks whether a pooled session is still usable from
  // others, and reads closeErr only once it sees this set.
  std::atomic<bool> closed{false};
  std::optional<Error> closeErr;

  Error endError() const { return closeErr ? *closeErr : ErrClosedPipe(); }

  // Header and payload in one write: the same bytes as two, one record below instead of two.
  Task<Status> sendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
    if (closed) co_return Fail(endError());
    if (payload.size() > kMaxFramePayload)
      co_return Fail(Errorf("mux payload too large: {}", payload.size()));
    pool::ScopedSlice frame(kHeaderSize + payload.size());
    putHeader(frame.data(), type, id, payload.size());
    if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
    auto guard = co_await writeMu.Lock();
    if (!guard) co_return Fail(guard.error());
    if (closed) co_return Fail(endError());
    auto written = co_await conn->Write(frame.Span());
    if (!written) {
      closeWithError(written.error());
      co_return Fail(written.error());
    }
    co_return Status{};
  }

  // A reset with its reason, then a close, both results ignored; written before the next
  // frame is read.
  Task<void> sendReset(uint32_t id, std::string_view reason) {
    if (reason.empty()) reason = "reset";
    (void)co_await sendFrame(
        kFrameReset, id, std::span(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
    (void)co_await sendFrame(kFrameClose, id, {});
  }

  void closeWithError(std::optional<Error> cause) {
    if (closed) return;
    closeErr = cause ? *cause : ErrClosedPipe();
    closed = true;
    auto taken = std::move(streams);
    streams.clear();
    for (auto& [id, stream] : taken) stream->closeNoSend(*closeErr);
    accepts.Close();
    // Streams still waiting to be accepted hold the session: dropped here, closed with it.
    while (accepts.TryReceive()) {
    }
    (void)conn->Close();
  }

  uint32_t nextStreamID() {
    ++nextID;
    if (nextID == 0) nextID = 1;
    return nextID;
  }

  void onOpen(uint32_t id, buf::IOBuffer payload);

  Task<void> readLoop() {
    auto self = shared_from_this();
    uint8_t head[kHeaderSize];
    while (!closed) {
      auto st = co_await net::ReadFull(*conn, head);
      if (!st) {
        closeWithError(st.error());
        break;
      }
      const uint8_t type = head[0];
      const uint32_t id = be32(head + 1);
      const uint32_t length = be32(head + 5);
      if (length > kMaxFramePayload) {
        closeWithError(Errorf("invalid mux frame length: {}", length));
        break;
      }
      auto data = co_await smux::ReadPayload(*conn, length);
      if (!data) {
        closeWithError(data.error());
        break;
      }
      const auto found = streams.find(id);
      switch (type) {
        case kFrameOpen:
          if (!server) {
            co_await sendReset(id, "unexpected open");
          } else if (id == 0) {
            co_await sendReset(id, "invalid stream id");
          } else if (found != streams.end()) {
            co_await sendReset(id, "stream already exists");
          } else {
            onOpen(id, std::move(*data));
          }
          break;
        case kFrameData:
          if (found != streams.end() && length > 0 && !found->second->closed) {
            auto stream = found->second;
            stream->buffered += length;
            stream->received.push_back(std::move(*data));
            stream->readable.Ring();
            // No window on the wire: a stream that is not read holds the session instead.
            if (!closed && !stream->closed && stream->buffered >= kStreamBufferLimit) {
              stream->drained = std::make_unique<Doorbell>();
              while (!closed && !stream->closed && stream->buffered >= kStreamBufferLimit)
                co_await stream->drained->Wait();
              stream->drained.reset();
            }
          }
          break;
        case kFrameClose:
          if (found != streams.end()) {
            auto stream = found->second;
            streams.erase(found);
            stream->closeNoSend(std::nullopt);
          }
          break;
        case kFrameReset:
          if (found != streams.end()) {
            auto stream = found->second;
            streams.erase(found);
            const std::string text(data->Bytes().begin(), data->Bytes().end());
            const std::string_view reason = trimASCII(text);
            stream->closeNoSend(Error::New(reason.empty() ? "reset" : std::string(reason)));
          }
          break;
        default:
          closeWithError(Errorf("unknown mux frame type: {}", type));
          break;
      }
    }
  }
};

namespace {

// Until the stream has data or is closed; holds the state, so that a wait outliving the stream
// ends soundly.
Task<Status> waitReadable(std::shared_ptr<StreamState> state) {
  while (state->received.empty() && !state->closed) co_await state->readable.Wait();
  co_return Status{};
}

// A read waiter as well: a copy from an idle stream then waits on the stream's own data signal
// with no chunk of its own, and idle streams are many.
class Stream final : public net::Conn, public net::WriteCloser, public net::StreamReadWaiter {
 public:
  Stream(std::shared_ptr<Session::Core> session, std::shared_ptr<StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~Stream() override { (void)Close(); }

  bool InitializeReadWaiter(const net::ReadWaitOptions& options) override {
    readOptions_ = options;
    return false;
  }

  std::optional<net::Awaitable<Status>> WaitIdle() override {
    if (!state_->received.empty() || state_->closed) return std::nullopt;
    return waitReadable(state_);
  }

  net::Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override {
    for (;;) {
      if (!state_->received.empty()) co_return takeChunk();
      if (state_->closed) co_return Fail(state_->closeErr ? *state_->closeErr : ErrClosedPipe());
      co_await state_->readable.Wait();
    }
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (out.empty()) co_return size_t{0};
    for (;;) {
      if (!state_->received.empty()) {
        const size_t n = state_->Take(out);
        state_->buffered -= n;
        state_->ringDrained();
        co_return n;
      }
      if (state_->closed) co_return Fail(state_->closeErr ? *state_->closeErr : ErrClosedPipe());
      co_await state_->readable.Wait();
    }
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) co_return size_t{0};
    if (session_->closed) co_return Fail(session_->endError());
    if (state_->closed) co_return Fail(state_->closeErr ? *state_->closeErr : ErrClosedPipe());
    size_t sent = 0;
    while (sent < bytes.size()) {
      const size_t piece = std::min(bytes.size() - sent, kMaxDataFrame);
      auto st = co_await session_->sendFrame(kFrameData, state_->id, bytes.subspan(sent, piece));
      if (!st) co_return Fail(st.error());
      sent += piece;
    }
    co_return sent;
  }

  // No half-close in this protocol: closing the writing side closes the stream.
  Status CloseWrite() override { return Close(); }

  Status Close() override {
    if (state_->closed) return {};
    state_->closed = true;
    if (!state_->closeErr) state_->closeErr = ErrClosedPipe();
    state_->Drop();
    state_->buffered = 0;
    state_->readable.Ring();
    state_->ringDrained();
    if (session_->closed) return {};
    if (auto it = session_->streams.find(state_->id);
        it != session_->streams.end() && it->second == state_)
      session_->streams.erase(it);
    auto fin = [session = session_, id = state_->id]() -> Task<void> {
      (void)co_await session->sendFrame(kFrameClose, id, {});
    };
    Spawn(session_->executor, std::move(fin));
    return {};
  }

  // The session connection's addresses, so that a server knows where a stream came from.
  net::Addr LocalAddr() const override { return session_->conn->LocalAddr(); }
  net::Addr RemoteAddr() const override { return session_->conn->RemoteAddr(); }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  // The next queued bytes as a chunk: a frame's own buffer when the consumer needs no room
  // around the data and no smaller frames queued behind it would go out one write each, else
  // what is queued gathered into a fresh chunk with the room asked for.
  Result<buf::IOBuffer> takeChunk() {
    auto& received = state_->received;
    buf::IOBuffer chunk;
    const size_t frontLen = received.front().Len();
    if (!readOptions_.NeedHeadroom() && (readOptions_.mtu == 0 || frontLen <= readOptions_.mtu) &&
        (received.size() == 1 || frontLen >= kMaxDataFrame / 2)) {
      chunk = std::move(received.front());
      received.pop_front();
    } else {
      const size_t room = readOptions_.front_headroom + readOptions_.rear_headroom;
      chunk = readOptions_.NewBuffer(std::min(state_->buffered + room, net::kStreamChunkSize));
      if (chunk.FreeLen() == 0) return Fail(ErrShortBuffer());
      chunk.Extend(state_->Take(chunk.FreeBytes()));
      readOptions_.PostReturn(chunk);
    }
    state_->buffered -= chunk.Len();
    state_->ringDrained();
    return chunk;
  }

  std::shared_ptr<Session::Core> session_;
  std::shared_ptr<StreamState> state_;
  net::ReadWaitOptions readOptions_;
};

Task<Result<std::shared_ptr<Session::Core>>> start(std::unique_ptr<net::Conn> conn, bool server) {
  if (!conn) co_return Fail(Error::New("nil conn"));
  auto core = std::make_shared<Session::Core>();
  core->conn = std::move(conn);
  core->server = server;
  core->executor = co_await asio::this_coro::executor;
  Spawn(core->executor, [core]() -> Task<void> { co_await core->readLoop(); });
  co_return core;
}

}  // namespace

void Session::Core::onOpen(uint32_t id, buf::IOBuffer payload) {
  auto state = std::make_shared<StreamState>();
  state->id = id;
  streams.emplace(id, state);
  std::vector<uint8_t> bytes(payload.Bytes().begin(), payload.Bytes().end());
  // Delivered by a task of its own, so that data after the open is queued while the acceptor
  // is busy; a session closed first closes the stream.
  auto deliver = [self = shared_from_this(), state,
                  bytes = std::move(bytes)]() mutable -> Task<void> {
    // A named event: a braced temporary inside the awaited call is not moved soundly by this
    // compiler's coroutines.
    Accepted event;
    event.stream = std::make_unique<Stream>(self, state);
    event.payload = std::move(bytes);
    auto sent = co_await self->accepts.Send(std::move(event));
    (void)sent;  // on failure the event (and with it the stream) is destroyed: closed.
  };
  Spawn(executor, std::move(deliver));
}

Task<Result<std::shared_ptr<Session>>> Session::NewClientSession(std::unique_ptr<net::Conn> conn) {
  auto core = co_await start(std::move(conn), false);
  if (!core) co_return Fail(core.error());
  co_return std::shared_ptr<Session>(new Session(std::move(*core)));
}

Task<Result<std::shared_ptr<Session>>> Session::NewServerSession(std::unique_ptr<net::Conn> conn) {
  auto core = co_await start(std::move(conn), true);
  if (!core) co_return Fail(core.error());
  co_return std::shared_ptr<Session>(new Session(std::move(*core)));
}

Session::~Session() {
  (void)Close();
}

bool Session::IsClosed() const {
  return core_->closed;
}

std::optional<Error> Session::CloseError() const {
  if (!core_->closed) return std::nullopt;
  return core_->endError();
}

Status Session::Close() {
  core_->closeWithError(std::nullopt);
  return {};
}

Task<Result<std::unique_ptr<net::Conn>>> Session::OpenStream(std::span<const uint8_t> payload) {
  if (core_->closed) co_return Fail(core_->endError());
  auto state = std::make_shared<StreamState>();
  state->id = core_->nextStreamID();
  core_->streams[state->id] = state;
  auto stream = std::make_unique<Stream>(core_, state);
  if (auto st = co_await core_->sendFrame(kFrameOpen, state->id, payload); !st) {
    state->closeNoSend(st.error());
    if (auto it = core_->streams.find(state->id); it != core_->streams.end() && it->second == state)
      core_->streams.erase(it);
    co_return Fail(Error::WithCause("mux open failed: " + st.error().Text(), st.error()));
  }
  co_return std::unique_ptr<net::Conn>(std::move(stream));
}

Task<Result<Session::Accepted>> Session::AcceptStream() {
  if (!core_->server) co_return Fail(Error::New("accept is not supported on client sessions"));
  auto event = co_await core_->accepts.Receive();
  if (!event) co_return Fail(core_->endError());
  co_return std::move(*event);
}

}  // namespace tessik::sudoku::multiplex
