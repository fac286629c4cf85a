#include "transport/anytls/session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstring>

#include "common/httpclient/run_on.h"
#include "common/net/io.h"
#include "log/log.h"
#include "transport/anytls/handoff.h"

namespace tessik::anytls {

using httpclient::detail::RunOn;

namespace {

constexpr auto kControlWriteTimeout = std::chrono::seconds(5);

std::optional<int64_t> ParseVersion(std::string_view text) {
  int64_t value = 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The payload is copied in once; sizing the frame first would zero it before the copy.
std::vector<uint8_t> BuildFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload) {
  uint8_t header[kHeaderSize];
  RawHeader{cmd, sid, static_cast<uint16_t>(payload.size())}.Put(header);
  std::vector<uint8_t> frame;
  frame.reserve(kHeaderSize + payload.size());
  frame.insert(frame.end(), header, header + kHeaderSize);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

RawHeader RawHeader::Parse(std::span<const uint8_t, kHeaderSize> b) {
  return RawHeader{b[0],
                   static_cast<uint32_t>(b[1]) << 24 | static_cast<uint32_t>(b[2]) << 16 |
                       static_cast<uint32_t>(b[3]) << 8 | b[4],
                   static_cast<uint16_t>(b[5] << 8 | b[6])};
}

void RawHeader::Put(uint8_t* out) const {
  out[0] = cmd;
  out[1] = static_cast<uint8_t>(streamId >> 24);
  out[2] = static_cast<uint8_t>(streamId >> 16);
  out[3] = static_cast<uint8_t>(streamId >> 8);
  out[4] = static_cast<uint8_t>(streamId);
  out[5] = static_cast<uint8_t>(length >> 8);
  out[6] = static_cast<uint8_t>(length);
}

// --- streams ---

struct StreamCore {
  uint32_t id = 0;
  std::shared_ptr<Session> sess;
  Handoff received;  // from the session's receive loop to the stream's reader
  std::atomic<net::Deadline> writeDeadline{net::kNoDeadline};
  std::atomic<bool> dead{false};
  std::atomic<bool> reported{false};
  std::mutex mu;  // dieErr, dieHook
  std::optional<Error> dieErr;
  DieHook dieHook;

  StreamCore(uint32_t sid, std::shared_ptr<Session> session) : id(sid), sess(std::move(session)) {}

  Error DieErr() {
    std::lock_guard lock(mu);
    return dieErr ? *dieErr : ErrClosedPipe();
  }

  // Marks the stream closed with `err` once; true for the call that did.
  bool Die(const Error& err) {
    DieHook hook;
    {
      std::lock_guard lock(mu);
      if (dead.exchange(true)) return false;
      dieErr = err;
      hook = std::move(dieHook);
      dieHook = nullptr;
    }
    received.Close();
    if (hook) hook();
    return true;
  }

  // A local close: a Close frame goes to the peer.
  Status CloseWithError(const Error& err) {
    if (!Die(err)) return Fail(DieErr());
    sess->streamClosed(id);
    return {};
  }

  // The peer or the session closed it: no frame.
  void CloseLocally() { (void)Die(ErrNetClosing()); }
};

Stream::Stream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

Stream::~Stream() {
  if (!core_->dead.load()) (void)Close();
}

uint32_t Stream::Id() const {
  return core_->id;
}

void Stream::SetDieHook(DieHook hook) {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->dead.load()) {
      core_->dieHook = std::move(hook);
      return;
    }
  }
  hook();
}

net::Awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> buffer) {
  auto core = core_;
  auto n = co_await core->received.Take(buffer);
  if (n) co_return *n;
  if (core->dead.load()) co_return Fail(core->DieErr());
  co_return Fail(n.error());
}

bool Stream::InitializeReadWaiter(const net::ReadWaitOptions& options) {
  readOptions_ = options;
  return false;
}

net::Awaitable<Result<buf::IOBuffer>> Stream::WaitReadBuffer() {
  auto core = core_;
  Result<buf::IOBuffer> got = Fail(ErrShortBuffer());
  if (!readOptions_.NeedHeadroom() && readOptions_.mtu == 0) {
    got = co_await core->received.TakeBuffer();
  } else if (buf::IOBuffer chunk = readOptions_.NewBuffer(); chunk.FreeLen() > 0) {
    auto n = co_await core->received.Take(chunk.FreeBytes());
    if (n) {
      chunk.Extend(*n);
      readOptions_.PostReturn(chunk);
      got = std::move(chunk);
    } else {
      got = Fail(n.error());
    }
  }
  if (!got && core->dead.load()) co_return Fail(core->DieErr());
  co_return std::move(got);
}

