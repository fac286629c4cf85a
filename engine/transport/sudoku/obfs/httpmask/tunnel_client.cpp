#include "transport/sudoku/obfs/httpmask/tunnel_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <mutex>

#include "common/base64/base64.h"
#include "common/convert/link_url.h"
#include "common/format.h"
#include "common/httpclient/message.h"
#include "common/httpclient/url.h"
#include "common/net/host_port.h"
#include "common/net/io.h"
#include "common/net/stream_wrappers.h"
#include "common/net/websocket.h"
#include "common/sync/channel.h"
#include "common/sync/wakeup.h"
#include "common/text/unicode.h"
#include "transport/sudoku/obfs/httpmask/auth.h"
#include "transport/sudoku/obfs/httpmask/header.h"
#include "transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

namespace tessik::sudoku::httpmask {

// A response head up to its empty line.
Task<Result<std::vector<uint8_t>>> ConsumeHeaderAny(net::BufReader& reader);

namespace {

using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator||;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPushBatch = 512 * 1024;
constexpr size_t kPushEncodedLimit = 1 << 20;
constexpr size_t kPollPiece = 16384;
// A written block this large is bulk traffic: its batch is likely to fill.
constexpr size_t kBulkBlock = 16 * 1024;
constexpr size_t kPullBlock = 32 * 1024;
constexpr size_t kPollLineLimit = 64 * 1024;
constexpr int kMaxRetries = 12;
constexpr size_t kDrainLimit = 4096;

std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme) {
  auto hp = net::SplitHostPort(urlHost);
  if (!hp) return std::string(urlHost);
  if ((scheme == "http" && hp->port == "80") || (scheme == "https" && hp->port == "443")) {
    if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]";
    return hp->host;
  }
  return std::string(urlHost);
}

Result<httpClientTarget> targetFrom(std::string_view host, std::string_view port,
                                    std::string_view scheme, std::string_view hostOverride) {
  httpClientTarget t;
  t.scheme = std::string(scheme);
  t.dialAddress = net::JoinHostPort(host, port);
  std::string urlHostName(host), urlPort(port);
  const std::string_view override = hostOverride;
  if (!override.empty()) {
    if (auto hp = net::SplitHostPort(override)) {
      urlHostName = hp->host;
      if (!hp->port.empty()) urlPort = hp->port;
    } else {
      urlHostName = std::string(override);
    }
  }
  t.urlHost = net::JoinHostPort(urlHostName, urlPort);
  t.serverName = trimPortForHost(urlHostName);
  t.headerHost = canonicalHeaderHost(t.urlHost, scheme == "wss"  ? "https"
                                                : scheme == "ws" ? "http"
                                                                 : scheme);
  return t;
}

std::shared_ptr<httpclient::AlpnTransport> buildHTTPTransport(const httpClientTarget& target,
                                                              TunnelDialFunc dial, int maxIdle,
                                                              std::optional<Error>* err) {
  httpclient::AlpnTransportOptions o;
  const std::string dialAddress = target.dialAddress;
  o.Dial = [dial = std::move(dial), dialAddress](context::ContextPtr ctx, std::string network,
                                                 std::string) {
    return dial(std::move(ctx), std::move(network), dialAddress);
  };
  o.MaxIdleConns = maxIdle;
  o.MaxIdleConnsPerHost = maxIdle;
  o.IdleConnTimeout = 30s;
  o.ResponseHeaderTimeout = 20s;
  o.TLSHandshakeTimeout = 10s;
  if (target.scheme == "https") {
    vmess::TLSConfig tlsConfig;
    tlsConfig.Host = target.serverName;
    tlsConfig.ClientFingerprint = "none";
    auto settings = tlsConfig.ToStdConfig();
    if (!settings) {
      *err = settings.error();
      return nullptr;
    }
    (*settings)->ServerName = target.serverName;
    (*settings)->MinVersion = 0x0303;
    o.TLSClientConfig = std::move(*settings);
  }
  return std::make_shared<httpclient::AlpnTransport>(std::move(o));
}

void closeIdleConnections(const std::shared_ptr<httpclient::AlpnTransport>& transport) {
  if (transport) transport->CloseIdleConnections();
}

// The browser-like header set of every split-session request, and its auth token.
void applyTunnelHeaders(httpclient::Request& req, std::string_view mode, const std::string& host,
                        const tunnelAuth* auth, std::string_view logicalPath) {
  req.Header.Set("User-Agent", std::string(kUserAgents[headerDraw(kUserAgents.size())]));
  req.Header.Set("Accept", std::string(kAccepts[headerDraw(kAccepts.size())]));
  req.Header.Set("Accept-Language",
                 std::string(kAcceptLanguages[headerDraw(kAcceptLanguages.size())]));
  req.Header.Set("Accept-Encoding",
                 std::string(kAcceptEncodings[headerDraw(kAcceptEncodings.size())]));
  req.Header.Set("Cache-Control", "no-cache");
  req.Header.Set("Pragma", "no-cache");
  req.Header.Set("Connection", "keep-alive");
  req.Header.Set("X-Sudoku-Tunnel", std::string(mode));
  req.Header.Set("X-Sudoku-Version", "1");
  req.Host = host;
  if (auth == nullptr) return;
  const std::string token = auth->token(mode, req.Method, logicalPath, WallClock::now());
  if (token.empty()) return;
  req.Header.Set("Authorization", "Bearer " + token);
  auto query = convert::ParseQuery(req.URL.RawQuery);
  query.Remove("auth");
  query.Add("auth", token);
  req.URL.RawQuery = query.Encode();
}

