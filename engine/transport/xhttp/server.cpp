#include "transport/xhttp/server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/base64/base64.h"
#include "common/httputils/httputils.h"
#include "common/net/relay.h"
#include "common/sync/wakeup.h"
#include "context/context.h"

namespace tessik::xhttp {

namespace {

constexpr auto kSessionReapAfter = std::chrono::seconds(30);
constexpr auto kBudgetRecheck = std::chrono::milliseconds(20);
// Bytes of a stream-up upload read ahead of the connection's reader.
constexpr size_t kStreamAhead = 1 << 20;

const Error& ErrQueueTooLarge() {
  static const Error& e = *new Error(Error::Sentinel("packet queue is too large"));
  return e;
}
const Error& ErrReaderExists() {
  static const Error& e = *new Error(Error::Sentinel("uploadQueue.reader already exists"));
  return e;
}

// Runs `task` on `executor`, the worker of the HTTP connection a response or a request body
// belongs to: the HTTP server's loop is woken by work on its own worker only.
template <typename T>
Task<T> OnWorker(asio::any_io_executor executor, Task<T> task) {
  auto current = co_await asio::this_coro::executor;
  if (&asio::query(current, asio::execution::context) ==
      &asio::query(executor, asio::execution::context)) {
    co_return co_await std::move(task);
  }
  co_return co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
}

// What every session's posts may hold in all.
struct Budget {
  std::atomic<size_t> used{0};
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The upload side of a session: numbered posts read in order, or the one stream-up body.
class UploadQueue {
 public:
  UploadQueue(size_t maxPackets, std::shared_ptr<Budget> budget)
      : maxPackets_(maxPackets), budget_(std::move(budget)) {}
  ~UploadQueue() {
    std::lock_guard lock(mu_);
    ReleaseAllLocked();
  }

  Task<Status> Push(uint64_t seq, std::string payload) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Fail(ErrClosedPipe());
        if (hasReader_) co_return Fail(ErrReaderExists());
        const bool room = packets_.size() <= maxPackets_;
        const size_t used = budget_->used.load();
        const bool budget = used + payload.size() <= kMaxBufferedBytes || used == 0;
        if (room && budget) {
          budget_->used += payload.size();
          auto old = packets_.find(seq);
          if (old != packets_.end()) {
            budget_->used -= old->second.size();
            old->second = std::move(payload);
          } else {
            packets_.emplace(seq, std::move(payload));
          }
          pushed_.Notify();
          // Another pusher may fit as well.
          popped_.Notify();
          co_return Status{};
        }
        if (!room) {
          // Falls through to the wait below.
        }
      }
      if (budget_->used.load() + payload.size() > kMaxBufferedBytes) {
        // Room is freed by other sessions' readers, which do not wake this queue.
        (void)co_await SleepFor(kBudgetRecheck);
      } else {
        co_await popped_.Wait();
      }
    }
  }

  // Marks the queue as fed by one stream (stream-up); fails as Push does.
  Status SetReader() {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosedPipe());
    if (hasReader_) return Fail(ErrReaderExists());
    hasReader_ = true;
    pushed_.Notify();
    return {};
  }
  // A piece of the stream-up body; waits while much is read ahead.
  Task<Status> PushStream(std::string bytes) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Fail(ErrClosedPipe());
        if (streamBytes_ < kStreamAhead) {
          streamBytes_ += bytes.size();
          stream_.push_back(std::move(bytes));
          pushed_.Notify();
          co_return Status{};
        }
      }
      co_await popped_.Wait();
    }
  }
  void EndStream(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    streamEnded_ = true;
    streamErr_ = std::move(err);
    pushed_.Notify();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> p) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (at_ < current_.size()) {
          const size_t n = std::min(p.size(), current_.size() - at_);
          std::memcpy(p.data(), current_.data() + at_, n);
          at_ += n;
          co_return n;
        }
        current_.clear();
        at_ = 0;
        auto next = packets_.find(nextSeq_);
        if (next != packets_.end()) {
          current_ = std::move(next->second);
          budget_->used -= current_.size();
          packets_.erase(next);
          ++nextSeq_;
          popped_.Notify();
          continue;
        }
        if (hasReader_ && !stream_.empty()) {
          current_ = std::move(stream_.front());
          stream_.pop_front();
          streamBytes_ -= current_.size();
          popped_.Notify();
          continue;
        }
        if (hasReader_ && streamEnded_) {
          if (streamErr_) co_return Fail(*streamErr_);
          co_return Fail(ErrEOF());
        }
        if (closed_) co_return Fail(ErrEOF());
        if (packets_.size() > maxPackets_) co_return Fail(ErrQueueTooLarge());
      }
      co_await pushed_.Wait();
    }
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ReleaseAllLocked();
    pushed_.Notify();
    popped_.Notify();
  }

 private:
  void ReleaseAllLocked() {
    for (auto& [seq, payload] : packets_) budget_->used -= payload.size();
    packets_.clear();
  }

  std::mutex mu_;  // guards everything below
  std::map<uint64_t, std::string> packets_;
  uint64_t nextSeq_ = 0;
  std::string current_;
  size_t at_ = 0;
  bool closed_ = false;
  size_t maxPackets_;
  bool hasReader_ = false;
  std::deque<std::string> stream_;
  size_t streamBytes_ = 0;
  bool streamEnded_ = false;
  std::optional<Error> streamErr_;
  std::shared_ptr<Budget> budget_;
  sync::Wakeup pushed_;  // the reader waits on it
  sync::Wakeup popped_;  // pushers wait on it
};