namespace {

// Past the write deadline or closed: the error a write gets at once.
std::optional<Error> WriteRefused(StreamCore& core) {
  const auto deadline = core.writeDeadline.load();
  if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) return ErrTimeout();
  if (core.dead.load()) return core.DieErr();
  return std::nullopt;
}

}  // namespace

net::Awaitable<Result<size_t>> Stream::Write(std::span<const uint8_t> bytes) {
  auto core = core_;
  if (auto refused = WriteRefused(*core)) co_return Fail(*refused);
  const size_t total = bytes.size();
  // One Data frame holds at most 65535 bytes; an empty write still sends one.
  do {
    const size_t piece = std::min(bytes.size(), kMaxFramePayload);
    auto n = co_await core->sess->writeDataFrame(core->id, bytes.first(piece));
    if (!n) co_return Fail(n.error());
    bytes = bytes.subspan(piece);
  } while (!bytes.empty());
  co_return total;
}

net::Awaitable<Status> Stream::WriteBuffer(buf::IOBuffer buffer) {
  if (buffer.IsEmpty()) co_return Status{};
  auto core = core_;
  if (buffer.HeadRoom() < kHeaderSize || buffer.Len() > kMaxFramePayload) {
    auto n = co_await Write(buffer.Bytes());
    buffer.Release();
    if (!n) co_return Fail(n.error());
    co_return Status{};
  }
  if (auto refused = WriteRefused(*core)) {
    buffer.Release();
    co_return Fail(*refused);
  }
  const auto length = static_cast<uint16_t>(buffer.Len());
  RawHeader{cmdPSH, core->id, length}.Put(buffer.ExtendHeader(kHeaderSize).data());
  auto st = co_await core->sess->writeFrame(buffer.Bytes());
  buffer.Release();
  co_return st;
}

Status Stream::Close() {
  return core_->CloseWithError(ErrClosedPipe());
}

asio::any_io_executor Stream::HomeExecutor() const {
  return core_->sess->Executor();
}

net::Addr Stream::LocalAddr() const {
  return core_->sess->conn().LocalAddr();
}

net::Addr Stream::RemoteAddr() const {
  return core_->sess->conn().RemoteAddr();
}

Status Stream::SetDeadline(net::Deadline t) {
  (void)SetWriteDeadline(t);
  return SetReadDeadline(t);
}

Status Stream::SetReadDeadline(net::Deadline t) {
  if (core_->dead.load()) return Fail(ErrClosedPipe());
  core_->received.SetReadDeadline(t);
  return {};
}

Status Stream::SetWriteDeadline(net::Deadline t) {
  core_->writeDeadline.store(t);
  return {};
}

