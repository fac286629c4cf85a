#include "transport/sudoku/obfs/httpmask/tunnel_server.h"

#include <openssl/rand.h>

#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "common/base64/base64.h"
#include "common/convert/link_url.h"
#include "common/format.h"
#include "common/httpclient/url.h"
#include "common/net/io.h"
#include "common/net/stream_wrappers.h"
#include "common/net/websocket.h"
#include "transport/sudoku/obfs/httpmask/header.h"
#include "transport/vmess/websocket.h"

namespace tessik::sudoku::httpmask {

namespace {

using namespace std::chrono_literals;

constexpr size_t kHeaderLineLimit = 4096;
constexpr size_t kHeaderLimit = 32768;
constexpr size_t kPushLimit = 1 << 20;
constexpr size_t kPullPiece = 32 * 1024;
constexpr auto kPushWriteTimeout = 30s;
// How long the terminal chunk of a closed full-duplex answer may take to go out.
constexpr auto kFinishWriteTimeout = 5s;

// The head of a pull answer and of a full-duplex answer (177 bytes).
constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: "
    "chunked\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: "
    "keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
static_assert(kChunkedHead.size() == 177);

std::string_view trimSpaces(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

net::Awaitable<Status> writeAll(net::Conn& conn, std::string_view bytes) {
  auto w = co_await conn.Write(bytesOf(bytes));
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

// One HTTP/1.1 chunk in one write: the size line, the data and its line end.
net::Awaitable<Status> writeChunk(net::Conn& conn, std::span<const uint8_t> data) {
  std::string chunk = fmt::format("{:x}\r\n", data.size());
  chunk.append(reinterpret_cast<const char*>(data.data()), data.size());
  chunk += "\r\n";
  co_return co_await writeAll(conn, chunk);
}

// One line up to and including its LF, no longer than the reader's buffer.
net::Awaitable<Result<std::string>> readLine(net::BufReader& reader, size_t limit) {
  std::string line;
  for (;;) {
    if (line.size() >= limit) co_return Fail(net::ErrBufferFull());
    auto b = co_await reader.ReadByte();
    if (!b) co_return Fail(b.error());
    line.push_back(static_cast<char>(*b));
    if (*b == '\n') co_return line;
  }
}

std::string_view trimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The request body of a push or a full-duplex stream, read from the buffered reader.
class requestBody {
 public:
  enum class Framing { Length, Chunked, ToEnd };
  requestBody(net::BufReader* reader, Framing framing, uint64_t length)
      : reader_(reader), framing_(framing), left_(length) {}

  // The body's length when its header gave one.
  std::optional<uint64_t> KnownLength() const {
    if (framing_ != Framing::Length) return std::nullopt;
    return left_;
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) {
    if (done_ || out.empty()) co_return done_ ? Result<size_t>(Fail(ErrEOF())) : 0;
    switch (framing_) {
      case Framing::ToEnd:
        co_return co_await reader_->Read(out);
      case Framing::Length: {
        if (left_ == 0) {
          done_ = true;
          co_return Fail(ErrEOF());
        }
        auto n = co_await reader_->Read(out.first(std::min<uint64_t>(out.size(), left_)));
        if (!n) co_return Fail(n.error().Same(ErrEOF()) ? net::ErrUnexpectedEOF() : n.error());
        left_ -= *n;
        co_return *n;
      }
      case Framing::Chunked:
        break;
    }
    if (left_ == 0) {
      if (started_) {
        auto end = co_await readLine(*reader_, kHeaderLineLimit);
        if (!end) co_return Fail(end.error());
        if (!trimCRLF(*end).empty()) co_return Fail("malformed chunked encoding");
      }
      started_ = true;
      auto line = co_await readLine(*reader_, kHeaderLineLimit);
      if (!line)
        co_return Fail(line.error().Same(ErrEOF()) ? net::ErrUnexpectedEOF() : line.error());
      std::string_view size = trimSpaces(trimCRLF(*line));
      if (auto semi = size.find(';'); semi != std::string_view::npos) size = size.substr(0, semi);
      size = trimSpaces(size);
      uint64_t n = 0;
      if (size.empty() || size.size() > 15) co_return Fail("malformed chunked encoding");
      for (char c : size) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
        if (d < 0) co_return Fail("malformed chunked encoding");
        n = n * 16 + static_cast<uint64_t>(d);
      }
      if (n == 0) {
        for (;;) {  // the trailer, up to its empty line
          auto t = co_await readLine(*reader_, kHeaderLineLimit);
          if (!t) co_return Fail(t.error());
          if (trimCRLF(*t).empty()) break;
        }
        done_ = true;
        co_return Fail(ErrEOF());
      }
      left_ = n;
    }
    auto n = co_await reader_->Read(out.first(std::min<uint64_t>(out.size(), left_)));
    if (!n) co_return Fail(n.error().Same(ErrEOF()) ? net::ErrUnexpectedEOF() : n.error());
    left_ -= *n;
    co_return *n;
  }

 private:
  net::BufReader* reader_;
  Framing framing_;
  uint64_t left_;
  bool started_ = false;
  bool done_ = false;
};

Result<requestBody> newRequestBodyReader(const httpRequestHeader& header, net::BufReader* reader) {
  if (lower(header.get("transfer-encoding")).find("chunked") != std::string::npos)
    return requestBody(reader, requestBody::Framing::Chunked, 0);
  const std::string length(trimSpaces(header.get("content-length")));
  if (!header.headers.contains("content-length"))
    return requestBody(reader, requestBody::Framing::ToEnd, 0);
  uint64_t n = 0;
  if (length.empty() || length.size() > 18) return Fail("invalid content-length");
  for (char c : length) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Fail("invalid content-length");
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return requestBody(reader, requestBody::Framing::Length, n);
}

// The end of a full-duplex answer: its terminal chunk unless a write was cut short, then the
// socket's close.
Task<void> finishBodyAnswer(std::shared_ptr<net::Conn> raw, bool terminal) {
  if (terminal) {
    (void)raw->SetWriteDeadline(net::DeadlineAfter(kFinishWriteTimeout));
    (void)co_await writeAll(*raw, "0\r\n\r\n");
  }
  (void)raw->Close();
}

// The stream of a full-duplex POST: the request body one way, chunks of the answer the other.
// The socket is shared with the task that ends the answer after `Close`.
class bodyConn final : public CodecConn {
 public:
  bodyConn(std::shared_ptr<net::Conn> raw, std::unique_ptr<net::BufReader> reader,
           const httpRequestHeader& header, asio::any_io_executor executor)
      : CodecConn(std::make_unique<borrowedConn>(raw.get())),
        raw_(std::move(raw)),
        reader_(std::move(reader)),
        executor_(std::move(executor)) {
    reader_->SetSource(raw_.get());
    auto body = newRequestBodyReader(header, reader_.get());
    if (body) body_.emplace(std::move(*body));
  }
  ~bodyConn() override {
    if (!closed_.exchange(true)) (void)raw_->Close();
  }
  bool ok() const { return body_.has_value(); }
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (closed_) co_return Fail(ErrNetClosing());
    co_return co_await body_->Read(buffer);
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (closed_) co_return Fail(ErrNetClosing());
    if (bytes.empty()) co_return 0;
    writing_ = true;
    auto st = co_await writeChunk(*raw_, bytes);
    writing_ = false;
    if (!st) {
      broken_ = true;
      co_return Fail(st.error());
    }
    co_return bytes.size();
  }
  // The client learns the answer is complete, not cut: the terminal chunk goes before the
  // socket closes, on the connection's own executor, after this returns. A chunk still being
  // written (or one that failed) leaves the answer cut, as a chunk split by another would be
  // worse.
  Status Close() override {
    if (closed_.exchange(true)) return {};
    Spawn(executor_, finishBodyAnswer(raw_, !writing_ && !broken_));
    return {};
  }

 private:
  std::shared_ptr<net::Conn> raw_;
  std::unique_ptr<net::BufReader> reader_;
  std::optional<requestBody> body_;
  asio::any_io_executor executor_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> writing_{false};
  std::atomic<bool> broken_{false};
};

std::string newSessionToken() {
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof(raw)) != 1) return "";
  return base64::Encode(std::span<const uint8_t>(raw, sizeof(raw)), base64::RawURLEncoding);
}

