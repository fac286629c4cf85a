// HTTP/1.1 serving, the choice between HTTP/1.1 and HTTP/2, and the h2c upgrade.

#include "common/httpserver/server.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>

#include "common/base64/base64.h"
#include "common/httpclient/h1_codec.h"
#include "common/net/stream_wrappers.h"
#include "common/sync/wakeup.h"
#include "component/tls/tls_conn.h"

namespace tessik::httpserver {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string_view Request::Path() const {
  std::string_view uri = RequestURI;
  return uri.substr(0, uri.find('?'));
}

const context::ContextPtr& Request::ClientGone() {
  if (WatchClient) std::exchange(WatchClient, nullptr)();
  return GoneContext;
}

Task<Status> ResponseWriter::WriteBuffer(buf::IOBuffer buffer) {
  auto n = co_await Write(buffer.Bytes());
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

Handler NotFoundHandler() {
  return [](ResponseWriter& w, Request&) -> Task<void> {
    static constexpr std::string_view kBody = "404 page not found\n";
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    co_await w.WriteHeader(404);
    (void)co_await w.Write({reinterpret_cast<const uint8_t*>(kBody.data()), kBody.size()});
  };
}

namespace {

constexpr size_t kReadChunk = 16 * 1024;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// True when the comma-separated list `values` holds `token` (case-insensitively).
bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (IEquals(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The registered reason phrase of the status; an unregistered code gets an empty phrase, which
// the protocol allows, rather than a made-up one.
std::string_view StatusText(int status) {
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

// The spelling a field name goes out with. The header table keeps canonical names, which turn
// the WebSocket fields into "Sec-Websocket-*"; they are written as the protocol spells them.
std::string WireName(const std::string& name) {
  constexpr std::string_view kCanonical = "Sec-Websocket-";
  if (!name.starts_with(kCanonical)) return name;
  return "Sec-WebSocket-" + name.substr(kCanonical.size());
}

struct RequestParser final : bhttp::basic_parser<true> {
  std::string method;
  std::string target;
  int version = 11;
  httpclient::Header fields;
  std::string body;
  bool headerSeen = false;

  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v,
                       beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (headerSeen) return;  // trailers are not kept
    fields.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override { headerSeen = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, beast::error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes,
                                 beast::error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// The connection's read side for HTTP/1.1: bytes read but not parsed yet, and the parser of
// the current request.
struct H1Reader {
  net::Conn* conn = nullptr;
  std::string pending;  // read, not yet given to the parser
  std::unique_ptr<RequestParser> parser;
  std::optional<Error> err;

  // Gives pending bytes to the parser; reads more when none are left. False on failure.
  Task<bool> Step() {
    if (pending.empty()) {
      std::string chunk(kReadChunk, '\0');
      auto n = co_await conn->Read({reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()});
      if (!n) {
        if (Is(n.error(), ErrEOF())) {
          // The parser may only hear of the end once it has seen bytes (a body that runs to
          // the end of the connection); a quiet end between requests is a plain EOF.
          if (parser->got_some()) {
            beast::error_code ec;
            parser->put_eof(ec);
            if (!ec && parser->is_done()) co_return true;
          }
          err = parser->got_some() ? Error::New("unexpected EOF") : ErrEOF();
        } else {
          err = n.error();
        }
        co_return false;
      }
      chunk.resize(*n);
      pending = std::move(chunk);
    }
    beast::error_code ec;
    size_t used = parser->put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
    pending.erase(0, used);
    if (ec && ec != bhttp::error::need_more) {
      err = ec == bhttp::error::header_limit ? Error::New("request header too large")
                                             : Errorf("malformed HTTP request: {}", ec.message());
      co_return false;
    }
    if (ec == bhttp::error::need_more && used == 0 && !pending.empty()) {
      // The parser wants more than what is here: read on, keeping what is pending.
      std::string chunk(kReadChunk, '\0');
      auto n = co_await conn->Read({reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()});
      if (!n) {
        err = n.error();
        co_return false;
      }
      pending.append(chunk.data(), *n);
    }
    co_return true;
  }
};

// Watches an HTTP/1.1 connection for its client's leaving while a handler runs, once the
// request was read to its end: one read, whose failure means the client is gone. Bytes it gets
// instead (the next request, sent early) are kept for the parser, and the watching ends there.
// The serving loop waits for that read before it reads on, so no read is ever cancelled.
struct H1Watch {
  asio::any_io_executor executor;
  H1Reader* reader = nullptr;
  context::CancelFunc gone;
  bool armed = false;    // ClientGone was called
  bool started = false;  // the read was started
  bool running = false;
  bool failed = false;
  sync::Wakeup done;

  // Starts the read once armed and the body is complete.
  void StartIfReady() {
    if (!armed || started || !reader->parser->is_done()) return;
    started = true;
    running = true;
    Spawn(executor, Read(this));
  }
  Task<void> Finished() {
    while (running) co_await done.Wait();
  }

 private:
  static Task<void> Read(H1Watch* self) {
    std::string chunk(kReadChunk, '\0');
    auto n =
        co_await self->reader->conn->Read({reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()});
    if (n) {
      self->reader->pending.append(chunk.data(), *n);
    } else {
      self->failed = true;
      self->gone();
    }
    self->running = false;
    self->done.Notify();
  }
};

class H1Body final : public httpclient::Body {
 public:
  H1Body(H1Reader* reader, H1Watch* watch) : reader_(reader), watch_(watch) {}
  void Close() override { closed_ = true; }
  bool Drained() const { return reader_->parser->is_done() && reader_->parser->body.empty(); }

 protected:
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    if (closed_) co_return Fail("http: read on closed request body");
    for (;;) {
      std::string& body = reader_->parser->body;
      if (!body.empty()) {
        size_t n = std::min(body.size(), buffer.size());
        std::memcpy(buffer.data(), body.data(), n);
        body.erase(0, n);
        co_return n;
      }
      if (reader_->parser->is_done()) {
        watch_->StartIfReady();
        co_return Fail(ErrEOF());
      }
      if (reader_->err) co_return Fail(*reader_->err);
      if (!co_await reader_->Step()) {
        watch_->gone();
        co_return Fail(*reader_->err);
      }
    }
  }

 private:
  H1Reader* reader_;
  H1Watch* watch_;
  bool closed_ = false;
};

class H1ResponseWriter final : public ResponseWriter,
                               public std::enable_shared_from_this<H1ResponseWriter> {
 public:
  H1ResponseWriter(net::Conn* conn, bool headRequest, bool close, context::CancelFunc gone)
      : conn_(conn), headRequest_(headRequest), close_(close), gone_(std::move(gone)) {}

  httpclient::Header& Header() override { return header_; }

  Task<Status> WriteHeader(int status) override {
    if (headerSent_ || hijacked_ || finished_) co_return Status{};
    co_return co_await Guarded(SendHead(status));
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (hijacked_ || finished_ || writing_) co_return Fail(ErrNetClosing());
    if (!headerSent_) {
      auto st = co_await Guarded(SendHead(200));
      if (!st) co_return Fail(st.error());
    }
    if (headRequest_ || bytes.empty()) co_return bytes.size();
    if (!chunked_) {
      // Written from the caller's buffer: a body of megabytes is not copied first.
      auto st = co_await Guarded(WriteSpan(bytes));
      if (!st) co_return Fail(st.error());
      co_return bytes.size();
    }
    std::string frame = httpclient::detail::ChunkPrefix(bytes.size());
    frame.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    frame += "\r\n";
    auto st = co_await Guarded(WriteAll(std::move(frame)));
    if (!st) co_return Fail(st.error());
    co_return bytes.size();
  }

  Task<Status> Flush() override {
    if (!headerSent_ && !hijacked_ && !finished_) co_return co_await Guarded(SendHead(200));
    co_return Status{};
  }

  std::shared_ptr<ResponseWriter> Shared() override { return shared_from_this(); }

  std::unique_ptr<net::Conn> Hijack() override {
    if (headerSent_ || hijacked_ || !take_) return nullptr;
    auto conn = take_();
    hijacked_ = conn != nullptr;
    return conn;
  }

  // After the handler: ends the response. False when the connection cannot serve another.
  Task<bool> Finish() {
    finished_ = true;
    // A write that a task left running finishes first; its bytes belong to this response.
    while (writing_) co_await idle_.Wait();
    if (hijacked_ || failed_) co_return false;
    if (!headerSent_) {
      // Nothing was written: an empty body, announced by its length.
      if (!header_.Has("Content-Length")) header_.Set("Content-Length", "0");
      auto sent = co_await SendHead(200);
      if (!sent) co_return false;
    } else if (chunked_ && !headRequest_) {
      // Named: GCC 12 mishandles a temporary argument of a coroutine awaited in a condition.
      std::string lastChunk = "0\r\n\r\n";
      auto sent = co_await WriteAll(std::move(lastChunk));
      if (!sent) co_return false;
    }
    co_return !close_;
  }

  void SetTake(std::function<std::unique_ptr<net::Conn>()> take) { take_ = std::move(take); }
  bool Hijacked() const { return hijacked_; }

 private:
  // One write at a time: marks it running for Finish.
  Task<Status> Guarded(Task<Status> op) {
    if (writing_) co_return Fail(ErrNetClosing());
    writing_ = true;
    auto st = co_await std::move(op);
    writing_ = false;
    if (!st) {
      failed_ = true;
      gone_();
    }
    idle_.Notify();
    co_return st;
  }

  Task<Status> WriteAll(std::string bytes) {
    co_return co_await WriteSpan({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }

  // The caller keeps `bytes` until the write ends.
  Task<Status> WriteSpan(std::span<const uint8_t> bytes) {
    auto written = co_await conn_->Write(bytes);
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }

  Task<Status> SendHead(int status) {
    headerSent_ = true;
    chunked_ = !header_.Has("Content-Length") && status >= 200 && status != 204 && status != 304;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    for (const auto& [name, values] : header_) {
      if (name == "Transfer-Encoding" || name == "Connection") continue;
      for (const auto& value : values) head += WireName(name) + ": " + value + "\r\n";
    }
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    if (close_) head += "Connection: close\r\n";
    head += "\r\n";
    co_return co_await WriteAll(std::move(head));
  }

  net::Conn* conn_;
  httpclient::Header header_;
  bool headRequest_;
  bool close_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool finished_ = false;
  bool writing_ = false;
  bool failed_ = false;
  sync::Wakeup idle_;
  std::function<std::unique_ptr<net::Conn>()> take_;
  context::CancelFunc gone_;
};

// What a hijacked connection reads first: the bytes the server had read past the request.
class HijackedConn final : public net::ConnWrapper {
 public:
  HijackedConn(std::unique_ptr<net::Conn> conn, std::string cached)
      : ConnWrapper(std::move(conn)), cached_(std::move(cached)) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (cached_.empty()) co_return co_await inner_->Read(out);
    size_t n = std::min(out.size(), cached_.size());
    std::memcpy(out.data(), cached_.data(), n);
    cached_.erase(0, n);
    co_return n;
  }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    auto n = co_await Read(buffer.FreeBytes());
    if (!n) co_return Fail(n.error());
    buffer.Extend(*n);
    co_return Status{};
  }
  bool ReaderReplaceable() const override { return cached_.empty(); }
  bool WriterReplaceable() const override { return true; }

 private:
  std::string cached_;
};

bool IsH2cUpgrade(const httpclient::Header& h) {
  return HasToken(h.Values("Upgrade"), "h2c") && HasToken(h.Values("Connection"), "Upgrade") &&
         HasToken(h.Values("Connection"), "HTTP2-Settings") &&
         h.Values("HTTP2-Settings").size() == 1;
}

Task<void> ServeHttp1(std::unique_ptr<net::Conn> conn, std::string cached, Handler handler,
                      ServerOptions options) {
  H1Reader reader;
  reader.conn = conn.get();
  reader.pending = std::move(cached);
  std::string remoteAddr;
  if (net::Addr remote = conn->RemoteAddr(); remote.IsIp()) remoteAddr = remote.String();
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    reader.parser = std::make_unique<RequestParser>();
    reader.parser->header_limit(static_cast<std::uint32_t>(options.MaxHeaderBytes));
    reader.parser->body_limit(boost::none);
    reader.parser->eager(false);
    while (!reader.parser->is_header_done()) {
      if (!co_await reader.Step()) {
        if (!Is(*reader.err, ErrEOF()) && reader.parser->got_some()) {
          static constexpr std::string_view kBad =
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
          (void)co_await conn->Write({reinterpret_cast<const uint8_t*>(kBad.data()), kBad.size()});
        }
        (void)conn->Close();
        co_return;
      }
    }
    auto& parser = *reader.parser;
    auto request = std::make_unique<Request>();
    request->Method = parser.method;
    request->RequestURI = parser.target;
    request->Header = parser.fields;
    request->Host = request->Header.Get("Host");
    request->ProtoMajor = parser.version / 10;
    request->ProtoMinor = parser.version % 10;
    request->Proto = fmt::format("HTTP/{}.{}", request->ProtoMajor, request->ProtoMinor);
    request->RemoteAddr = remoteAddr;
    request->LocalAddr = conn->LocalAddr();

    bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
    if (!hasBody && IsH2cUpgrade(request->Header)) {
      std::string_view encoded = request->Header.Values("HTTP2-Settings").front();
      while (encoded.ends_with('=')) encoded.remove_suffix(1);
      auto settings = base64::Decode(encoded, base64::RawURLEncoding);
      if (settings) {
        static constexpr std::string_view kSwitch =
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
        auto written = co_await conn->Write(
            {reinterpret_cast<const uint8_t*>(kSwitch.data()), kSwitch.size()});
        if (!written) {
          (void)conn->Close();
          co_return;
        }
        auto upgrade = std::make_unique<detail::H2cUpgrade>();
        request->Body = httpclient::EmptyBody();
        upgrade->request = std::move(request);
        upgrade->settings.assign(settings->begin(), settings->end());
        co_await detail::ServeHttp2(std::move(conn), std::move(reader.pending), std::move(handler),
                                    options, std::move(upgrade));
        co_return;
      }
    }

    bool close = !parser.keep_alive();
    H1Watch watch;
    watch.executor = executor;
    watch.reader = &reader;
    auto [gone, goneCancel] = context::WithCancel(context::Background());
    watch.gone = goneCancel;
    request->GoneContext = gone;
    request->WatchClient = [&watch] {
      watch.armed = true;
      watch.StartIfReady();
    };
    auto body = std::make_unique<H1Body>(&reader, &watch);
    H1Body* bodyView = body.get();
    request->Body = std::move(body);
    auto writer = std::make_shared<H1ResponseWriter>(conn.get(), request->Method == "HEAD", close,
                                                     goneCancel);
    bool taken = false;
    writer->SetTake([&]() -> std::unique_ptr<net::Conn> {
      // The watching read owns the connection's read side until it ends.
      if (watch.armed) return nullptr;
      taken = true;
      return std::make_unique<HijackedConn>(std::move(conn), std::move(reader.pending));
    });
    co_await handler(*writer, *request);
    if (taken) {
      goneCancel();
      co_return;
    }
    // What the loop reads of an unread body from here on is no watching.
    watch.armed = false;
    bool again = co_await writer->Finish();
    if (watch.running && !again) (void)conn->Close();
    co_await watch.Finished();
    goneCancel();
    if (watch.failed) again = false;
    if (again) {
      // Whatever the handler left unread of the body is skipped, so the next request parses.
      uint8_t sink[4096];
      while (!bodyView->Drained()) {
        auto n = co_await request->Body->Read(sink);
        if (!n) break;
      }
      again = bodyView->Drained();
    }
    request.reset();
    if (!again) {
      (void)conn->Close();
      co_return;
    }
  }
}

}  // namespace

Task<void> ServeConn(std::unique_ptr<net::Conn> conn, Handler handler, ServerOptions options) {
  if (auto* secured = dynamic_cast<tls::TlsConn*>(conn.get())) {
    if (!secured->HandshakeComplete()) {
      if (auto st = co_await secured->Handshake(); !st) {
        (void)conn->Close();
        co_return;
      }
    }
    if (secured->NegotiatedProtocol() == "h2") {
      co_await detail::ServeHttp2(std::move(conn), "", std::move(handler), options, nullptr);
      co_return;
    }
  }
  // Cleartext: the HTTP/2 preface, or an HTTP/1.1 request.
  std::string cached;
  while (cached.size() < kHttp2ClientPreface.size() && kHttp2ClientPreface.starts_with(cached)) {
    uint8_t chunk[kReadChunk];
    auto n = co_await conn->Read(chunk);
    if (!n) {
      (void)conn->Close();
      co_return;
    }
    cached.append(reinterpret_cast<const char*>(chunk), *n);
  }
  if (cached.starts_with(kHttp2ClientPreface)) {
    co_await detail::ServeHttp2(std::move(conn), std::move(cached), std::move(handler), options,
                                nullptr);
    co_return;
  }
  co_await ServeHttp1(std::move(conn), std::move(cached), std::move(handler), options);
}

}  // namespace tessik::httpserver
