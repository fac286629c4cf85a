#include "common/httpclient/transport.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/httpclient/h1_codec.h"
#include "common/httpclient/run_on.h"
#include "common/sync/channel.h"
#include "component/tls/tls_conn.h"

namespace tessik::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kReadChunk = 32 * 1024;
constexpr size_t kWriteChunk = 32 * 1024;
constexpr int kMaxInformational = 5;
constexpr int kMaxAttempts = 3;

struct Destination {
  std::string scheme;
  std::string host;  // no brackets
  std::string port;

  std::string Address() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }
  std::string Key() const { return scheme + "|" + Address(); }
};

Result<Destination> DestinationOf(const Request& req) {
  const Url& url = req.URL;
  if (url.Scheme != "http" && url.Scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme \"{}\"", url.Scheme));
  }
  Destination dest;
  dest.scheme = url.Scheme;
  dest.host = url.Hostname();
  if (dest.host.empty()) return Fail("http: no Host in request URL");
  dest.port = url.Port();
  if (dest.port.empty()) dest.port = url.Scheme == "https" ? "443" : "80";
  return dest;
}

// Requests that may be sent again when a reused connection turned out to be closed.
bool Replayable(const Request& req) {
  if (req.Body && !req.GetBody) return false;
  return req.Method == "GET" || req.Method == "HEAD" || req.Method == "OPTIONS" ||
         req.Method == "TRACE" || req.Header.Has("Idempotency-Key") ||
         req.Header.Has("X-Idempotency-Key");
}

// What a server that dropped an idle connection makes a new request on it see.
bool ClosedByPeer(const Error& err) {
  if (Is(err, ErrEOF()) || Is(err, tls::ErrUnexpectedEOF())) return true;
  auto code = err.Code();
  return code == std::errc::connection_reset || code == std::errc::broken_pipe ||
         code == std::errc::connection_aborted;
}

}  // namespace

// One connection of the pool. Everything but the idle bookkeeping runs on `executor`.
struct PersistConn : std::enable_shared_from_this<PersistConn> {
  std::weak_ptr<Transport::Impl> transport;
  asio::any_io_executor executor;
  std::unique_ptr<net::Conn> conn;
  std::string key;
  bool reused = false;
  bool closed = false;
  // Bytes read from the connection and not yet parsed.
  std::vector<uint8_t> in = std::vector<uint8_t>(kReadChunk);
  size_t inStart = 0;
  size_t inEnd = 0;
  // Exchanges served so far; a context watch acts only on the exchange it was made for.
  uint64_t exchange = 0;
  bool exchangeOpen = false;
  bool closedForContext = false;

  // Idle bookkeeping: guarded by the transport's mutex.
  bool idle = false;
  uint64_t idleGen = 0;
  uint64_t idleSeq = 0;
  Clock::time_point idleSince{};

  void CloseNow() {
    if (closed) return;
    closed = true;
    (void)conn->Close();
  }
};