bool inPathList(std::string_view path) {
  for (std::string_view p : kPaths) {
    if (p == path) return true;
  }
  return false;
}

}  // namespace

// What one accepted connection brought: the request head and what followed it.
struct TunnelServer::Request {
  std::unique_ptr<net::Conn> conn;
  std::unique_ptr<net::BufReader> reader;
  httpRequestHeader header;
  std::string headerBytes;

  // The header bytes and everything buffered after them.
  std::vector<uint8_t> replayBytes() const {
    std::vector<uint8_t> out(headerBytes.begin(), headerBytes.end());
    auto more = reader->BufferedBytes();
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  HandleOutcome handOn(bool rejected) {
    auto bytes = replayBytes();
    reader.reset();
    return {HandleResult::HandlePassThrough,
            std::make_unique<tunnelReplayConn>(std::move(conn), std::move(bytes), rejected),
            std::nullopt};
  }
  net::Awaitable<HandleOutcome> answer(int code, std::string_view text) {
    (void)co_await writeAll(*conn, simpleHTTPResponse(code, text));
    (void)conn->Close();
    co_return HandleOutcome{};
  }
};

net::Awaitable<Result<size_t>> tunnelReplayConn::Read(std::span<uint8_t> buffer) {
  if (!buf_.empty()) co_return buf_.take(buffer);
  co_return co_await inner_->Read(buffer);
}

bool IsHTTPMaskRejected(net::Layer* conn) {
  auto* r = net::FindCapability<HTTPMaskRejectedConn>(conn);
  return r != nullptr && r->IsHTTPMaskRejected();
}

std::string simpleHTTPResponse(int code, std::string_view body) {
  std::string text(trimCRLF(body));
  if (text.empty()) text = std::string(reasonPhrase(code));
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      code, reasonPhrase(code), text.size(), text);
}