struct Session {
  std::shared_ptr<UploadQueue> queue;
  std::atomic<bool> connected{false};
  context::ContextPtr closedCtx;  // ends when the session is deleted
  context::CancelFunc markClosed;
};

// One response as the write side of a stream; closing it lets its request end.
class ResponseStream {
 public:
  ResponseStream(std::shared_ptr<httpserver::ResponseWriter> w, asio::any_io_executor executor)
      : w_(std::move(w)), executor_(std::move(executor)) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    done_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> bytes) {
    if (closed_) co_return Fail(ErrClosedPipe());
    co_return co_await OnWorker(executor_, WriteHere(w_, bytes));
  }
  void Close() {
    if (!closed_.exchange(true)) cancel_();
  }
  const context::ContextPtr& Done() const { return done_; }

 private:
  static Task<Result<size_t>> WriteHere(std::shared_ptr<httpserver::ResponseWriter> w,
                                        std::span<const uint8_t> bytes) {
    auto n = co_await w->Write(bytes);
    if (!n) co_return Fail(n.error());
    if (auto st = co_await w->Flush(); !st) co_return Fail(st.error());
    co_return n;
  }

  std::shared_ptr<httpserver::ResponseWriter> w_;
  asio::any_io_executor executor_;
  std::atomic<bool> closed_{false};
  context::ContextPtr done_;
  context::CancelFunc cancel_;
};

// The stream handed to the connection handler.
class ServerConn final : public net::Conn {
 public:
  using ReadFunc = std::function<Task<Result<size_t>>(std::span<uint8_t>)>;
  ServerConn(std::shared_ptr<ResponseStream> writer, ReadFunc read, std::function<void()> onClose,
             httputils::NetAddr addr)
      : writer_(std::move(writer)),
        read_(std::move(read)),
        onClose_(std::move(onClose)),
        addr_(std::move(addr)) {}
  ~ServerConn() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (closed_) co_return Fail(ErrNetClosing());
    auto n = co_await read_(buffer);
    if (!n) co_return Fail(n.error());
    co_return n;
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    auto n = co_await writer_->Write(bytes);
    if (!n) co_return Fail(n.error());
    co_return n;
  }
  Status Close() override {
    if (closed_.exchange(true)) return {};
    writer_->Close();
    if (onClose_) onClose_();
    return {};
  }
  net::Addr LocalAddr() const override { return addr_.LocalAddr(); }
  net::Addr RemoteAddr() const override { return addr_.RemoteAddr(); }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<ResponseStream> writer_;
  ReadFunc read_;
  std::function<void()> onClose_;
  httputils::NetAddr addr_;
  std::atomic<bool> closed_{false};
};

struct HandlerState : std::enable_shared_from_this<HandlerState> {
  Config config;
  ConnHandler connHandler;
  httpserver::Handler fallback;
  Range xPaddingBytes, scMaxEachPostBytes, scStreamUpServerSecs, scMaxBufferedPosts;
  std::shared_ptr<Budget> budget = std::make_shared<Budget>();
  std::mutex mu;  // guards sessions
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;