namespace {

using PersistConnPtr = std::shared_ptr<PersistConn>;

void CloseOnWorker(const PersistConnPtr& pc) {
  asio::post(pc->executor, [pc] { pc->CloseNow(); });
}

}  // namespace

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  TransportOptions options;

  mutable std::mutex mu;  // guards everything below; never held across a suspension
  std::unordered_map<std::string, std::deque<PersistConnPtr>> idle;  // oldest first
  size_t idleCount = 0;
  uint64_t nextIdleSeq = 0;
  std::map<std::string, std::shared_ptr<const tls::TlsContext>> tlsContexts;

  size_t PerHostLimit() const {
    return options.MaxIdleConnsPerHost > 0 ? size_t(options.MaxIdleConnsPerHost) : 2;
  }

  bool Expired(const PersistConn& pc, Clock::time_point now) const {
    return options.IdleConnTimeout > Duration::zero() &&
           now - pc.idleSince >= options.IdleConnTimeout;
  }

  PersistConnPtr TakeIdle(const std::string& key) {
    std::vector<PersistConnPtr> stale;
    PersistConnPtr found;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      auto now = Clock::now();
      while (it != idle.end() && !it->second.empty()) {
        PersistConnPtr pc = std::move(it->second.back());
        it->second.pop_back();
        --idleCount;
        pc->idle = false;
        ++pc->idleGen;
        if (Expired(*pc, now)) {
          stale.push_back(std::move(pc));
          continue;
        }
        found = std::move(pc);
        break;
      }
      if (it != idle.end() && it->second.empty()) idle.erase(it);
    }
    for (auto& pc : stale) CloseOnWorker(pc);
    if (found) found->reused = true;
    return found;
  }

  // Parks `pc` (on its worker) or closes it when the limits say so.
  void PutIdle(const PersistConnPtr& pc) {
    PersistConnPtr evicted;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu);
      auto& list = idle[pc->key];
      if (list.size() >= PerHostLimit()) {
        if (list.empty()) idle.erase(pc->key);
        evicted = pc;
      } else {
        pc->idle = true;
        gen = ++pc->idleGen;
        pc->idleSeq = ++nextIdleSeq;
        pc->idleSince = Clock::now();
        list.push_back(pc);
        ++idleCount;
        if (options.MaxIdleConns > 0 && idleCount > size_t(options.MaxIdleConns)) {
          evicted = RemoveOldestLocked();
        }
      }
    }
    if (evicted) CloseOnWorker(evicted);
    if (evicted == pc || options.IdleConnTimeout <= Duration::zero()) return;
    std::weak_ptr<PersistConn> weakConn = pc;
    std::weak_ptr<Impl> weakSelf = shared_from_this();
    Duration timeout = options.IdleConnTimeout;
    Spawn(pc->executor, [weakConn, weakSelf, gen, timeout]() -> Task<void> {
      (void)co_await SleepFor(timeout);
      auto pc = weakConn.lock();
      auto self = weakSelf.lock();
      if (!pc || !self) co_return;
      if (self->RemoveIfIdle(pc, gen)) pc->CloseNow();
    });
  }

  PersistConnPtr RemoveOldestLocked() {
    std::string oldestKey;
    uint64_t oldestSeq = UINT64_MAX;
    for (const auto& [key, list] : idle) {
      if (!list.empty() && list.front()->idleSeq < oldestSeq) {
        oldestSeq = list.front()->idleSeq;
        oldestKey = key;
      }
    }
    if (oldestKey.empty()) return nullptr;
    auto& list = idle[oldestKey];
    PersistConnPtr pc = std::move(list.front());
    list.pop_front();
    if (list.empty()) idle.erase(oldestKey);
    --idleCount;
    pc->idle = false;
    ++pc->idleGen;
    return pc;
  }

  bool RemoveIfIdle(const PersistConnPtr& pc, uint64_t gen) {
    std::lock_guard lock(mu);
    if (!pc->idle || pc->idleGen != gen) return false;
    auto it = idle.find(pc->key);
    if (it == idle.end()) return false;
    auto& list = it->second;
    auto pos = std::find(list.begin(), list.end(), pc);
    if (pos == list.end()) return false;
    list.erase(pos);
    if (list.empty()) idle.erase(it);
    --idleCount;
    pc->idle = false;
    ++pc->idleGen;
    return true;
  }

  void CloseIdle() {
    std::vector<PersistConnPtr> all;
    {
      std::lock_guard lock(mu);
      for (auto& [key, list] : idle) {
        for (auto& pc : list) {
          pc->idle = false;
          ++pc->idleGen;
          all.push_back(std::move(pc));
        }
      }
      idle.clear();
      idleCount = 0;
    }
    for (auto& pc : all) CloseOnWorker(pc);
  }

  Result<std::shared_ptr<const tls::TlsContext>> TlsContextFor(const std::string& host) {
    std::lock_guard lock(mu);
    if (auto it = tlsContexts.find(host); it != tlsContexts.end()) return it->second;
    auto settings = options.TLSClientConfig
                        ? std::make_shared<tls::TlsSettings>(*options.TLSClientConfig)
                        : std::make_shared<tls::TlsSettings>();
    if (settings->ServerName.empty()) settings->ServerName = host;
    // This transport speaks HTTP/1.1 only; offering h2 would let a server pick it.
    std::erase(settings->NextProtos, "h2");
    auto ctx = tls::TlsContext::NewClient(std::move(settings));
    if (!ctx) return Fail(ctx.error());
    tlsContexts.emplace(host, *ctx);
    return *ctx;
  }
};