bool looksLikeWebSocketUpgrade(const httpRequestHeader* header) {
  if (header == nullptr) return false;
  if (lower(trimSpaces(header->get("upgrade"))) != "websocket") return false;
  std::string_view conn =
      header->get("connection").empty() ? std::string_view() : header->headers.at("connection");
  while (!conn.empty()) {
    const size_t comma = conn.find(',');
    if (lower(trimSpaces(conn.substr(0, comma))) == "upgrade") return true;
    if (comma == std::string_view::npos) break;
    conn.remove_prefix(comma + 1);
  }
  return false;
}

std::shared_ptr<TunnelServer> TunnelServer::New(TunnelServerOptions options) {
  auto s = std::make_shared<TunnelServer>();
  s->mode_ = normalizeTunnelMode(options.mode);
  s->pathRoot_ = normalizePathRoot(options.pathRoot);
  s->passThroughOnReject_ = options.passThroughOnReject;
  s->auth_ = newTunnelAuth(options.authKey, options.authSkew);
  s->pullReadTimeout_ = options.pullReadTimeout > decltype(options.pullReadTimeout)::zero()
                            ? options.pullReadTimeout
                            : std::chrono::steady_clock::duration(10s);
  s->sessionTTL_ = options.sessionTTL > decltype(options.sessionTTL)::zero()
                       ? options.sessionTTL
                       : std::chrono::steady_clock::duration(120s);
  s->now_ = std::move(options.now);
  s->earlyHandshake_ = std::move(options.earlyHandshake);
  return s;
}

size_t TunnelServer::sessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

