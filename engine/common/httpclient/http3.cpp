#include "common/httpclient/http3.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "common/httpclient/h3_session.h"
#include "common/httpclient/run_on.h"
#include "common/sync/mutex.h"

namespace tessik::httpclient {

const Error& ErrNoCachedConn() {
  static const Error& e = *new Error(Error::Sentinel("http3: no cached connection was available"));
  return e;
}

const Error& ErrHttp3ConnClosed() {
  return h3::ErrSessionClosed();
}

namespace {

using h3::H3Session;
using h3::H3Stream;

std::string H3Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fields that name a property of one connection have no place in HTTP/3 (RFC 9114, 4.2).
bool H3ConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" || lower == "te";
}

using h3::StreamFailure;
using h3::WaitRecv;
using h3::WaitSend;

// Feeds a request body into its stream, holding at most a few chunks ahead of nghttp3.
Task<void> PumpBody(std::shared_ptr<H3Session> session, std::shared_ptr<H3Stream> s,
                    std::shared_ptr<Request> req) {
  std::vector<uint8_t> chunk(16 * 1024);
  while (!s->closed) {
    if (s->queued >= h3::kMaxBufferedBody) {
      auto room = co_await context::RunWithContext(req->Ctx, WaitSend(s));
      if (!room) break;
      continue;
    }
    auto n = co_await req->Body->Read(chunk);
    if (!n) {
      if (Is(n.error(), ErrEOF())) {
        session->EndBody(*s);
        co_return;
      }
      break;
    }
    session->QueueBody(*s, std::vector<uint8_t>(chunk.begin(), chunk.begin() + *n));
  }
  if (!s->closed) session->AbortStream(*s, h3::kRequestCancelled);
}

Result<h3::Fields> RequestFields(const Request& req, bool hasBody) {
  h3::Fields fields;
  std::string method = req.Method == kMethodGet0RTT ? "GET" : req.Method;
  std::string authority = req.Host.empty() ? req.URL.Host : req.Host;
  if (authority.empty()) return Fail("http3: no Host in request URL");
  fields.emplace_back(":method", method);
  if (method == "CONNECT") {
    fields.emplace_back(":authority", authority);
  } else {
    fields.emplace_back(":scheme", req.URL.Scheme.empty() ? "https" : req.URL.Scheme);
    fields.emplace_back(":authority", authority);
    fields.emplace_back(":path", req.URL.RequestURI());
  }
  for (const auto& [name, values] : req.Header) {
    std::string lower = H3Lower(name);
    if (H3ConnectionSpecific(lower) || lower == "content-length") continue;
    for (const auto& value : values) {
      // An empty User-Agent asks for none at all.
      if (lower == "user-agent" && value.empty()) continue;
      if (!ValidHeaderFieldValue(value)) {
        return Fail(fmt::format("http3: invalid value of header field {}", name));
      }
      fields.emplace_back(lower, value);
    }
  }
  if (hasBody && req.ContentLength > 0) {
    fields.emplace_back("content-length", std::to_string(req.ContentLength));
  }
  return fields;
}

Result<std::unique_ptr<Response>> MakeResponse(std::shared_ptr<H3Session> session,
                                               std::shared_ptr<H3Stream> s,
                                               std::shared_ptr<Request> req) {
  auto resp = std::make_unique<Response>();
  std::string status = s->Field(":status");
  int code = 0;
  auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
  if (ec != std::errc() || end != status.data() + status.size() || code < 100 || code > 999) {
    session->AbortStream(*s, h3::kGeneralProtocolError);
    return Fail(fmt::format("http3: malformed response status {:?}", status));
  }
  resp->StatusCode = code;
  resp->Status = status;
  resp->Proto = "HTTP/3.0";
  resp->ProtoMajor = 3;
  resp->ProtoMinor = 0;
  for (const auto& [name, value] : s->fields) {
    if (!name.empty() && name[0] == ':') continue;
    resp->Header.Add(name, value);
  }
  if (std::string length = resp->Header.Get("Content-Length"); !length.empty()) {
    int64_t n = -1;
    auto [lend, lec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (lec == std::errc() && lend == length.data() + length.size() && n >= 0) {
      resp->ContentLength = n;
    }
  }
  resp->Body = h3::NewBody(session, s, req->Ctx, false);
  resp->Request = req;
  return resp;
}

}  // namespace

struct Http3ClientConn::Core {
  std::shared_ptr<H3Session> session;
  std::shared_ptr<quic::Connection> conn;
  std::atomic<bool> served{false};  // a request has been sent on it
};

Task<Result<std::shared_ptr<Http3ClientConn>>> Http3ClientConn::New(
    std::shared_ptr<quic::Connection> conn) {
  auto start =
      [](std::shared_ptr<quic::Connection> conn) -> Task<Result<std::shared_ptr<Http3ClientConn>>> {
    H3Session::Options options;
    auto session = H3Session::Start(conn, std::move(options));
    if (!session) co_return Fail(session.error());
    auto core = std::make_shared<Core>();
    core->session = std::move(*session);
    core->conn = std::move(conn);
    co_return std::shared_ptr<Http3ClientConn>(new Http3ClientConn(std::move(core)));
  };
  auto executor = conn->Executor();
  co_return co_await detail::RunOn(executor, start(std::move(conn)));
}

Http3ClientConn::~Http3ClientConn() {
  // Response bodies still being read (after a GOAWAY took the connection out of its pool)
  // finish first.
  auto session = core_->session;
  Spawn(session->Executor(), [session]() -> Task<void> {
    session->CloseWhenIdle();
    co_return;
  });
}

void Http3ClientConn::Close() {
  auto session = core_->session;
  Spawn(session->Executor(), [session]() -> Task<void> {
    session->Close();
    co_return;
  });
}

bool Http3ClientConn::CanTakeNewRequest() const {
  return core_->session->Usable();
}

bool Http3ClientConn::Idle() const {
  return core_->session->ActiveStreams() == 0;
}

const std::shared_ptr<quic::Connection>& Http3ClientConn::QuicConnection() const {
  return core_->conn;
}

namespace {

// A safe method's request without a body (RFC 9110, section 9.2.1; RFC 8470): its early
// data changes nothing on the server however often it arrives.
bool ReplaySafe(const Request& req, bool hasBody) {
  if (hasBody) return false;
  return req.Method == kMethodGet0RTT || req.Method == "GET" || req.Method == "HEAD" ||
         req.Method == "OPTIONS";
}

Task<Result<std::unique_ptr<Response>>> RoundTripOn(std::shared_ptr<H3Session> session,
                                                    std::shared_ptr<Request> req, bool reused) {
  if (!session->Usable()) co_return Fail(h3::ErrSessionClosed());
  bool hasBody = req->Body != nullptr && req->ContentLength != 0;
  auto fields = RequestFields(*req, hasBody);
  if (!fields) co_return Fail(fields.error());
  auto conn = session->Connection();
  if (req->Trace && req->Trace->GotConn) {
    req->Trace->GotConn({nullptr, reused, conn->LocalAddr(), conn->RemoteAddr()});
  }
  // On an early connection only a request that a replay cannot harm may leave before the
  // handshake, as 0-RTT: whoever captured the flight could send it again.
  if (!ReplaySafe(*req, hasBody)) {
    auto done = co_await context::RunWithContext(req->Ctx, conn->HandshakeComplete());
    if (!done) co_return Fail(done.error());
  }
  auto opened = conn->OpenStream();
  if (!opened && Is(opened.error(), quic::ErrTooManyStreams())) {
    opened = co_await context::RunWithContext(req->Ctx, conn->OpenStreamSync());
  }
  if (!opened) co_return Fail(opened.error());
  auto s = session->SubmitRequest(std::move(*opened), *fields, hasBody);
  if (!s) co_return Fail(s.error());
  if (hasBody) Spawn(session->Executor(), PumpBody(session, *s, req));
  while (!(*s)->headersDone && !(*s)->closed) {
    auto woke = co_await context::RunWithContext(req->Ctx, WaitRecv(*s));
    if (!woke) {
      session->AbortStream(**s, h3::kRequestCancelled);
      co_return Fail(woke.error());
    }
  }
  if (!(*s)->headersDone) co_return Fail(StreamFailure(**s));
  co_return MakeResponse(session, *s, req);
}

}  // namespace

Task<Result<std::unique_ptr<Response>>> Http3ClientConn::RoundTrip(std::shared_ptr<Request> req) {
  auto session = core_->session;
  const bool reused = core_->served.exchange(true);
  co_return co_await detail::RunOn(session->Executor(),
                                   RoundTripOn(session, std::move(req), reused));
}

// ---------------------------------------------------------------- Http3Transport

struct Http3Transport::Impl {
  Http3TransportOptions options;
  std::mutex mu;  // guards conns and closed; never held across a suspension
  std::unordered_map<std::string, std::shared_ptr<Http3ClientConn>> conns;
  bool closed = false;
  sync::Mutex dialMu;  // one dial at a time, so that concurrent requests share it