Task<Status> Stream::HandshakeSuccess() {
  auto core = core_;
  if (core->reported.exchange(true)) co_return Status{};
  if (core->sess->PeerVersion() < 2) co_return Status{};
  auto n = co_await core->sess->writeControlFrame(cmdSYNACK, core->id, {});
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

Task<Status> Stream::HandshakeFailure(const Error& err) {
  auto core = core_;
  const std::string text = err.Text();
  if (core->reported.exchange(true)) co_return Status{};
  if (core->sess->PeerVersion() < 2) co_return Status{};
  auto n = co_await core->sess->writeControlFrame(cmdSYNACK, core->id, AsBytes(text));
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

// --- session ---

std::shared_ptr<Session> Session::NewClient(std::unique_ptr<net::Conn> conn,
                                            asio::any_io_executor executor,
                                            std::shared_ptr<PaddingSlot> padding) {
  std::shared_ptr<Session> s(new Session());
  s->conn_ = std::move(conn);
  s->executor_ = std::move(executor);
  s->padding_ = std::move(padding);
  s->isClient_ = true;
  s->sendPadding_ = true;
  return s;
}

std::shared_ptr<Session> Session::NewServer(std::unique_ptr<net::Conn> conn,
                                            asio::any_io_executor executor,
                                            std::shared_ptr<PaddingSlot> padding,
                                            StreamHandler onNewStream, std::vector<uint8_t> early) {
  std::shared_ptr<Session> s(new Session());
  s->conn_ = std::move(conn);
  s->executor_ = std::move(executor);
  s->padding_ = std::move(padding);
  s->onNewStream_ = std::move(onNewStream);
  s->early_ = std::move(early);
  return s;
}

Session::~Session() = default;

void Session::SetDieHook(DieHook hook) {
  std::lock_guard lock(hookMu_);
  dieHook_ = std::move(hook);
}

size_t Session::NumStreams() const {
  std::lock_guard lock(streamLock_);
  return streams_.size();
}

Task<void> Session::Run() {
  auto self = shared_from_this();
  if (!isClient_) {
    co_await recvLoop();
    co_return;
  }
  StringMap settings{{"v", "2"},
                     {"client", "velmora/" + std::string(kEngineVersion)},
                     {"padding-md5", padding_->Load()->Md5()}};
  const std::string text = ToBytes(settings);
  buffering_ = true;
  // Held back: it leaves with the first stream's Open and Data frames.
  (void)co_await writeControlFrame(cmdSettings, 0, AsBytes(text));
  auto loop = [self]() -> Task<void> {
    (void)co_await self->recvLoop();
    (void)self->Close();
  };
  Spawn(executor_, std::move(loop));
}

void Session::closeConn() {
  auto self = shared_from_this();
  asio::post(executor_, [self] { (void)self->conn_->Close(); });
}

Status Session::Close() {
  if (die_.exchange(true)) return Fail(ErrClosedPipe());
  DieHook hook;
  {
    std::lock_guard lock(hookMu_);
    hook = std::move(dieHook_);
    dieHook_ = nullptr;
  }
  if (hook) hook();
  std::map<uint32_t, std::shared_ptr<StreamCore>> streams;
  {
    std::lock_guard lock(streamLock_);
    streams.swap(streams_);
  }
  for (auto& [id, stream] : streams) stream->CloseLocally();
  closeConn();
  return {};
}

std::shared_ptr<StreamCore> Session::findStream(uint32_t sid) {
  std::lock_guard lock(streamLock_);
  auto found = streams_.find(sid);
  return found == streams_.end() ? nullptr : found->second;
}

Task<Result<std::unique_ptr<Stream>>> Session::OpenStream() {
  if (IsClosed()) co_return Fail(ErrClosedPipe());
  auto self = shared_from_this();
  const uint32_t sid = streamId_.fetch_add(1) + 1;
  auto core = std::make_shared<StreamCore>(sid, self);
  // The first stream of a session is never watched: its Open result may lag behind settings.
  if (sid >= 2 && PeerVersion() >= 2) armOpenWatchdog();
  buffering_ = true;
  auto n = co_await writeControlFrame(cmdSYN, sid, {});
  if (!n) co_return Fail(n.error());
  {
    std::lock_guard lock(streamLock_);
    if (IsClosed()) co_return Fail(ErrClosedPipe());
    streams_.emplace(sid, core);
  }
  co_return std::make_unique<Stream>(std::move(core));
}

void Session::armOpenWatchdog() {
  const uint64_t number = synCounter_.fetch_add(1) + 1;
  synArmed_.store(number);
  std::weak_ptr<Session> weak = weak_from_this();
  auto watch = [weak, number, timeout = openTimeout_]() -> Task<void> {
    (void)co_await SleepFor(timeout);
    auto self = weak.lock();
    uint64_t armed = number;
    if (self && self->synArmed_.compare_exchange_strong(armed, 0)) (void)self->Close();
  };
  Spawn(executor_, std::move(watch));
}

void Session::cancelOpenWatchdog() {
  synArmed_.store(0);
}

void Session::streamClosed(uint32_t sid) {
  if (IsClosed()) return;
  {
    std::lock_guard lock(streamLock_);
    streams_.erase(sid);
  }
  auto self = shared_from_this();
  auto fin = [self, sid]() -> Task<void> {
    (void)co_await self->writeControlFrame(cmdFIN, sid, {});
  };
  Spawn(executor_, std::move(fin));
}

Task<Result<size_t>> Session::writeDataFrame(uint32_t sid, std::span<const uint8_t> data) {
  auto self = shared_from_this();
  const std::vector<uint8_t> frame = BuildFrame(cmdPSH, sid, data);
  auto written = co_await RunOn(executor_, writeConn(frame));
  if (!written) co_return Fail(written.error());
  co_return data.size();
}

Task<Status> Session::writeFrame(std::span<const uint8_t> frame) {
  auto self = shared_from_this();
  auto written = co_await RunOn(executor_, writeConn(frame));
  if (!written) co_return Fail(written.error());
  co_return Status{};
}

Task<Result<size_t>> Session::writeControlFrame(uint8_t cmd, uint32_t sid,
                                                std::span<const uint8_t> payload) {
  auto self = shared_from_this();
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  co_return co_await RunOn(executor_, writeControlFrameHere(cmd, sid, std::move(bytes)));
}

Task<Result<size_t>> Session::writeControlFrameHere(uint8_t cmd, uint32_t sid,
                                                    std::vector<uint8_t> payload) {
  auto self = shared_from_this();
  const bool hold = cmd == cmdSettings || cmd == cmdSYN;
  const std::vector<uint8_t> frame = BuildFrame(cmd, sid, payload);
  auto written = co_await writeConn(frame, hold, true);
  if (!written) {
    (void)Close();
    co_return Fail(written.error());
  }
  co_return payload.size();
}

Task<Result<size_t>> Session::writeConn(std::span<const uint8_t> bytes, bool hold, bool control) {
  auto self = shared_from_this();
  auto guard = co_await connLock_.Lock();
  if (!guard) co_return Fail(guard.error());
  const size_t count = bytes.size();
  if (hold && buffering_.load()) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    co_return count;
  }
  buffering_.store(false);
  // A control frame's write is bounded; under the lock, so no data write shares the deadline.
  if (control) (void)conn_->SetWriteDeadline(net::DeadlineAfter(kControlWriteTimeout));
  auto written = co_await writeLocked(bytes);
  if (control) (void)conn_->SetWriteDeadline(net::kNoDeadline);
  if (!written) co_return Fail(written.error());
  co_return count;
}

Task<Result<size_t>> Session::writeLocked(std::span<const uint8_t> bytes) {
  const size_t count = bytes.size();
  std::vector<uint8_t> joined;
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    joined.swap(buffer_);
    bytes = joined;
  }
  if (sendPadding_.load()) {
    const uint32_t pkt = pktCounter_.fetch_add(1) + 1;
    auto factory = padding_->Load();
    if (pkt < factory->Stop()) {
      auto st = co_await WriteShaped(*factory, pkt, bytes, *conn_);
      if (!st) co_return Fail(st.error());
      co_return count;
    }
    sendPadding_.store(false);
  }
  auto n = co_await conn_->Write(bytes);
  if (!n) co_return Fail(n.error());
  co_return count;
}