net::Awaitable<HandleOutcome> TunnelServer::HandleConn(std::unique_ptr<net::Conn> conn) {
  if (!conn) co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error::New("nil conn")};
  (void)conn->SetReadDeadline(net::DeadlineAfter(5s));
  std::vector<uint8_t> first(4);
  size_t got = 0;
  while (got < first.size()) {
    auto n = co_await conn->Read(std::span(first).subspan(got));
    if (!n) {
      (void)conn->SetReadDeadline(net::kNoDeadline);
      if (got == 0) co_return HandleOutcome{HandleResult::HandleDone, std::move(conn), n.error()};
      first.resize(got);
      co_return HandleOutcome{
          HandleResult::HandlePassThrough,
          std::make_unique<tunnelReplayConn>(std::move(conn), std::move(first), false),
          std::nullopt};
    }
    got += *n;
  }
  if (!LooksLikeHTTPRequestStart(first)) {
    (void)conn->SetReadDeadline(net::kNoDeadline);
    co_return HandleOutcome{
        HandleResult::HandlePassThrough,
        std::make_unique<tunnelReplayConn>(std::move(conn), std::move(first), false), std::nullopt};
  }
  Request req;
  req.reader = std::make_unique<net::BufReader>(conn.get(), kHeaderLineLimit);
  req.conn = std::move(conn);
  (void)req.reader->AppendData(first);
  // The request head; on any fault everything read so far is handed on.
  bool headerOK = false;
  {
    auto line = co_await readLine(*req.reader, kHeaderLineLimit);
    if (line) {
      req.headerBytes = *line;
      std::string_view l = trimCRLF(*line);
      const size_t s1 = l.find(' ');
      const size_t s2 = s1 == std::string_view::npos ? s1 : l.find(' ', s1 + 1);
      if (s2 != std::string_view::npos) {
        req.header.method = std::string(l.substr(0, s1));
        req.header.target = std::string(l.substr(s1 + 1, s2 - s1 - 1));
        req.header.proto = std::string(l.substr(s2 + 1));
        for (;;) {
          auto next = co_await readLine(*req.reader, kHeaderLineLimit);
          if (!next) break;
          req.headerBytes += *next;
          if (req.headerBytes.size() > kHeaderLimit) break;
          std::string_view h = trimCRLF(*next);
          if (h.empty()) {
            headerOK = true;
            break;
          }
          const size_t colon = h.find(':');
          if (colon == std::string_view::npos) continue;
          std::string name = lower(trimSpaces(h.substr(0, colon)));
          if (name.empty() || req.header.headers.contains(name)) continue;
          req.header.headers.emplace(std::move(name), std::string(trimSpaces(h.substr(colon + 1))));
        }
      }
    }
  }
  (void)req.conn->SetReadDeadline(net::kNoDeadline);
  if (!headerOK) co_return req.handOn(false);

  std::string requested = lower(trimSpaces(req.header.get("x-sudoku-tunnel")));
  if (requested.empty() && auth_) {
    auto url = httpclient::ParseUrl(req.header.target);
    if (url) {
      auto logical = stripPathRoot(pathRoot_, url->EncodedPath);
      if (logical && inPathList(*logical)) {
        std::string value = req.header.get("authorization");
        if (value.empty()) value = convert::ParseQuery(url->RawQuery).Get("auth");
        const auto t = now();
        const bool s = auth_->verifyValue(value, "stream", req.header.method, *logical, t);
        const bool p = auth_->verifyValue(value, "poll", req.header.method, *logical, t);
        if (s != p) requested = s ? "stream" : "poll";
      }
    }
  }
  if (requested.empty()) co_return req.handOn(false);
  const bool any = mode_ == "auto";
  if (requested == "ws" && (mode_ == "ws" || any)) co_return co_await handleWS(req);
  if (requested == "poll" && (mode_ == "poll" || any)) co_return co_await handleSplit(req, "poll");
  if (requested == "stream" && (mode_ == "stream" || any))
    co_return co_await handleSplit(req, "stream");
  co_return co_await refuse(req, 404, "not found");
}