struct sessionDialInfo {
  std::shared_ptr<httpclient::AlpnTransport> transport;
  std::string pushURL, pullURL, finURL, closeURL, headerHost;
  std::shared_ptr<const tunnelAuth> auth;
};

class httpStatusError {
 public:
  static Error make(const std::string& status) {
    return Error::New(status.empty() ? "bad status" : "bad status: " + status);
  }
};

Task<std::string> drainBody(httpclient::Response& resp, size_t limit = kDrainLimit) {
  std::string out;
  uint8_t buf[1024];
  while (out.size() < limit) {
    auto n = co_await resp.Body->Read(std::span(buf, std::min(sizeof(buf), limit - out.size())));
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  resp.Body->Close();
  co_return out;
}

bool retryableStatus(int code) {
  return code == 408 || code == 429 || code >= 500;
}

// A received block: the first `size` bytes of data. A stream pull reads into whole blocks of
// kPullBlock, which go back to it once read (Core::recycle).
struct rxBlock {
  Bytes data;
  size_t size = 0;
};

// The split-session connection of "stream" and "poll".
class splitConn final : public net::Conn, public net::WriteCloser {
 public:
  struct Core;
  splitConn(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~splitConn() override;
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  Status Close() override;
  Status CloseWrite() override;
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<Core> core_;
  Bytes readBuf_;
  size_t readOff_ = 0;
  size_t readEnd_ = 0;
};

struct splitConn::Core : std::enable_shared_from_this<splitConn::Core> {
  bool poll = false;
  sessionDialInfo info;
  context::ContextPtr ctx;
  context::CancelFunc cancel;
  sync::Channel<rxBlock> rxc;
  sync::Channel<Bytes> writeCh{256};
  // Rung by every write, the half close and the close. The push task takes blocks without
  // waiting on the channel: a receive raced against the flush timer could lose the block it
  // took when the timer won.
  sync::Wakeup written;
  std::mutex mu;  // guards the fields below
  bool closed = false;
  bool writeClosed = false;
  std::optional<Error> closeErr;
  // One read pull block kept for the pull's next read: a download the reader keeps up with
  // then allocates and clears no block per read. One at most, as an idle connection holds it.
  Bytes spare;
  asio::any_io_executor executor;

  explicit Core(bool isPoll) : poll(isPoll), rxc(isPoll ? 128 : 256) {}

  std::string_view mode() const { return poll ? "poll" : "stream"; }
  Bytes pullBlock() {
    {
      std::lock_guard lock(mu);
      if (!spare.empty()) return std::move(spare);
    }
    return Bytes(kPullBlock);
  }
  void recycle(Bytes block) {
    if (block.size() != kPullBlock) return;
    std::lock_guard lock(mu);
    if (spare.empty()) spare = std::move(block);
  }
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
  Error cause() {
    std::lock_guard lock(mu);
    return closeErr.value_or(ErrClosedPipe());
  }

  void closeWithError(std::optional<Error> err) {
    {
      std::lock_guard lock(mu);
      // The session is closed once: a later call (the caller's Close after a failed pull)
      // sends no second close request.
      if (closed) return;
      closed = true;
      closeErr = err.value_or(ErrClosedPipe());
    }
    // What was received before the close stays readable: the channel gives its queued blocks,
    // then the end.
    rxc.Close();
    writeCh.Close();
    written.Notify();
    cancel();
    auto self = shared_from_this();
    auto send = [self]() -> Task<void> { co_await self->bestEffort(self->info.closeURL); };
    Spawn(executor, std::move(send));
  }

  Result<std::shared_ptr<httpclient::Request>> newRequest(
      std::string_view method, const std::string& url, context::ContextPtr reqCtx,
      std::string_view logicalPath, std::shared_ptr<const std::string> body = {}) {
    std::unique_ptr<httpclient::Reader> reader;
    if (body || method == "POST")
      reader = body ? std::make_unique<httpclient::BytesReader>(std::move(body), 0)
                    : std::make_unique<httpclient::BytesReader>(std::string());
    auto req = httpclient::NewRequest(std::move(reqCtx), method, url, std::move(reader));
    if (!req) return Fail(req.error());
    applyTunnelHeaders(**req, mode(), info.headerHost, info.auth.get(), logicalPath);
    return std::shared_ptr<httpclient::Request>(std::move(*req));
  }

  Task<void> bestEffort(std::string url) {
    if (!info.transport || url.empty() || info.headerHost.empty()) co_return;
    auto [c, cancelIt] = context::WithTimeout(context::Background(), 5s);
    // A pooled connection the server has closed meanwhile fails at once: one more try on a
    // fresh one, within the same 5 s.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto req = newRequest("POST", url, c, "/api/v1/upload");
      if (!req) break;
      auto resp = co_await info.transport->RoundTrip(*req);
      if (resp) {
        (void)co_await drainBody(**resp);
        break;
      }
      if (!isRetryableRequestError(resp.error())) break;
      closeIdleConnections(info.transport);
    }
    cancelIt();
  }

  // Waits `d`; false when the connection closed meanwhile.
  Task<bool> pause(std::chrono::milliseconds d) {
    auto st = co_await context::RunWithContext(ctx, SleepFor(d));
    co_return st.has_value() && !isClosed();
  }

  Task<void> pullLoop() {
    auto self = shared_from_this();
    const auto limit = poll ? std::chrono::seconds(30) : std::chrono::seconds(120);
    const std::string_view m = mode();
    for (;;) {
      if (isClosed()) co_return;
      int retries = 0;
      auto wait = 10ms;
      std::unique_ptr<httpclient::Response> resp;
      context::CancelFunc cancelPull;
      for (;;) {
        auto [pullCtx, cancelIt] = context::WithTimeout(ctx, limit);
        auto req = newRequest("GET", info.pullURL, pullCtx, "/stream");
        if (!req) {
          cancelIt();
          closeWithError(poll ? ErrClosedPipe()
                              : Error::Wrap(req.error(), "stream pull build request failed"));
          co_return;
        }
        auto r = co_await info.transport->RoundTrip(*req);
        if (isClosed()) {
          cancelIt();
          co_return;
        }
        if (!r) {
          cancelIt();
          if ((isDialError(r.error()) || isRetryableRequestError(r.error())) &&
              retries < kMaxRetries) {
            closeIdleConnections(info.transport);
            if (!co_await pause(wait)) co_return;
            wait = std::min(wait * 2, std::chrono::milliseconds(250));
            ++retries;
            continue;
          }
          closeWithError(Error::Wrap(r.error(), fmt::format("{} pull request failed", m)));
          co_return;
        }
        if ((*r)->StatusCode == 200) {
          resp = std::move(*r);
          cancelPull = cancelIt;
          break;
        }
        if (retryableStatus((*r)->StatusCode)) {
          (void)co_await drainBody(**r);
          cancelIt();
          closeIdleConnections(info.transport);
          if (!co_await pause(10ms)) co_return;
          retries = 1;
          wait = 20ms;
          continue;
        }
        const std::string status = (*r)->Status;
        (void)co_await drainBody(**r);
        cancelIt();
        closeWithError(Error::New(fmt::format("{} pull bad status: {}", m, status)));
        co_return;
      }
      bool gotData = false;
      std::optional<Error> bodyErr;
      if (!poll) {
        for (;;) {
          Bytes block = pullBlock();
          auto n = co_await resp->Body->Read(block);
          if (!n) {
            recycle(std::move(block));
            bodyErr = n.error();
            break;
          }
          gotData = true;
          // Named, not a temporary in the co_await: GCC 12 can destroy such a temporary twice.
          rxBlock got{std::move(block), *n};
          if (!co_await rxc.Send(std::move(got))) {
            resp->Body->Close();
            cancelPull();
            co_return;
          }
        }
      } else {
        std::string line;
        uint8_t buf[32768];
        for (;;) {
          auto n = co_await resp->Body->Read(buf);
          if (!n) {
            bodyErr = n.error();
            break;
          }
          bool failed = false;
          // Whole runs up to each newline, not byte by byte.
          for (size_t at = 0; at < *n && !failed;) {
            const auto* nl = static_cast<const uint8_t*>(std::memchr(buf + at, '\n', *n - at));
            const size_t end = nl != nullptr ? static_cast<size_t>(nl - buf) : *n;
            line.append(reinterpret_cast<const char*>(buf + at), end - at);
            at = end + (nl != nullptr ? 1 : 0);
            if (line.size() >= kPollLineLimit) {
              bodyErr = Error::Wrap(Error::New("token too long"), "poll pull scan failed");
              failed = true;
              break;
            }
            if (nl == nullptr) break;
            std::string_view text = line;
            while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
              text.remove_suffix(1);
            if (!text.empty()) {
              auto decoded = base64::Decode(text, base64::StdEncoding);
              if (!decoded) {
                bodyErr = Error::Wrap(decoded.error(), "poll pull decode failed");
                failed = true;
                break;
              }
              gotData = true;
              const size_t size = decoded->size();
              rxBlock got{std::move(*decoded), size};
              if (!co_await rxc.Send(std::move(got))) {
                resp->Body->Close();
                cancelPull();
                co_return;
              }
            }
            line.clear();
          }
          if (failed) break;
        }
        if (bodyErr && Error(*bodyErr).Text().starts_with("poll pull")) {
          resp->Body->Close();
          cancelPull();
          closeWithError(*bodyErr);
          co_return;
        }
      }
      resp->Body->Close();
      cancelPull();
      if (isClosed()) co_return;
      const Error& e = *bodyErr;
      // A pull that reached its own time limit while data flowed just ends; the next one
      // carries on, so long downloads survive.
      const bool next = e.Same(ErrEOF()) || Is(e, net::ErrUnexpectedEOF()) ||
                        isRetryableRequestError(e) || Is(e, context::ErrDeadlineExceeded());
      if (!next) {
        closeWithError(Error::Wrap(e, fmt::format("{} pull read failed", m)));
        co_return;
      }
      if (!poll && !gotData) {
        const bool open = co_await pause(25ms);
        if (!open) co_return;
      }
    }
  }

  // One POST of the batch; the batch stays when it fails. The request holds the batch itself,
  // not a copy of it, while it is sent.
  Task<Status> flush(std::string& batch) {
    if (batch.empty()) co_return Status{};
    auto [c, cancelIt] = context::WithTimeout(ctx, 20s);
    auto body = std::make_shared<const std::string>(std::move(batch));
    batch.clear();
    // A failed request may still be held by the transport: the batch comes back as a copy.
    auto giveBack = [&] { batch.assign(*body); };
    auto req = newRequest("POST", info.pushURL, c, "/api/v1/upload", body);
    if (!req) {
      cancelIt();
      giveBack();
      co_return Fail(req.error());
    }
    (*req)->Header.Set("Content-Type", poll ? "text/plain" : "application/octet-stream");
    auto resp = co_await info.transport->RoundTrip(*req);
    // The request and the readers made for resends are done with the bytes once it is answered.
    req->reset();
    if (!resp) {
      cancelIt();
      giveBack();
      co_return Fail(resp.error());
    }
    const int code = (*resp)->StatusCode;
    const std::string status = (*resp)->Status;
    (void)co_await drainBody(**resp);
    cancelIt();
    if (code != 200) {
      giveBack();
      co_return Fail(httpStatusError::make(status));
    }
    co_return Status{};
  }

  static int statusOf(const Error& e) {
    const std::string t = e.Text();
    if (!t.starts_with("bad status: ")) return 0;
    return std::atoi(t.c_str() + 12);
  }

  Task<Status> flushWithRetry(std::string& batch) {
    auto wait = 10ms;
    for (int count = 0;; ++count) {
      auto st = co_await flush(batch);
      if (st) co_return st;
      const Error& e = st.error();
      const int code = statusOf(e);
      const bool again =
          code != 0 ? retryableStatus(code) : (isDialError(e) || isRetryableRequestError(e));
      if (count > 11 || !again) co_return st;
      closeIdleConnections(info.transport);
      if (!co_await pause(wait)) co_return Fail(poll ? cause() : ErrClosedPipe());
      wait = std::min(wait * 2, std::chrono::milliseconds(250));
    }
  }

  Task<void> pushLoop() {
    auto self = shared_from_this();
    const auto period = poll ? 50ms : 25ms;
    const std::string failText = fmt::format("{} push flush failed", mode());
    std::string batch;
    size_t raw = 0;  // raw bytes in a poll batch
    auto due = std::chrono::steady_clock::now() + period;
    auto doFlush = [&]() -> Task<bool> {
      auto st = co_await flushWithRetry(batch);
      if (!st) {
        closeWithError(Error::Wrap(st.error(), failText));
        co_return false;
      }
      raw = 0;
      co_return true;
    };
    auto add = [&](Bytes block) -> Task<bool> {
      if (!poll) {
        if (!batch.empty() && batch.size() + block.size() > kPushBatch) {
          if (!co_await doFlush()) co_return false;
          due = std::chrono::steady_clock::now() + period;
        }
        // A batch that starts with a bulk block takes its whole room at once, not by doublings
        // that copy what it holds each time.
        if (batch.empty() && block.size() >= kBulkBlock) batch.reserve(kPushBatch);
        batch.append(reinterpret_cast<const char*>(block.data()), block.size());
        if (batch.size() >= kPushBatch) {
          if (!co_await doFlush()) co_return false;
          due = std::chrono::steady_clock::now() + period;
        }
        co_return true;
      }
      for (size_t at = 0; at < block.size(); at += kPollPiece) {
        const size_t n = std::min(kPollPiece, block.size() - at);
        std::string line =
            base64::Encode(std::span<const uint8_t>(block.data() + at, n), base64::StdEncoding);
        line += '\n';
        if (!batch.empty() &&
            (raw + n > kPushBatch || batch.size() + line.size() > kPushEncodedLimit)) {
          if (!co_await doFlush()) co_return false;
        }
        batch += line;
        raw += n;
      }
      if (raw >= kPushBatch) {
        if (!co_await doFlush()) co_return false;
        due = std::chrono::steady_clock::now() + period;
      }
      co_return true;
    };
    for (;;) {
      bool drained = false;
      while (!isClosed()) {
        auto block = writeCh.TryReceive();
        if (!block) {
          drained = true;
          break;
        }
        if (block->empty()) continue;
        if (!co_await add(std::move(*block))) co_return;
      }
      if (isClosed()) break;
      {
        std::lock_guard lock(mu);
        // Half-closed with every queued block taken.
        if (drained && writeClosed) break;
      }
      if (std::chrono::steady_clock::now() >= due) {
        if (!co_await doFlush()) co_return;
        due = std::chrono::steady_clock::now() + period;
        continue;
      }
      // A lost wake-up costs at most one timer period: the queue is looked at after either.
      (void)co_await (written.Wait() || SleepUntil(due));
    }
    if (isClosed()) {
      (void)co_await flush(batch);
      co_return;
    }
    (void)co_await flushWithRetry(batch);
    co_await bestEffort(info.finURL);
  }
};

splitConn::~splitConn() {
  (void)Close();
}

net::Awaitable<Result<size_t>> splitConn::Read(std::span<uint8_t> buffer) {
  while (readOff_ >= readEnd_) {
    auto block = co_await core_->rxc.Receive();
    if (!block) co_return Fail(core_->cause());
    readBuf_ = std::move(block->data);
    readOff_ = 0;
    readEnd_ = std::min(block->size, readBuf_.size());
    if (readEnd_ == 0) {
      core_->recycle(std::move(readBuf_));
      readBuf_ = {};
    }
  }
  const size_t n = std::min(buffer.size(), readEnd_ - readOff_);
  std::memcpy(buffer.data(), readBuf_.data() + readOff_, n);
  readOff_ += n;
  if (readOff_ == readEnd_) {
    // Drained: the block goes back to the pull at once, not held until the next one comes.
    core_->recycle(std::move(readBuf_));
    readBuf_ = {};
    readOff_ = readEnd_ = 0;
  }
  co_return n;
}

net::Awaitable<Result<size_t>> splitConn::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) co_return 0;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) co_return Fail(core_->closeErr.value_or(ErrClosedPipe()));
    if (core_->writeClosed) co_return Fail(ErrClosedPipe());
  }
  auto st = co_await core_->writeCh.Send(Bytes(bytes.begin(), bytes.end()));
  core_->written.Notify();
  if (!st) {
    std::lock_guard lock(core_->mu);
    if (core_->closed) co_return Fail(core_->closeErr.value_or(ErrClosedPipe()));
    co_return Fail(ErrClosedPipe());
  }
  co_return bytes.size();
}