  // The session of `id`, made when new; none when the handler holds its most already.
  std::shared_ptr<Session> UpsertSession(const std::string& id,
                                         const asio::any_io_executor& executor) {
    std::lock_guard lock(mu);
    auto found = sessions.find(id);
    if (found != sessions.end()) return found->second;
    if (sessions.size() >= kMaxSessions) return nullptr;
    auto session = std::make_shared<Session>();
    session->queue =
        std::make_shared<UploadQueue>(static_cast<size_t>(scMaxBufferedPosts.Max), budget);
    auto [closed, markClosed] = context::WithCancel(context::Background());
    session->closedCtx = std::move(closed);
    session->markClosed = std::move(markClosed);
    sessions.emplace(id, session);
    std::weak_ptr<HandlerState> self = weak_from_this();
    std::weak_ptr<Session> weak = session;
    // A plain timer: the wait ends with its worker, and a session connected meanwhile is
    // left alone.
    Spawn(executor, [self, weak, id]() -> Task<void> {
      (void)co_await SleepFor(kSessionReapAfter);
      auto s = weak.lock();
      auto h = self.lock();
      if (s && h && !s->connected) h->DeleteSession(id, s.get());
    });
    return session;
  }

  // Removes the session of `id` (only `which`, when given) and closes its queue.
  void DeleteSession(const std::string& id, const Session* which = nullptr) {
    std::shared_ptr<Session> removed;
    {
      std::lock_guard lock(mu);
      auto found = sessions.find(id);
      if (found == sessions.end() || (which && found->second.get() != which)) return;
      removed = std::move(found->second);
      sessions.erase(found);
    }
    removed->queue->Close();
    removed->markClosed();
  }
};

Task<void> WriteError(httpserver::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Del("Content-Length");
  (void)co_await w.WriteHeader(status);
  const std::string body = std::string(text) + "\n";
  (void)co_await w.Write(Bytes(body));
}

Task<void> StreamingHeaders(const Config& config, httpserver::ResponseWriter& w, bool sse) {
  w.Header().Set("X-Accel-Buffering", "no");
  w.Header().Set("Cache-Control", "no-store");
  if (sse && !config.NoSSEHeader) w.Header().Set("Content-Type", "text/event-stream");
  (void)co_await w.WriteHeader(200);
  (void)co_await w.Flush();
}

httputils::NetAddr AddrOf(const httpserver::Request& r) {
  httputils::NetAddr addr;
  httputils::SetAddrFromRequest(&addr, httputils::IncomingRequest{r.RemoteAddr, r.LocalAddr});
  return addr;
}

// Runs the connection handler on `conn` and then ends it.
Task<void> Hand(HandlerState& h, std::unique_ptr<ServerConn> conn) {
  ServerConn* raw = conn.get();
  (void)raw;
  co_await h.connHandler(net::NewDeadlineConn(std::move(conn)));
}

Task<void> ServeStreamUpUpload(std::shared_ptr<HandlerState> h, std::shared_ptr<Session> session,
                               httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto st = session->queue->SetReader(); !st) {
    co_await WriteError(w, 409, st.error().Text());
    co_return;
  }
  co_await StreamingHeaders(h->config, w, true);
  auto stream = std::make_shared<ResponseStream>(w.Shared(), co_await asio::this_coro::executor);
  auto executor = co_await asio::this_coro::executor;
  if (!r.Header.Get("Referer").empty() && h->scStreamUpServerSecs.Max > 0) {
    Spawn(executor, [h, stream]() -> Task<void> {
      for (;;) {
        const std::string filler(static_cast<size_t>(h->xPaddingBytes.Rand()), 'X');
        if (!co_await stream->Write(Bytes(filler))) co_return;
        auto [ctx, cancel] = context::WithTimeout(
            stream->Done(), std::chrono::seconds(h->scStreamUpServerSecs.Rand()));
        (void)co_await context::Wait(ctx);
        cancel();
        if (stream->Done()->Err()) co_return;
      }
    });
  }
  std::vector<uint8_t> buffer(32 * 1024);
  for (;;) {
    auto n = co_await r.Body->Read(buffer);
    if (!n) {
      session->queue->EndStream(Is(n.error(), ErrEOF()) ? std::nullopt
                                                        : std::optional<Error>(n.error()));
      break;
    }
    if (!co_await session->queue->PushStream(
            std::string(reinterpret_cast<const char*>(buffer.data()), *n))) {
      break;
    }
  }
  (void)co_await context::Wait(session->closedCtx);
  stream->Close();
}