net::Awaitable<HandleOutcome> TunnelServer::refuse(Request& req, int code, std::string_view text) {
  if (passThroughOnReject_) co_return req.handOn(true);
  co_return co_await req.answer(code, text);
}

net::Awaitable<HandleOutcome> TunnelServer::handleSplit(Request& req, const std::string& mode) {
  auto url = httpclient::ParseUrl(req.header.target);
  if (!url || !req.header.target.starts_with("/"))
    co_return co_await refuse(req, 400, "bad request");
  auto logical = stripPathRoot(pathRoot_, url->EncodedPath);
  if (!logical || !inPathList(*logical)) co_return co_await refuse(req, 404, "not found");
  const auto query = convert::ParseQuery(url->RawQuery);
  std::string value = req.header.get("authorization");
  if (value.empty()) value = query.Get("auth");
  if (!verifyToken(auth_.get(), value, mode, req.header.method, *logical, now()))
    co_return co_await refuse(req, 404, "not found");
  const std::string token = query.Get("token");
  const bool hasToken = query.Has("token");
  const bool closeSet = query.Get("close") == "1";
  const bool finSet = query.Get("fin") == "1";
  const std::string method = upper(req.header.method);

  if (method == "GET") {
    if (!hasToken) {
      if (*logical != "/session") co_return co_await refuse(req, 400, "bad request");
      auto ed = parseEarlyDataQuery(url->RawQuery);
      if (!ed) co_return co_await refuse(req, 400, "bad request");
      co_return co_await authorize(req, std::move(*ed));
    }
    if (*logical != "/stream") co_return co_await refuse(req, 400, "bad request");
    if (passThroughOnReject_ && !sessionHas(token))
      co_return co_await refuse(req, 404, "not found");
    co_return co_await pull(req, mode, token);
  }
  if (method == "POST") {
    if (hasToken && *logical == "/api/v1/upload") {
      if (passThroughOnReject_ && !sessionHas(token))
        co_return co_await refuse(req, 404, "not found");
      if (closeSet) {
        sessionClose(token);
        co_return co_await req.answer(200, "OK");
      }
      if (finSet) {
        sessionCloseWrite(token);
        co_return co_await req.answer(200, "OK");
      }
      co_return co_await push(req, mode, token);
    }
    if (mode == "stream") co_return co_await fullDuplex(req);
    co_return co_await refuse(req, 400, "bad request");
  }
  co_return co_await refuse(req, 400, "bad request");
}

net::Awaitable<Result<std::optional<PreparedServerEarlyHandshake>>> TunnelServer::prepareEarly(
    std::vector<uint8_t> payload) {
  if (payload.empty() || !earlyHandshake_ || !earlyHandshake_->Prepare)
    co_return std::optional<PreparedServerEarlyHandshake>();
  auto prepared = co_await earlyHandshake_->Prepare(std::move(payload));
  if (!prepared) co_return Fail(prepared.error());
  co_return std::optional<PreparedServerEarlyHandshake>(std::move(*prepared));
}

// The tunnel's end keyed by the early handshake, reporting the user it established.
static Result<std::unique_ptr<net::Conn>> wrapEarlyTunnelEnd(
    const PreparedServerEarlyHandshake& prepared, std::unique_ptr<net::Conn> tunnelEnd) {
  if (!prepared.WrapConn) return tunnelEnd;
  auto wrapped = prepared.WrapConn(std::move(tunnelEnd));
  if (!wrapped) return Fail(wrapped.error());
  return std::unique_ptr<net::Conn>(
      std::make_unique<earlyHandshakeConn>(std::move(*wrapped), prepared.UserHash));
}