Status splitConn::Close() {
  core_->closeWithError(std::nullopt);
  return {};
}

Status splitConn::CloseWrite() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->writeClosed || core_->closed) return {};
    core_->writeClosed = true;
  }
  core_->writeCh.Close();
  core_->written.Notify();
  return {};
}

// Gives the options a fresh early handshake, for a request that may follow one whose hello
// the server took (it would refuse the same hello as a replay).
Task<Status> renewEarly(TunnelDialOptions& options) {
  if (!options.EarlyHandshake || !options.EarlyHandshake->Renew) co_return Status{};
  auto renewed = co_await options.EarlyHandshake->Renew();
  if (!renewed) co_return Fail(renewed.error());
  options.EarlyHandshake = std::move(*renewed);
  co_return Status{};
}

// `options` gets the early handshake of the attempt that succeeded.
Task<Result<sessionDialInfo>> dialSession(
    const std::shared_ptr<httpclient::AlpnTransport>& transport, const httpClientTarget& target,
    std::string_view mode, TunnelDialOptions& options, context::ContextPtr ctx) {
  if (!transport) co_return Fail("nil http client");
  auto auth = newTunnelAuth(options.AuthKey);
  const std::string base = target.scheme + "://" + target.urlHost;
  const std::string sessionURL = base + joinPathRoot(options.PathRoot, "/session");
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (auto st = co_await renewEarly(options); !st) co_return Fail(st.error());
    }
    std::string authorizeURL = sessionURL;
    if (options.EarlyHandshake && !options.EarlyHandshake->RequestPayload.empty()) {
      auto withEarly = setEarlyDataQuery(authorizeURL, options.EarlyHandshake->RequestPayload);
      if (!withEarly) co_return Fail(withEarly.error());
      authorizeURL = std::move(*withEarly);
    }
    auto built = httpclient::NewRequest(ctx, "GET", authorizeURL);
    if (!built) co_return Fail(built.error());
    std::shared_ptr<httpclient::Request> req(std::move(*built));
    applyTunnelHeaders(*req, mode, target.headerHost, auth.get(), "/session");
    auto resp = co_await transport->RoundTrip(req);
    if (!resp) {
      if (attempt < 2 && (isDialError(resp.error()) || isRetryableRequestError(resp.error()))) {
        closeIdleConnections(transport);
        if (ctx->Err()) co_return Fail(resp.error());
        auto slept = co_await SleepFor(25ms);
        if (!slept) co_return Fail(resp.error());
        continue;
      }
      co_return Fail(resp.error());
    }
    const int code = (*resp)->StatusCode;
    const std::string status = (*resp)->Status;
    const std::string body = co_await drainBody(**resp);
    const std::string trimmed(
        std::string_view(body).substr(0, body.find_last_not_of(" \t\r\n") + 1));
    if (code == 200) {
      auto parsed = parseAuthorizeResponse(body);
      if (!parsed) co_return Fail(fmt::format("{} authorize failed: {:?}", mode, trimmed));
      if (parsed->token.empty()) co_return Fail(fmt::format("{} authorize empty token", mode));
      if (!parsed->earlyPayload.empty() && options.EarlyHandshake &&
          options.EarlyHandshake->HandleResponse) {
        auto st = co_await options.EarlyHandshake->HandleResponse(std::move(parsed->earlyPayload));
        if (!st) co_return Fail(st.error());
      }
      convert::QueryValues q;
      q.Add("token", parsed->token);
      const std::string tq = q.Encode();
      sessionDialInfo info;
      info.transport = transport;
      info.headerHost = target.headerHost;
      info.auth = auth;
      info.pushURL = base + joinPathRoot(options.PathRoot, "/api/v1/upload") + "?" + tq;
      info.pullURL = base + joinPathRoot(options.PathRoot, "/stream") + "?" + tq;
      info.finURL = info.pushURL + "&fin=1";
      info.closeURL = info.pushURL + "&close=1";
      co_return info;
    }
    const Error err =
        Error::New(fmt::format("{} authorize bad status: {} ({})", mode, status, trimmed));
    if (attempt >= 2 || code < 500) co_return Fail(err);
    if (ctx->Err()) co_return Fail(err);
    auto slept = co_await SleepFor(25ms);
    if (!slept) co_return Fail(err);
  }
}