namespace {

// The request body's way out; the response side learns from it whether the connection can
// be reused.
struct WriteState {
  bool done = false;
  bool skippedBody = false;
  std::optional<Error> err;
  sync::Channel<bool> goAhead{1};  // expect-continue: true sends the body, false drops it
};

struct Exchange {
  PersistConnPtr pc;
  std::shared_ptr<Request> req;
  detail::RequestHead head;
  std::unique_ptr<detail::ResponseParser> parser;
  std::shared_ptr<WriteState> write;
  std::function<bool()> stopWatch;
  uint64_t id = 0;
  size_t bodyOffset = 0;  // of the parser's body buffer, delivered so far
  bool finished = false;
  bool anyResponseByte = false;
  std::optional<Error> err;
  Header trailer;  // set at the end of the body
};
using ExchangePtr = std::shared_ptr<Exchange>;

Error ContextError(const Exchange& ex) {
  if (auto err = ex.req->Ctx->Err()) return *err;
  return context::ErrCanceled();
}

// The error to report for a failed operation of the exchange's connection.
Error Reported(const Exchange& ex, const Error& err) {
  if (ex.pc->closedForContext) return ContextError(ex);
  return err;
}

// Ends the exchange on the connection's worker: parks the connection when the whole
// response was read and both sides agreed to keep it, closes it otherwise.
void Finish(Exchange& ex, bool reusable) {
  if (ex.finished) return;
  ex.finished = true;
  if (ex.stopWatch) {
    ex.stopWatch();
    ex.stopWatch = nullptr;
  }
  PersistConn& pc = *ex.pc;
  pc.exchangeOpen = false;
  reusable = reusable && !pc.closed && !pc.closedForContext && !ex.head.close && ex.parser &&
             ex.parser->Done() && ex.parser->KeepAlive() && ex.write->done && !ex.write->err &&
             !ex.write->skippedBody && pc.inStart == pc.inEnd;
  auto transport = pc.transport.lock();
  if (reusable && transport) {
    transport->PutIdle(ex.pc);
  } else {
    pc.CloseNow();
  }
}

// Feeds the parser until it consumed something (or is done); reads the connection when it
// needs more bytes.
Task<Status> Advance(ExchangePtr ex) {
  PersistConn& pc = *ex->pc;
  detail::ResponseParser& parser = *ex->parser;
  for (;;) {
    if (parser.Done()) co_return Status{};
    if (pc.inStart < pc.inEnd) {
      auto used =
          parser.Put(std::span<const uint8_t>(pc.in.data() + pc.inStart, pc.inEnd - pc.inStart));
      if (!used) co_return Fail(used.error());
      pc.inStart += *used;
      if (pc.inStart == pc.inEnd) pc.inStart = pc.inEnd = 0;
      if (*used > 0 || parser.Done()) co_return Status{};
    }
    // More bytes are needed: make room behind what is still unparsed.
    if (pc.inStart > 0) {
      std::memmove(pc.in.data(), pc.in.data() + pc.inStart, pc.inEnd - pc.inStart);
      pc.inEnd -= pc.inStart;
      pc.inStart = 0;
    }
    if (pc.inEnd == pc.in.size()) {
      if (pc.in.size() >= kHeaderLimit + kReadChunk) {
        co_return Fail("net/http: server response headers exceeded the limit");
      }
      pc.in.resize(pc.in.size() * 2);
    }
    auto n = co_await pc.conn->Read(
        std::span<uint8_t>(pc.in.data() + pc.inEnd, pc.in.size() - pc.inEnd));
    if (!n) {
      if (!Is(n.error(), ErrEOF()) || pc.closedForContext) co_return Fail(n.error());
      // The server closed: the end of a body delimited by the end of the stream, or a cut.
      pc.closed = true;
      (void)pc.conn->Close();
      if (auto eof = parser.PutEof(); !eof) co_return Fail(eof.error());
      co_return Status{};
    }
    ex->anyResponseByte = true;
    pc.inEnd += *n;
  }
}

Task<Status> WriteAll(net::Conn& conn, std::string_view bytes) {
  auto n = co_await conn.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

// Sends the body; `prefix` (the request head, unless it had to go first) leaves with the first
// piece, so that a small request takes one segment.
Task<Status> WriteBody(PersistConnPtr pc, std::unique_ptr<Reader> body, detail::BodyFraming framing,
                       int64_t contentLength, std::string prefix) {
  if (auto* bytes = dynamic_cast<BytesReader*>(body.get());
      bytes != nullptr && framing == detail::BodyFraming::kLength) {
    // Bytes held whole go out from where they are: the head with the first piece, then the
    // rest in one write, not copied piece by piece.
    const std::string_view rest = bytes->Rest();
    if (static_cast<int64_t>(rest.size()) > contentLength) {
      co_return Fail(
          Errorf("http: ContentLength={} with Body length {}", contentLength, rest.size()));
    }
    const size_t first = std::min(rest.size(), kWriteChunk);
    prefix.append(rest.substr(0, first));
    if (auto st = co_await WriteAll(*pc->conn, prefix); !st) co_return st;
    if (first < rest.size()) {
      if (auto st = co_await WriteAll(*pc->conn, rest.substr(first)); !st) co_return st;
    }
    if (static_cast<int64_t>(rest.size()) != contentLength) {
      co_return Fail(
          Errorf("http: ContentLength={} with Body length {}", contentLength, rest.size()));
    }
    co_return Status{};
  }
  std::vector<uint8_t> chunk(kWriteChunk);
  int64_t sent = 0;
  for (;;) {
    auto n = co_await body->Read(chunk);
    if (!n) {
      if (!Is(n.error(), ErrEOF())) co_return Fail(n.error());
      break;
    }
    if (*n == 0) continue;
    sent += static_cast<int64_t>(*n);
    if (framing == detail::BodyFraming::kLength && sent > contentLength) {
      co_return Fail(Errorf("http: ContentLength={} with Body length {}", contentLength, sent));
    }
    std::string_view piece(reinterpret_cast<const char*>(chunk.data()), *n);
    if (framing == detail::BodyFraming::kChunked) {
      std::string framed = std::move(prefix) + detail::ChunkPrefix(*n);
      framed += piece;
      framed += "\r\n";
      prefix.clear();
      if (auto st = co_await WriteAll(*pc->conn, framed); !st) co_return st;
    } else if (!prefix.empty()) {
      std::string framed = std::move(prefix);
      framed += piece;
      prefix.clear();
      if (auto st = co_await WriteAll(*pc->conn, framed); !st) co_return st;
    } else {
      if (auto st = co_await WriteAll(*pc->conn, piece); !st) co_return st;
    }
  }
  if (framing == detail::BodyFraming::kChunked) {
    prefix += "0\r\n\r\n";
  }
  if (!prefix.empty()) {
    if (auto st = co_await WriteAll(*pc->conn, prefix); !st) co_return st;
  }
  if (framing == detail::BodyFraming::kLength && sent != contentLength) {
    co_return Fail(Errorf("http: ContentLength={} with Body length {}", contentLength, sent));
  }
  co_return Status{};
}

// Writes the request; runs beside the reading of the response.
Task<void> WriteRequest(PersistConnPtr pc, std::shared_ptr<WriteState> ws, std::string head,
                        std::unique_ptr<Reader> body, detail::BodyFraming framing,
                        int64_t contentLength, bool expectContinue, Duration continueTimeout,
                        context::ContextPtr ctx) {
  const bool waitForGoAhead = body && expectContinue && continueTimeout > Duration::zero();
  Status st;
  if (!body || waitForGoAhead) {
    st = co_await WriteAll(*pc->conn, head);
    head.clear();
  }
  if (st && body) {
    bool send = true;
    if (waitForGoAhead) {
      auto [waitCtx, cancel] = context::WithTimeout(ctx, continueTimeout);
      auto receive = [ws]() -> Task<Result<bool>> {
        auto v = co_await ws->goAhead.Receive();
        co_return v.value_or(false);
      };
      auto go = co_await context::RunWithContext<bool>(waitCtx, receive());
      cancel();
      // No word from the server within the time-out: send the body anyway.
      send = go ? *go : !ctx->IsDone();
    }
    if (send) {
      st = co_await WriteBody(pc, std::move(body), framing, contentLength, std::move(head));
    } else {
      ws->skippedBody = true;
    }
  }
  if (!st) {
    ws->err = st.error();
    // The response side may be waiting on a server that will not answer a broken request.
    if (!pc->closed) pc->CloseNow();
  }
  ws->done = true;
}

struct Attempt {
  Result<std::unique_ptr<Response>> result;
  bool retryable = false;
};

void WatchContext(const ExchangePtr& ex) {
  std::weak_ptr<PersistConn> weak = ex->pc;
  auto executor = ex->pc->executor;
  uint64_t id = ex->id;
  ex->stopWatch = context::AfterFunc(ex->req->Ctx, [weak, executor, id] {
    asio::post(executor, [weak, id] {
      auto pc = weak.lock();
      if (!pc || pc->exchange != id || !pc->exchangeOpen) return;
      pc->closedForContext = true;
      pc->CloseNow();
    });
  });
}

class H1Body final : public Body {
 public:
  explicit H1Body(ExchangePtr ex) : ex_(std::move(ex)) {}
  ~H1Body() override { Close(); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    auto ex = ex_;
    asio::post(ex->pc->executor, [ex] {
      if (!ex->err) ex->err = Error::New("http: read on closed response body");
      Finish(*ex, false);
    });
  }

 protected:
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    if (closed_) co_return Fail("http: read on closed response body");
    auto n = co_await detail::RunOn(ex_->pc->executor, ReadOn(ex_, buffer));
    if (!n && Is(n.error(), ErrEOF())) trailer_ = ex_->trailer;
    co_return n;
  }

 private:
  static Task<Result<size_t>> ReadOn(ExchangePtr ex, std::span<uint8_t> buffer) {
    for (;;) {
      if (ex->err) co_return Fail(*ex->err);
      std::string& pending = ex->parser->Body();
      if (ex->bodyOffset < pending.size()) {
        if (buffer.empty()) co_return size_t{0};
        size_t n = std::min(buffer.size(), pending.size() - ex->bodyOffset);
        std::memcpy(buffer.data(), pending.data() + ex->bodyOffset, n);
        ex->bodyOffset += n;
        if (ex->bodyOffset == pending.size()) {
          pending.clear();
          ex->bodyOffset = 0;
        }
        co_return n;
      }
      if (ex->parser->Done()) {
        ex->trailer = ex->parser->Trailer();
        ex->err = ErrEOF();
        Finish(*ex, true);
        co_return Fail(ErrEOF());
      }
      if (ex->finished) co_return Fail(ErrNetClosing());
      if (auto st = co_await Advance(ex); !st) {
        ex->err = Reported(*ex, st.error());
        Finish(*ex, false);
        co_return Fail(*ex->err);
      }
    }
  }

  ExchangePtr ex_;
  bool closed_ = false;
};

// One request on one connection, on the connection's worker.
Task<Attempt> Exchange1(PersistConnPtr pc, std::shared_ptr<Request> req, detail::RequestHead head,
                        Duration continueTimeout) {
  Attempt out;
  auto ex = std::make_shared<Exchange>();
  ex->pc = pc;
  ex->req = req;
  ex->head = head;
  ex->write = std::make_shared<WriteState>();
  ex->id = ++pc->exchange;
  pc->exchangeOpen = true;
  pc->closedForContext = false;
  if (req->Trace && req->Trace->GotConn) {
    req->Trace->GotConn(
        {pc->conn.get(), pc->reused, pc->conn->LocalAddr(), pc->conn->RemoteAddr()});
  }
  WatchContext(ex);
  if (req->Ctx->IsDone()) {
    Finish(*ex, false);
    out.result = Fail(ContextError(*ex));
    co_return out;
  }

  Spawn(pc->executor,
        WriteRequest(pc, ex->write, head.bytes, std::move(req->Body), head.framing,
                     req->ContentLength, head.expectContinue, continueTimeout, req->Ctx));

  bool headRequest = req->Method == "HEAD";
  int informational = 0;
  for (;;) {
    ex->parser = std::make_unique<detail::ResponseParser>(headRequest, kHeaderLimit);
    while (!ex->parser->HeaderDone()) {
      auto st = co_await Advance(ex);
      if (!st) {
        Error err = Reported(*ex, st.error());
        // A write failure explains a missing response better than the read's EOF.
        if (ex->write->err && !pc->closedForContext && ClosedByPeer(err)) err = *ex->write->err;
        out.retryable =
            pc->reused && !ex->anyResponseByte && !pc->closedForContext && ClosedByPeer(st.error());
        Finish(*ex, false);
        out.result = Fail(err);
        co_return out;
      }
    }
    int status = ex->parser->StatusCode();
    if (status >= 100 && status < 200 && status != 101) {
      if (status == 100 && head.expectContinue) ex->write->goAhead.TrySend(true);
      if (++informational > kMaxInformational) {
        Finish(*ex, false);
        out.result = Fail("net/http: too many 1xx informational responses");
        co_return out;
      }
      continue;
    }
    break;
  }
  if (head.expectContinue) ex->write->goAhead.TrySend(false);

  auto resp = std::make_unique<Response>();
  detail::ResponseParser& parser = *ex->parser;
  resp->StatusCode = parser.StatusCode();
  resp->Status = std::to_string(parser.StatusCode());
  if (!parser.Reason().empty()) resp->Status += " " + parser.Reason();
  resp->ProtoMajor = parser.VersionMajor();
  resp->ProtoMinor = parser.VersionMinor();
  resp->Proto = fmt::format("HTTP/{}.{}", resp->ProtoMajor, resp->ProtoMinor);
  resp->Header = parser.Fields();
  if (auto length = parser.ContentLength()) resp->ContentLength = static_cast<int64_t>(*length);
  if (parser.Chunked()) resp->TransferEncoding = {"chunked"};
  resp->Close = !parser.KeepAlive();
  resp->Request = req;
  if (parser.Done() && parser.Body().empty()) {
    // Nothing follows the header (HEAD, 204, 304, an empty body): the connection is free.
    Finish(*ex, true);
    resp->Body = EmptyBody(parser.Trailer());
  } else {
    resp->Body = std::make_unique<H1Body>(ex);
  }
  out.result = std::move(resp);
  co_return out;
}

}  // namespace