Task<void> ServePacket(std::shared_ptr<HandlerState> h, std::shared_ptr<Session> session,
                       const std::string& seqText, httpserver::ResponseWriter& w,
                       httpserver::Request& r) {
  const size_t max = static_cast<size_t>(h->scMaxEachPostBytes.Max);
  const std::string placement = h->config.GetNormalizedUplinkDataPlacement();
  const std::string& key = h->config.UplinkDataKey;
  std::string headerData, cookieData, bodyData;
  if (placement == "header" || placement == "auto") {
    std::string joined;
    for (int i = 0;; ++i) {
      std::string v = r.Header.Get(fmt::format("{}-{}", key, i));
      if (v.empty()) break;
      joined += v;
    }
    auto decoded = base64::DecodeString(joined, base64::RawURLEncoding);
    if (!decoded) {
      co_await WriteError(w, 400, "invalid base64 in header's payload");
      co_return;
    }
    headerData = std::move(*decoded);
  }
  if (placement == "cookie" || placement == "auto") {
    std::string joined;
    for (int i = 0;; ++i) {
      auto v = CookieGet(r.Header, fmt::format("{}_{}", key, i));
      if (!v) break;
      joined += *v;
    }
    auto decoded = base64::DecodeString(joined, base64::RawURLEncoding);
    if (!decoded) {
      co_await WriteError(w, 400, "invalid base64 in cookies' payload");
      co_return;
    }
    cookieData = std::move(*decoded);
  }
  if (placement == "body" || placement == "auto") {
    const std::string declared = r.Header.Get("Content-Length");
    uint64_t length = 0;
    if (!declared.empty() &&
        std::from_chars(declared.data(), declared.data() + declared.size(), length).ec ==
            std::errc() &&
        length > max) {
      co_await WriteError(w, 413, "body too large");
      co_return;
    }
    auto body = co_await httpclient::ReadAll(*r.Body, max + 1);
    if (!body) {
      if (Is(body.error(), httpclient::ErrBodyTooLarge())) {
        co_await WriteError(w, 413, "body too large");
      } else {
        co_await WriteError(w, 400, "failed to read body");
      }
      co_return;
    }
    bodyData = std::move(*body);
  }
  std::string payload;
  if (placement == "header") payload = std::move(headerData);
  if (placement == "cookie") payload = std::move(cookieData);
  if (placement == "body") payload = std::move(bodyData);
  if (placement == "auto") payload = headerData + cookieData + bodyData;
  if (payload.size() > max) {
    co_await WriteError(w, 413, "body too large");
    co_return;
  }
  uint64_t seq = 0;
  auto parsed = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
  if (parsed.ec != std::errc() || parsed.ptr != seqText.data() + seqText.size()) {
    co_await WriteError(w, 400, "invalid xhttp seq");
    co_return;
  }
  const bool empty = payload.empty();
  if (auto st = co_await session->queue->Push(seq, std::move(payload)); !st) {
    co_await WriteError(w, 500, st.error().Text());
    co_return;
  }
  if (empty) w.Header().Set("Cache-Control", "no-store");
  // A declared empty body lets the whole answer leave in one write.
  w.Header().Set("Content-Length", "0");
  (void)co_await w.WriteHeader(200);
}

Task<void> ServeDownload(std::shared_ptr<HandlerState> h, std::string id,
                         std::shared_ptr<Session> session, httpserver::ResponseWriter& w,
                         httpserver::Request& r) {
  session->connected = true;
  co_await StreamingHeaders(h->config, w, true);
  auto stream = std::make_shared<ResponseStream>(w.Shared(), co_await asio::this_coro::executor);
  auto queue = session->queue;
  std::weak_ptr<HandlerState> weak = h;
  const Session* which = session.get();
  auto conn = std::make_unique<ServerConn>(
      stream, [queue](std::span<uint8_t> p) { return queue->Read(p); },
      [weak, id, which] {
        if (auto state = weak.lock()) state->DeleteSession(id, which);
      },
      AddrOf(r));
  // Posts alone cannot tell that the client left: the download's end does. The session then
  // ends, so the connection handler stops even while its target stays silent.
  auto unwatch = context::AfterFunc(r.ClientGone(), [weak, id, which, stream] {
    stream->Close();
    if (auto state = weak.lock()) state->DeleteSession(id, which);
  });
  co_await Hand(*h, std::move(conn));
  unwatch();
  h->DeleteSession(id, which);
}