Task<Result<std::unique_ptr<net::Conn>>> finishConn(std::unique_ptr<net::Conn> conn,
                                                    const TunnelDialOptions& options) {
  return applyEarlyHandshakeOrUpgrade(std::move(conn), options.EarlyHandshake, options.Upgrade);
}

Task<Result<std::unique_ptr<net::Conn>>> dialSplit(
    const std::shared_ptr<httpclient::AlpnTransport>& transport, const httpClientTarget& target,
    std::string_view mode, TunnelDialOptions options, context::ContextPtr ctx) {
  auto info = co_await dialSession(transport, target, mode, options, ctx);
  if (!info) co_return Fail(info.error());
  auto core = std::make_shared<splitConn::Core>(mode == "poll");
  core->info = std::move(*info);
  auto [connCtx, cancel] = context::WithCancel(context::Background());
  core->ctx = connCtx;
  core->cancel = cancel;
  core->executor = co_await asio::this_coro::executor;
  auto pullTask = [core]() -> Task<void> { co_await core->pullLoop(); };
  auto pushTask = [core]() -> Task<void> { co_await core->pushLoop(); };
  Spawn(core->executor, std::move(pullTask));
  Spawn(core->executor, std::move(pushTask));
  co_return co_await finishConn(std::make_unique<splitConn>(core), options);
}