namespace {

Task<Result<PersistConnPtr>> DialConn(std::shared_ptr<Transport::Impl> impl, Destination dest,
                                      context::ContextPtr ctx) {
  const TransportOptions& options = impl->options;
  auto dial = options.Dial ? options.Dial : DialFunc(DirectDial);
  auto conn = co_await dial(ctx, "tcp", dest.Address());
  if (!conn) co_return Fail(conn.error());
  if (!*conn) co_return Fail("http: dial returned no connection");
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<net::Conn> stream = std::move(*conn);
  if (dest.scheme == "https") {
    auto tlsCtx = impl->TlsContextFor(dest.host);
    if (!tlsCtx) co_return Fail(tlsCtx.error());
    auto tlsConn = tls::TlsConn::Client(std::move(stream), *tlsCtx);
    if (!tlsConn) co_return Fail(tlsConn.error());
    std::unique_ptr<tls::TlsConn> handshaking = std::move(*tlsConn);
    if (options.TLSHandshakeTimeout > Duration::zero()) {
      (void)handshaking->SetDeadline(net::DeadlineAfter(options.TLSHandshakeTimeout));
    }
    // The context's end closes the connection; the watch and the handshake meet on this
    // worker, so the close never reaches a connection that is already gone.
    struct Watch {
      tls::TlsConn* conn = nullptr;
      bool over = false;
      bool closed = false;
    };
    auto watch = std::make_shared<Watch>();
    watch->conn = handshaking.get();
    auto stop = context::AfterFunc(ctx, [watch, executor] {
      asio::post(executor, [watch] {
        if (watch->over) return;
        watch->closed = true;
        (void)watch->conn->Close();
      });
    });
    auto hs = co_await handshaking->Handshake();
    watch->over = true;
    stop();
    if (!hs) {
      if (watch->closed) co_return Fail(ctx->Err().value_or(context::ErrCanceled()));
      if (Is(hs.error(), ErrTimeout())) co_return Fail("net/http: TLS handshake timeout");
      co_return Fail(hs.error());
    }
    (void)handshaking->SetDeadline(net::kNoDeadline);
    stream = std::move(handshaking);
  }
  auto pc = std::make_shared<PersistConn>();
  pc->transport = impl;
  pc->executor = executor;
  pc->conn = std::move(stream);
  pc->key = dest.Key();
  co_return pc;
}

}  // namespace