  std::shared_ptr<Http3ClientConn> Cached(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = conns.find(key);
    if (it == conns.end()) return nullptr;
    if (it->second->CanTakeNewRequest()) return it->second;
    conns.erase(it);
    return nullptr;
  }
};

Http3Transport::Http3Transport(Http3TransportOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

Http3Transport::~Http3Transport() {
  (void)CloseTransport();
}

namespace {

std::string DestinationKey(const Url& url) {
  std::string port = url.Port().empty() ? "443" : url.Port();
  std::string host = url.Hostname();
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Task<Result<std::shared_ptr<Http3ClientConn>>> DialConn(std::shared_ptr<Http3Transport::Impl> impl,
                                                        std::shared_ptr<Request> req,
                                                        std::string key) {
  auto guard = co_await impl->dialMu.Lock();
  if (!guard) co_return Fail(guard.error());
  if (auto cached = impl->Cached(key)) co_return cached;
  if (!impl->options.Dial) co_return Fail("http3: the transport has no dial function");
  auto settings = impl->options.TLSClientConfig
                      ? std::make_shared<tls::TlsSettings>(*impl->options.TLSClientConfig)
                      : std::make_shared<tls::TlsSettings>();
  settings->NextProtos = {"h3"};
  if (settings->ServerName.empty()) settings->ServerName = req->URL.Hostname();
  auto quicConn = co_await impl->options.Dial(req->Ctx, key, settings, impl->options.QuicConfig);
  if (!quicConn) co_return Fail(quicConn.error());
  auto conn = co_await Http3ClientConn::New(*quicConn);
  if (!conn) {
    (void)(*quicConn)->CloseWithError(h3::kInternalError, "");
    co_return Fail(conn.error());
  }
  std::lock_guard lock(impl->mu);
  if (impl->closed) {
    (*conn)->Close();
    co_return Fail(ErrNetClosing());
  }
  impl->conns[key] = *conn;
  co_return *conn;
}

}  // namespace

Task<Result<std::unique_ptr<Response>>> Http3Transport::RoundTrip(std::shared_ptr<Request> req) {
  return RoundTripOpt(std::move(req), {});
}

Task<Result<std::unique_ptr<Response>>> Http3Transport::RoundTripOpt(std::shared_ptr<Request> req,
                                                                     Http3RoundTripOpt opt) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) co_return Fail(ErrNetClosing());
  }
  if (req->URL.Scheme != "https") {
    co_return Fail(fmt::format("http3: unsupported protocol scheme: {}", req->URL.Scheme));
  }
  std::string key = DestinationKey(req->URL);
  auto conn = impl->Cached(key);
  if (!conn) {
    if (opt.OnlyCachedConn) co_return Fail(ErrNoCachedConn());
    auto dialed = co_await DialConn(impl, req, key);
    if (!dialed) co_return Fail(dialed.error());
    conn = *dialed;
  }
  co_return co_await conn->RoundTrip(std::move(req));
}

void Http3Transport::CloseIdleConnections() {
  std::vector<std::shared_ptr<Http3ClientConn>> idle;
  {
    std::lock_guard lock(impl_->mu);
    for (auto it = impl_->conns.begin(); it != impl_->conns.end();) {
      if (it->second->Idle()) {
        idle.push_back(std::move(it->second));
        it = impl_->conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : idle) c->Close();
}

Status Http3Transport::CloseTransport() {
  std::unordered_map<std::string, std::shared_ptr<Http3ClientConn>> all;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    all = std::move(impl_->conns);
    impl_->conns.clear();
  }
  for (auto& [key, c] : all) c->Close();
  return {};
}

}  // namespace tessik::httpclient