Task<Result<std::unique_ptr<net::Conn>>> dialModes(
    const std::shared_ptr<httpclient::AlpnTransport>& transport, const httpClientTarget& target,
    const std::string& mode, const TunnelDialOptions& options, context::ContextPtr ctx) {
  if (mode == "stream" || mode == "poll")
    co_return co_await dialSplit(transport, target, mode, options, ctx);
  // "auto"
  auto [streamCtx, cancel] = context::WithTimeout(ctx, 3s);
  auto viaStream = co_await dialSplit(transport, target, "stream", options, streamCtx);
  cancel();
  if (viaStream) co_return std::move(*viaStream);
  // The stream attempt may have reached the server with its hello.
  TunnelDialOptions pollOptions = options;
  if (auto st = co_await renewEarly(pollOptions); !st) co_return Fail(st.error());
  auto viaPoll = co_await dialSplit(transport, target, "poll", std::move(pollOptions), ctx);
  if (viaPoll) co_return std::move(*viaPoll);
  co_return Fail(Error::WithCause(fmt::format("auto tunnel failed: stream: {}; poll: {}",
                                              viaStream.error().Text(), viaPoll.error().Text()),
                                  viaPoll.error()));
}

// The server's early answer rides in the upgrade response's "X-Sudoku-Early" header.
Task<Status> takeEarlyResponse(std::string_view head, ClientEarlyHandshake* early) {
  if (early == nullptr || !early->HandleResponse) co_return Status{};
  while (!head.empty()) {
    const size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(text::TrimSpace(line.substr(0, colon)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "x-sudoku-early") continue;
    auto bytes = base64::Decode(text::TrimSpace(line.substr(colon + 1)), base64::RawURLEncoding);
    if (!bytes) co_return Fail(bytes.error());
    co_return co_await early->HandleResponse(std::move(*bytes));
  }
  co_return Status{};
}

// The WebSocket tunnel: one upgrade request, then the stream in binary frames.
Task<Result<std::unique_ptr<net::Conn>>> dialWS(context::ContextPtr ctx, std::string serverAddress,
                                                const TunnelDialOptions& options) {
  std::string address(serverAddress);
  while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back())))
    address.pop_back();
  std::string scheme = options.TLSEnabled ? "wss" : "ws";
  if (address.find("://") != std::string::npos) {
    if (auto u = httpclient::ParseUrl(address)) {
      const std::string s = u->Scheme;  // the parser gives it in lower case
      if (s == "ws" || s == "wss") {
        scheme = s;
        address = u->Host;
      }
    }
  }
  std::string host, port;
  if (auto hp = net::SplitHostPort(address)) {
    host = hp->host;
    port = hp->port;
  } else {
    if (address.find(':') != std::string::npos)
      co_return Fail(Error::WithCause(
          fmt::format("invalid server address {:?}: {}", address, hp.error().Text()), hp.error()));
    host = address;
    port = scheme == "wss" ? "443" : "80";
  }
  auto target = targetFrom(host, port, scheme, options.HostOverride);
  if (!target) co_return Fail(target.error());
  std::string path = joinPathRoot(options.PathRoot, "/ws");
  auto auth = newTunnelAuth(options.AuthKey);
  std::string authHeader;
  convert::QueryValues query;
  if (auth) {
    const std::string token = auth->token("ws", "GET", "/ws", WallClock::now());
    authHeader = "Bearer " + token;
    query.Add("auth", token);
  }
  if (options.EarlyHandshake && !options.EarlyHandshake->RequestPayload.empty()) {
    query.Add("ed", base64::Encode(options.EarlyHandshake->RequestPayload, base64::RawURLEncoding));
  }
  if (!query.Empty()) path += "?" + query.Encode();
  auto raw = co_await options.DialContext(ctx, "tcp", target->dialAddress);
  if (!raw) co_return Fail(raw.error());
  std::unique_ptr<net::Conn> conn = std::move(*raw);
  if (scheme == "wss") {
    vmess::TLSConfig tlsConfig;
    tlsConfig.Host = target->serverName;
    tlsConfig.ClientFingerprint = "none";
    tlsConfig.NextProtos = {"http/1.1"};
    auto secured = co_await vmess::StreamTLSConn(ctx, std::move(conn), tlsConfig);
    if (!secured) co_return Fail(secured.error());
    conn = std::move(*secured);
  }
  uint8_t nonce[16];
  for (auto& b : nonce) b = static_cast<uint8_t>(headerDraw(256));
  const std::string key = base64::Encode(std::span<const uint8_t>(nonce, 16));
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: {}\r\nAccept-Language: "
      "{}\r\nAccept-Encoding: {}\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nUpgrade: "
      "websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\nSec-WebSocket-Version: "
      "13\r\nX-Sudoku-Tunnel: ws\r\nX-Sudoku-Version: 1\r\n",
      path, target->headerHost, kUserAgents[headerDraw(kUserAgents.size())],
      kAccepts[headerDraw(kAccepts.size())], kAcceptLanguages[headerDraw(kAcceptLanguages.size())],
      kAcceptEncodings[headerDraw(kAcceptEncodings.size())], key);
  if (!authHeader.empty()) request += "Authorization: " + authHeader + "\r\n";
  request += "\r\n";
  auto fail = [&conn](Error e) -> Result<std::unique_ptr<net::Conn>> {
    (void)conn->Close();
    return Fail(std::move(e));
  };
  auto handshake = [&]() -> Task<Result<std::vector<uint8_t>>> {
    auto w = co_await conn->Write(
        std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    if (!w) co_return Fail(w.error());
    net::BufReader reader(conn.get(), 4096);
    auto consumed = co_await ConsumeHeaderAny(reader);
    if (!consumed) co_return Fail(consumed.error());
    const std::string head(consumed->begin(), consumed->end());
    if (!head.starts_with("HTTP/1.1 101") && !head.starts_with("HTTP/1.0 101")) {
      const std::string line = head.substr(0, head.find('\r'));
      co_return Fail(fmt::format("websocket handshake failed: {}", line));
    }
    const std::string want = net::GetWebSocketSecAccept(key);
    if (head.find(want) == std::string::npos)
      co_return Fail("websocket handshake failed: bad Sec-WebSocket-Accept");
    if (auto st = co_await takeEarlyResponse(head, options.EarlyHandshake.get()); !st)
      co_return Fail(st.error());
    auto rest = reader.BufferedBytes();
    co_return std::vector<uint8_t>(rest.begin(), rest.end());
  };
  auto [hsCtx, cancel] = context::WithTimeout(ctx, 20s);
  auto buffered = co_await context::RunWithContext(hsCtx, handshake());
  cancel();
  if (!buffered) co_return fail(buffered.error());
  auto replay = std::make_unique<tunnelReplayConn>(std::move(conn), std::move(*buffered), false);
  auto ws = vmess::NewWebsocketConn(std::move(replay), vmess::Role::kClient);
  auto upgraded = co_await finishConn(std::move(ws), options);
  if (!upgraded) co_return Fail(upgraded.error());
  co_return std::move(*upgraded);
}

}  // namespace