Task<void> ServeStreamOne(std::shared_ptr<HandlerState> h, httpserver::ResponseWriter& w,
                          httpserver::Request& r) {
  co_await StreamingHeaders(h->config, w, false);
  auto stream = std::make_shared<ResponseStream>(w.Shared(), co_await asio::this_coro::executor);
  httpclient::Body* body = r.Body.get();
  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_unique<ServerConn>(
      stream, [body, executor](std::span<uint8_t> p) { return OnWorker(executor, body->Read(p)); },
      nullptr, AddrOf(r));
  co_await Hand(*h, std::move(conn));
}

Task<void> ServeRequest(std::shared_ptr<HandlerState> h, httpserver::ResponseWriter& w,
                        httpserver::Request& r) {
  const Config& config = h->config;
  const std::string base = config.NormalizedPath();
  const std::string_view path = r.Path();
  if (h->fallback && !path.starts_with(base)) {
    co_await h->fallback(w, r);
    co_return;
  }
  if ((!config.Host.empty() && !EqualHost(r.Host, config.Host)) || !path.starts_with(base)) {
    co_await WriteError(w, 404, "404 page not found");
    co_return;
  }
  config.WriteResponseHeader(w.Header(), r.Method, r.Header);
  config.ApplyXPaddingToResponse(w.Header(), h->xPaddingBytes.Rand());
  if (r.Method == "OPTIONS") {
    (void)co_await w.WriteHeader(200);
    co_return;
  }
  const std::string filler = config.ExtractXPaddingFromRequest(r);
  if (!config.IsPaddingValid(filler, h->xPaddingBytes.Min, h->xPaddingBytes.Max,
                             config.XPaddingMethod)) {
    co_await WriteError(w, 400, "invalid xpadding");
    co_return;
  }
  auto [id, seq] = config.ExtractVudeFromRequest(r, base);
  std::shared_ptr<Session> session;
  if (!id.empty()) {
    session = h->UpsertSession(id, co_await asio::this_coro::executor);
    if (!session) {
      co_await WriteError(w, 429, "too many xhttp sessions");
      co_return;
    }
  }
  const std::string mode = config.NormalizedMode();
  const bool get = r.Method == "GET";
  if (!get && !id.empty() && seq.empty() && (mode == "auto" || mode == "stream-up")) {
    co_await ServeStreamUpUpload(h, session, w, r);
  } else if (!get && !id.empty() && !seq.empty() && (mode == "auto" || mode == "packet-up")) {
    co_await ServePacket(h, session, seq, w, r);
  } else if (get && !id.empty() && seq.empty() &&
             (mode == "auto" || mode == "packet-up" || mode == "stream-up")) {
    co_await ServeDownload(h, id, session, w, r);
  } else if (!get && id.empty() && seq.empty() &&
             (mode == "auto" || mode == "stream-up" || mode == "stream-one")) {
    co_await ServeStreamOne(h, w, r);
  } else {
    co_await WriteError(w, 404, "404 page not found");
  }
}

std::string_view HostPart(std::string_view host) {
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    if (end != std::string_view::npos) return host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) return host.substr(0, colon);
  return host;
}

}  // namespace

bool EqualHost(std::string_view a, std::string_view b) {
  a = HostPart(a);
  b = HostPart(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

Result<httpserver::Handler> NewServerHandler(const Config& config, ConnHandler connHandler,
                                             httpserver::Handler fallback) {
  auto h = std::make_shared<HandlerState>();
  h->config = config;
  h->connHandler = std::move(connHandler);
  h->fallback = std::move(fallback);
  auto padding = config.GetNormalizedXPaddingBytes();
  if (!padding) return Fail(padding.error());
  auto post = config.GetNormalizedScMaxEachPostBytes();
  if (!post) return Fail(post.error());
  auto secs = config.GetNormalizedScStreamUpServerSecs();
  if (!secs) return Fail(secs.error());
  auto posts = config.GetNormalizedScMaxBufferedPosts();
  if (!posts) return Fail(posts.error());
  h->xPaddingBytes = *padding;
  h->scMaxEachPostBytes = *post;
  h->scStreamUpServerSecs = *secs;
  h->scMaxBufferedPosts = *posts;
  return httpserver::Handler(
      [h](httpserver::ResponseWriter& w, httpserver::Request& r) { return ServeRequest(h, w, r); });
}

Task<void> ServeConn(std::unique_ptr<net::Conn> conn, httpserver::Handler handler) {
  httpserver::ServerOptions options;
  options.IdleTimeout = std::chrono::seconds(30);
  co_await httpserver::ServeConn(std::move(conn), std::move(handler), options);
}

}  // namespace tessik::xhttp