net::Awaitable<HandleOutcome> TunnelServer::authorize(Request& req, std::vector<uint8_t> early) {
  const std::string token = newSessionToken();
  if (token.empty()) co_return co_await req.answer(500, "internal error");
  // A payload the early handshake refuses is a probe: answered (or handed on) as a refusal.
  auto prepared = co_await prepareEarly(std::move(early));
  if (!prepared) co_return co_await refuse(req, 404, "not found");
  auto [tunnelEndRaw, sessionEnd] = newHalfPipe();
  std::unique_ptr<net::Conn> tunnelEnd = std::move(tunnelEndRaw);
  std::string earlyAnswer;
  if (*prepared) {
    auto wrapped = wrapEarlyTunnelEnd(**prepared, std::move(tunnelEnd));
    if (!wrapped) {
      (void)sessionEnd->Close();
      co_return co_await req.answer(500, "internal error");
    }
    tunnelEnd = std::move(*wrapped);
    if (!(*prepared)->ResponsePayload.empty()) {
      earlyAnswer = "\ned=" + base64::Encode((*prepared)->ResponsePayload, base64::RawURLEncoding);
    }
  }
  {
    std::lock_guard lock(mu_);
    sessions_[token] = tunnelSession{std::shared_ptr<halfPipeConn>(std::move(sessionEnd)),
                                     std::chrono::steady_clock::now()};
  }
  reapLater(token);
  const std::string body = "token=" + std::string(trimCRLF(token)) + earlyAnswer;
  const std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: "
      "no-store\r\nPragma: no-cache\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  (void)co_await writeAll(*req.conn, answer);
  (void)req.conn->Close();
  co_return HandleOutcome{HandleResult::HandleStartTunnel, std::move(tunnelEnd), std::nullopt};
}

net::Awaitable<HandleOutcome> TunnelServer::push(Request& req, const std::string& mode,
                                                 const std::string& token) {
  auto session = sessionGet(token);
  if (!session) co_return co_await req.answer(403, "forbidden");
  auto body = newRequestBodyReader(req.header, req.reader.get());
  if (!body) co_return co_await req.answer(400, "bad request");
  // A push with a length within the limit (every push of our client) is read straight into
  // storage of that size, in the reads the socket gives; others are gathered piece by piece
  // until they end or pass the limit.
  std::unique_ptr<uint8_t[]> sized;
  std::string gathered;
  std::string_view data;
  const auto known = body->KnownLength();
  if (known && *known <= kPushLimit) {
    const size_t size = static_cast<size_t>(*known);
    sized = std::make_unique_for_overwrite<uint8_t[]>(size);
    for (size_t at = 0; at < size;) {
      auto n = co_await body->Read(std::span(sized.get() + at, size - at));
      if (!n) co_return co_await req.answer(400, "bad request");
      at += *n;
    }
    data = std::string_view(reinterpret_cast<const char*>(sized.get()), size);
  } else {
    std::vector<uint8_t> piece(32 * 1024);
    for (;;) {
      auto n = co_await body->Read(piece);
      if (!n) {
        if (n.error().Same(ErrEOF())) break;
        co_return co_await req.answer(400, "bad request");
      }
      gathered.append(reinterpret_cast<const char*>(piece.data()), *n);
      if (gathered.size() > kPushLimit) co_return co_await req.answer(413, "too large");
    }
    data = gathered;
  }
  auto deliver = [&session](std::span<const uint8_t> bytes) -> net::Awaitable<bool> {
    if (bytes.empty()) co_return true;
    (void)session->SetWriteDeadline(net::DeadlineAfter(kPushWriteTimeout));
    auto w = co_await session->Write(bytes);
    (void)session->SetWriteDeadline(net::kNoDeadline);
    co_return w.has_value();
  };
  if (mode == "stream") {
    if (!co_await deliver(bytesOf(data))) {
      sessionClose(token);
      co_return co_await req.answer(410, "gone");
    }
  } else {
    std::string_view rest = data;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = trimSpaces(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      auto decoded = base64::Decode(line, base64::StdEncoding);
      if (!decoded) co_return co_await req.answer(400, "bad request");
      if (!co_await deliver(*decoded)) {
        sessionClose(token);
        co_return co_await req.answer(410, "gone");
      }
    }
  }
  co_return co_await req.answer(200, "OK");
}