Transport::Transport(TransportOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

Transport::~Transport() {
  impl_->CloseIdle();
}

void Transport::CloseIdleConnections() {
  impl_->CloseIdle();
}

size_t Transport::IdleConnCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idleCount;
}

Task<Result<std::unique_ptr<Response>>> Transport::RoundTrip(std::shared_ptr<Request> req) {
  auto impl = impl_;
  if (!req) co_return Fail("http: nil Request");
  if (!req->Ctx) req->Ctx = context::Background();
  auto dest = DestinationOf(*req);
  if (!dest) co_return Fail(dest.error());
  auto head = detail::WriteRequestHead(*req, false);
  if (!head) co_return Fail(head.error());
  const bool replayable = Replayable(*req);
  for (int attempt = 1;; ++attempt) {
    if (auto err = req->Ctx->Err()) co_return Fail(*err);
    PersistConnPtr pc = impl->TakeIdle(dest->Key());
    if (!pc) {
      auto dialed = co_await DialConn(impl, *dest, req->Ctx);
      if (!dialed) co_return Fail(dialed.error());
      pc = std::move(*dialed);
    }
    bool hadBody = req->Body != nullptr || head->framing != detail::BodyFraming::kNone;
    auto attemptResult = co_await detail::RunOn(
        pc->executor, Exchange1(pc, req, *head, impl->options.ExpectContinueTimeout));
    if (attemptResult.result || !attemptResult.retryable || attempt >= kMaxAttempts ||
        !replayable) {
      co_return std::move(attemptResult.result);
    }
    if (hadBody) {
      auto body = req->GetBody();
      if (!body) co_return std::move(attemptResult.result);
      req->Body = std::move(*body);
    }
  }
}

}  // namespace tessik::httpclient