// Each read of the connection goes to it straight from here: a frame costs its header's read
// and one per record its payload spans, and no layer in between adds a task of its own to each.
Task<Status> Session::readFull(std::span<uint8_t> out) {
  const size_t want = out.size();
  if (earlyAt_ < early_.size()) {
    const size_t n = std::min(out.size(), early_.size() - earlyAt_);
    std::memcpy(out.data(), early_.data() + earlyAt_, n);
    out = out.subspan(n);
    if ((earlyAt_ += n) == early_.size()) std::vector<uint8_t>().swap(early_);
  }
  while (!out.empty()) {
    auto n = co_await conn_->Read(out);
    const bool partway = out.size() < want;
    if (!n && !(partway && Is(n.error(), ErrEOF()))) co_return Fail(n.error());
    // The end inside a frame; a read without bytes or error would spin here.
    if (!n || *n == 0) co_return Fail(partway ? net::ErrUnexpectedEOF() : ErrEOF());
    out = out.subspan(*n);
  }
  co_return Status{};
}

Task<Status> Session::recvLoop() {
  auto self = shared_from_this();
  try {
    uint8_t head[kHeaderSize];
    for (;;) {
      if (IsClosed()) co_return Fail(ErrClosedPipe());
      if (auto st = co_await readFull(head); !st) co_return st;
      const RawHeader h = RawHeader::Parse(std::span<const uint8_t, kHeaderSize>(head));
      // Every payload is read, whatever the command: the next header follows it. A Data
      // frame's buffer goes on to its stream's reader as it is.
      buf::IOBuffer payload = buf::NewSize(h.length);
      if (h.length > 0) {
        if (auto st = co_await readFull(payload.Extend(h.length)); !st) co_return st;
      }
      const std::string_view text(reinterpret_cast<const char*>(payload.Bytes().data()), h.length);
      switch (h.cmd) {
        case cmdSYN: {
          if (!isClient_ && !receivedSettings_) {
            (void)co_await writeControlFrameHere(
                cmdAlert, 0,
                std::vector<uint8_t>(kNoSettingsAlert.begin(), kNoSettingsAlert.end()));
            co_return Status{};
          }
          std::shared_ptr<StreamCore> core;
          {
            std::lock_guard lock(streamLock_);
            if (streams_.contains(h.streamId)) break;
            core = std::make_shared<StreamCore>(h.streamId, self);
            streams_.emplace(h.streamId, core);
          }
          if (onNewStream_) {
            auto handler = onNewStream_;
            auto serve = [handler, core]() -> Task<void> {
              co_await handler(std::make_unique<Stream>(core));
            };
            Spawn(executor_, std::move(serve));
          } else {
            (void)core->CloseWithError(ErrClosedPipe());
          }
          break;
        }
        case cmdPSH: {
          if (h.length == 0) break;
          auto core = findStream(h.streamId);
          // A stream closed meanwhile refuses the bytes: they are dropped.
          if (core) (void)co_await core->received.Give(std::move(payload));
          break;
        }
        case cmdFIN: {
          std::shared_ptr<StreamCore> core;
          {
            std::lock_guard lock(streamLock_);
            auto found = streams_.find(h.streamId);
            if (found != streams_.end()) {
              core = std::move(found->second);
              streams_.erase(found);
            }
          }
          if (core) core->CloseLocally();
          break;
        }
        case cmdSettings: {
          if (isClient_ || h.length == 0) break;
          auto settings = StringMapFromBytes(text);
          auto factory = padding_->Load();
          if (auto md5 = settings.find("padding-md5");
              md5 == settings.end() || md5->second != factory->Md5()) {
            const std::string& raw = factory->RawScheme();
            auto n = co_await writeControlFrameHere(cmdUpdatePaddingScheme, 0,
                                                    std::vector<uint8_t>(raw.begin(), raw.end()));
            if (!n) co_return Fail(n.error());
          }
          if (auto v = settings.find("v"); v != settings.end()) {
            auto version = ParseVersion(v->second);
            if (version && *version >= 2) {
              peerVersion_.store(static_cast<uint8_t>(std::min<int64_t>(*version, 255)));
              static constexpr std::string_view kServerSettings = "v=2";
              auto n = co_await writeControlFrameHere(
                  cmdServerSettings, 0,
                  std::vector<uint8_t>(kServerSettings.begin(), kServerSettings.end()));
              if (!n) co_return Fail(n.error());
            }
          }
          receivedSettings_ = true;
          break;
        }
        case cmdAlert:
          if (h.length == 0) break;
          if (isClient_) log::Errorln("[Alert from server] {}", text);
          co_return Status{};
        case cmdUpdatePaddingScheme: {
          if (!isClient_ || h.length == 0) break;
          const std::string hex = Md5Hex(text);
          if (UpdatePaddingScheme(text, *padding_)) {
            log::Debugln("[Update padding succeed] {}\n", hex);
          } else {
            log::Warnln("[Update padding failed] {}\n", hex);
          }
          break;
        }
        case cmdSYNACK: {
          cancelOpenWatchdog();
          if (h.length == 0) break;
          if (auto core = findStream(h.streamId)) {
            (void)core->CloseWithError(Errorf("remote: {}", text));
          }
          break;
        }
        case cmdHeartRequest: {
          auto n = co_await writeControlFrameHere(cmdHeartResponse, h.streamId, {});
          if (!n) co_return Fail(n.error());
          break;
        }
        case cmdServerSettings: {
          if (!isClient_ || h.length == 0) break;
          auto settings = StringMapFromBytes(text);
          if (auto v = settings.find("v"); v != settings.end()) {
            if (auto version = ParseVersion(v->second)) {
              peerVersion_.store(static_cast<uint8_t>(std::clamp<int64_t>(*version, 0, 255)));
            }
          }
          break;
        }
        default:  // Padding, Heartbeat reply, unknown commands: read and dropped
          break;
      }
    }
  } catch (const std::exception& e) {
    log::Errorln("[BUG] {} {}", e.what(), "");
  }
  co_return Status{};
}

}  // namespace tessik::anytls