net::Awaitable<HandleOutcome> TunnelServer::pull(Request& req, const std::string& mode,
                                                 const std::string& token) {
  auto session = sessionGet(token);
  if (!session) co_return co_await req.answer(403, "forbidden");
  if (auto st = co_await writeAll(*req.conn, kChunkedHead); !st) {
    (void)req.conn->Close();
    co_return HandleOutcome{HandleResult::HandleDone, nullptr, st.error()};
  }
  // In mode "stream" each read lands between room for its chunk's size line and its CRLF, so
  // the chunk goes out from where it was read, in one write.
  constexpr size_t kSizeRoom = 8;
  std::vector<uint8_t> frame(kSizeRoom + kPullPiece + 2);
  const std::span<uint8_t> piece = std::span(frame).subspan(kSizeRoom, kPullPiece);
  bool writeFailed = false;
  for (;;) {
    (void)session->SetReadDeadline(net::DeadlineAfter(pullReadTimeout_));
    auto n = co_await session->Read(piece);
    if (!n) {
      const Error& e = n.error();
      const bool timeout = e.IsTimeout();
      if (timeout && mode == "poll") (void)co_await writeChunk(*req.conn, bytesOf("\n"));
      const bool keep =
          timeout || e.Same(ErrEOF()) || e.Same(ErrClosedPipe()) || Is(e, ErrNetClosing());
      if (!keep) sessionClose(token);
      break;
    }
    Status st;
    if (mode == "stream") {
      const std::string size = fmt::format("{:x}\r\n", *n);
      const size_t start = kSizeRoom - size.size();
      std::memcpy(frame.data() + start, size.data(), size.size());
      std::memcpy(frame.data() + kSizeRoom + *n, "\r\n", 2);
      st = co_await writeAll(*req.conn,
                             std::string_view(reinterpret_cast<const char*>(frame.data()) + start,
                                              size.size() + *n + 2));
    } else {
      std::string line =
          base64::Encode(std::span<const uint8_t>(piece.data(), *n), base64::StdEncoding);
      line += '\n';
      st = co_await writeChunk(*req.conn, bytesOf(line));
    }
    // The piece is out of the session and the client got some unknown part of it: a later pull
    // would carry the stream on with a hole in it, which the client can only take as garbage.
    // Ending the session makes its next pull fail with a clear refusal instead.
    if (!st) {
      writeFailed = true;
      sessionClose(token);
      break;
    }
  }
  (void)session->SetReadDeadline(net::kNoDeadline);
  if (!writeFailed) (void)co_await writeAll(*req.conn, "0\r\n\r\n");
  (void)req.conn->Close();
  co_return HandleOutcome{};
}

net::Awaitable<HandleOutcome> TunnelServer::fullDuplex(Request& req) {
  if (auto st = co_await writeAll(*req.conn, kChunkedHead); !st) {
    (void)req.conn->Close();
    co_return HandleOutcome{HandleResult::HandleDone, nullptr, st.error()};
  }
  auto conn = std::make_unique<bodyConn>(std::shared_ptr<net::Conn>(std::move(req.conn)),
                                         std::move(req.reader), req.header,
                                         co_await asio::this_coro::executor);
  if (!conn->ok()) {
    (void)conn->Close();
    co_return HandleOutcome{HandleResult::HandleDone, nullptr,
                            Error::New("invalid content-length")};
  }
  co_return HandleOutcome{HandleResult::HandleStartTunnel, std::move(conn), std::nullopt};
}