Result<httpClientTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls,
                                                 std::string_view hostOverride) {
  auto hp = net::SplitHostPort(serverAddress);
  if (!hp)
    return Fail(Error::WithCause(
        fmt::format("invalid server address {:?}: {}", serverAddress, hp.error().Text()),
        hp.error()));
  return targetFrom(hp->host, hp->port, tls ? "https" : "http", hostOverride);
}

bool isDialError(const Error& err) {
  const std::string t = err.Text();
  return t.starts_with("dial ") || t.find("connect: ") != std::string::npos ||
         IsCode(err, std::make_error_code(std::errc::connection_refused));
}

bool isRetryableRequestError(const Error& err) {
  if (IsCanceled(err) || Is(err, context::ErrCanceled())) return false;
  if (Is(err, context::ErrDeadlineExceeded())) return false;
  if (Is(err, ErrEOF()) || Is(err, net::ErrUnexpectedEOF())) return true;
  std::string text = err.Text();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text.find("server closed idle connection") != std::string::npos) return true;
  if (IsCode(err, std::make_error_code(std::errc::broken_pipe)) ||
      IsCode(err, std::make_error_code(std::errc::connection_reset)))
    return true;
  if (Is(err, ErrClosedPipe()) || Is(err, ErrNetClosing())) return true;
  return err.IsTimeout();
}