net::Awaitable<HandleOutcome> TunnelServer::handleWS(Request& req) {
  auto url = httpclient::ParseUrl(req.header.target);
  if (!url || !req.header.target.starts_with("/"))
    co_return co_await refuse(req, 400, "bad request");
  auto logical = stripPathRoot(pathRoot_, url->EncodedPath);
  if (!logical || *logical != "/ws") co_return co_await refuse(req, 404, "not found");
  if (upper(trimSpaces(req.header.method)) != "GET")
    co_return co_await refuse(req, 400, "bad request");
  if (!looksLikeWebSocketUpgrade(&req.header)) co_return co_await refuse(req, 400, "bad request");
  std::string value = req.header.get("authorization");
  if (value.empty()) value = convert::ParseQuery(url->RawQuery).Get("auth");
  if (!verifyToken(auth_.get(), value, "ws", req.header.method, *logical, now()))
    co_return co_await refuse(req, 404, "not found");
  auto ed = parseEarlyDataQuery(url->RawQuery);
  if (!ed) co_return co_await refuse(req, 400, "bad request");
  auto prepared = co_await prepareEarly(std::move(*ed));
  if (!prepared) co_return co_await refuse(req, 404, "not found");
  const std::string key(trimSpaces(req.header.get("sec-websocket-key")));
  if (key.empty()) {
    // The upgrade itself fails: no answer of the tunnel's own.
    (void)req.conn->Close();
    co_return HandleOutcome{};
  }
  std::string answer = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: {}\r\n",
      net::GetWebSocketSecAccept(key));
  if (*prepared && !(*prepared)->ResponsePayload.empty()) {
    answer +=
        "X-Sudoku-Early: " + base64::Encode((*prepared)->ResponsePayload, base64::RawURLEncoding) +
        "\r\n";
  }
  answer += "\r\n";
  if (auto st = co_await writeAll(*req.conn, answer); !st) {
    (void)req.conn->Close();
    co_return HandleOutcome{};
  }
  auto more = req.reader->BufferedBytes();
  std::vector<uint8_t> buffered(more.begin(), more.end());
  req.reader.reset();
  auto replay = std::make_unique<tunnelReplayConn>(std::move(req.conn), std::move(buffered), false);
  std::unique_ptr<net::Conn> ws = vmess::NewWebsocketConn(std::move(replay), vmess::Role::kServer);
  if (*prepared) {
    auto wrapped = wrapEarlyTunnelEnd(**prepared, std::move(ws));
    if (!wrapped) co_return HandleOutcome{};
    ws = std::move(*wrapped);
  }
  co_return HandleOutcome{HandleResult::HandleStartTunnel, std::move(ws), std::nullopt};
}

std::shared_ptr<halfPipeConn> TunnelServer::sessionGet(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  it->second.lastActive = std::chrono::steady_clock::now();
  return it->second.conn;
}

bool TunnelServer::sessionHas(const std::string& token) const {
  std::lock_guard lock(mu_);
  return sessions_.contains(token);
}

void TunnelServer::sessionClose(const std::string& token) {
  std::shared_ptr<halfPipeConn> conn;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    conn = std::move(it->second.conn);
    sessions_.erase(it);
  }
  (void)conn->Close();
}

void TunnelServer::closeAllSessions() {
  std::map<std::string, tunnelSession> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(sessions_);
  }
  for (auto& [token, session] : taken) (void)session.conn->Close();
}

void TunnelServer::sessionCloseWrite(const std::string& token) {
  if (auto conn = sessionGet(token)) (void)conn->CloseWrite();
}

void TunnelServer::reapLater(std::string token) {
  std::weak_ptr<TunnelServer> weak = weak_from_this();
  auto ttl = sessionTTL_;
  auto reaper = [weak, token = std::move(token), ttl]() -> Task<void> {
    auto wait = ttl;
    for (;;) {
      if (!co_await SleepFor(wait)) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      std::shared_ptr<halfPipeConn> expired;
      {
        std::lock_guard lock(self->mu_);
        auto it = self->sessions_.find(token);
        if (it == self->sessions_.end()) co_return;
        const auto idle = std::chrono::steady_clock::now() - it->second.lastActive;
        if (idle >= ttl) {
          expired = std::move(it->second.conn);
          self->sessions_.erase(it);
        } else {
          wait = std::max<std::chrono::steady_clock::duration>(ttl - idle, 50ms);
        }
      }
      if (expired) {
        (void)expired->Close();
        co_return;
      }
    }
  };
  Spawn(Workers::Default().Next(), std::move(reaper));
}

}  // namespace tessik::sudoku::httpmask