Task<Result<std::unique_ptr<net::Conn>>> DialTunnel(context::ContextPtr ctx,
                                                    std::string serverAddress,
                                                    TunnelDialOptions options) {
  if (!options.DialContext) co_return Fail("httpmask: DialContext is nil");
  const std::string mode = normalizeTunnelMode(options.Mode);
  if (mode == "legacy") co_return Fail("legacy mode does not use http tunnel");
  if (mode == "ws") co_return co_await dialWS(std::move(ctx), std::move(serverAddress), options);
  auto target = normalizeHTTPDialTarget(serverAddress, options.TLSEnabled, options.HostOverride);
  if (!target) co_return Fail(target.error());
  std::optional<Error> err;
  auto transport = buildHTTPTransport(*target, options.DialContext, 32, &err);
  if (!transport) co_return Fail(*err);
  co_return co_await dialModes(transport, *target, mode, options, std::move(ctx));
}

Result<std::shared_ptr<TunnelClient>> TunnelClient::New(std::string_view serverAddress, bool tls,
                                                        std::string_view hostOverride,
                                                        TunnelDialFunc dial, int maxIdle) {
  if (!dial) return Fail("httpmask: DialContext is nil");
  auto target = normalizeHTTPDialTarget(serverAddress, tls, hostOverride);
  if (!target) return Fail(target.error());
  std::optional<Error> err;
  auto transport = buildHTTPTransport(*target, std::move(dial), maxIdle > 0 ? maxIdle : 32, &err);
  if (!transport) return Fail(*err);
  auto client = std::make_shared<TunnelClient>();
  client->transport = std::move(transport);
  client->target = std::move(*target);
  return client;
}

Task<Result<std::unique_ptr<net::Conn>>> TunnelClient::DialTunnel(context::ContextPtr ctx,
                                                                  TunnelDialOptions options) {
  if (!transport) co_return Fail("nil tunnel client");
  const std::string mode = normalizeTunnelMode(options.Mode);
  if (mode == "legacy") co_return Fail("legacy mode does not use http tunnel");
  if (mode == "ws") co_return Fail("ws mode does not support TunnelClient reuse");
  co_return co_await dialModes(transport, target, mode, options, std::move(ctx));
}

void TunnelClient::CloseIdleConnections() {
  closeIdleConnections(transport);
}

Task<Result<std::vector<uint8_t>>> ConsumeHeaderAny(net::BufReader& reader) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> line;
  for (;;) {
    auto b = co_await reader.ReadByte();
    if (!b) co_return Fail(b.error());
    out.push_back(*b);
    line.push_back(*b);
    if (out.size() > 32768) co_return Fail("http header too large");
    if (*b != '\n') continue;
    const bool empty = line.size() == 1 || (line.size() == 2 && line[0] == '\r');
    line.clear();
    if (empty) co_return out;
  }
}

}  // namespace tessik::sudoku::httpmask
