#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "common/httpclient/h3_session.h"
#include "common/httpserver/http3.h"
#include "common/sync/wakeup.h"
#include "context/context.h"

namespace tessik::httpserver {

namespace {

using httpclient::h3::H3Session;
using httpclient::h3::H3Stream;
namespace h3 = httpclient::h3;

bool NoResponseBody(const std::string& method, int status) {
  return method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
}

class H3ResponseWriter final : public ResponseWriter,
                               public std::enable_shared_from_this<H3ResponseWriter> {
 public:
  H3ResponseWriter(std::shared_ptr<H3Session> session, std::shared_ptr<H3Stream> s,
                   std::string method)
      : session_(std::move(session)), s_(std::move(s)), method_(std::move(method)) {}

  httpclient::Header& Header() override { return header_; }

  Task<Status> WriteHeader(int status) override { co_return SendHeader(status); }

  Task<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    auto self = shared_from_this();
    if (auto st = SendHeader(200); !st) co_return Fail(st.error());
    if (ended_ || s_->closed) co_return Fail(ErrNetClosing());
    if (!hasBody_) co_return bytes.size();
    size_t done = 0;
    while (done < bytes.size()) {
      if (s_->closed) co_return Fail(ErrNetClosing());
      if (s_->queued >= h3::kMaxBufferedBody) {
        co_await s_->sendWake.Wait();
        continue;
      }
      size_t n = std::min(bytes.size() - done, size_t{64 * 1024});
      session_->QueueBody(*s_,
                          std::vector<uint8_t>(bytes.begin() + done, bytes.begin() + done + n));
      done += n;
    }
    co_return done;
  }

  Task<Status> Flush() override {
    if (auto st = SendHeader(200); !st) co_return Fail(st.error());
    co_return Status{};
  }

  std::shared_ptr<ResponseWriter> Shared() override { return shared_from_this(); }

  // The handler returned: the response ends here.
  void Finish() {
    if (ended_) return;
    (void)SendHeader(200);
    ended_ = true;
    if (hasBody_) session_->EndBody(*s_);
  }

 private:
  Status SendHeader(int status) {
    if (headerSent_) return {};
    headerSent_ = true;
    if (status < 100 || status > 999) status = 500;
    h3::Fields fields;
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& [name, values] : header_) {
      std::string lower(name);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" ||
          lower == "upgrade" || lower == "proxy-connection") {
        continue;
      }
      for (const auto& v : values) {
        if (httpclient::ValidHeaderFieldValue(v)) fields.emplace_back(lower, v);
      }
    }
    hasBody_ = !NoResponseBody(method_, status);
    return session_->SubmitResponse(*s_, fields, hasBody_);
  }

  std::shared_ptr<H3Session> session_;
  std::shared_ptr<H3Stream> s_;
  std::string method_;
  httpclient::Header header_;
  bool headerSent_ = false;
  bool hasBody_ = true;
  bool ended_ = false;
};

struct ServeState {
  Handler handler;
  size_t running = 0;
  sync::Wakeup idle;
};

Task<void> RunHandler(std::shared_ptr<ServeState> state, std::shared_ptr<H3Session> session,
                      std::shared_ptr<H3Stream> s) {
  // Started from inside nghttp3's header callback: the handler runs once that has returned,
  // so that nothing it does reaches back into nghttp3 while it parses.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto req = std::make_unique<Request>();
  req->Method = s->Field(":method");
  req->RequestURI = s->Field(":path");
  req->Host = s->Field(":authority");
  req->Proto = "HTTP/3.0";
  req->ProtoMajor = 3;
  req->ProtoMinor = 0;
  for (const auto& [name, value] : s->fields) {
    if (!name.empty() && name[0] != ':') req->Header.Add(name, value);
  }
  auto conn = session->Connection();
  net::Addr remote = conn->RemoteAddr();
  if (remote.IsIp()) req->RemoteAddr = remote.String();
  req->LocalAddr = conn->LocalAddr();
  req->Body = h3::NewBody(session, s, context::Background(), true);
  // The client is gone once its stream is: reset, or the connection lost.
  auto executor = co_await asio::this_coro::executor;
  auto [gone, goneCancel] = context::WithCancel(context::Background());
  req->GoneContext = gone;
  if (s->closed) {
    goneCancel();
  } else {
    // Often inside an nghttp3 callback: what the context's end runs comes after it.
    s->onClosed = [executor, goneCancel] { asio::post(executor, goneCancel); };
  }
  auto writer = std::make_shared<H3ResponseWriter>(session, s, req->Method);
  co_await state->handler(*writer, *req);
  s->onClosed = nullptr;
  goneCancel();
  writer->Finish();
  // A handler may have taken the body (a tunnel keeps it); it closes it itself then.
  if (req->Body) req->Body->Close();
  if (--state->running == 0) state->idle.Notify();
}

}  // namespace

Task<void> ServeHttp3(std::shared_ptr<quic::Connection> conn, Handler handler,
                      Http3ServerOptions options) {
  auto state = std::make_shared<ServeState>();
  state->handler = std::move(handler);
  H3Session::Options sessionOptions;
  sessionOptions.server = true;
  sessionOptions.maxFieldSectionSize = options.MaxHeaderBytes;
  sessionOptions.maxIncomingStreams = options.MaxIncomingStreams;
  sessionOptions.hijack = std::move(options.StreamHijacker);
  auto executor = conn->Executor();
  sessionOptions.onRequest = [state, executor](std::shared_ptr<H3Session> session,
                                               std::shared_ptr<H3Stream> s) {
    ++state->running;
    Spawn(executor, RunHandler(state, std::move(session), std::move(s)));
  };
  auto session = H3Session::Start(conn, std::move(sessionOptions));
  if (!session) {
    (void)conn->CloseWithError(h3::kInternalError, "");
    co_return;
  }
  auto ended = std::make_shared<sync::Wakeup>();
  (*session)->OnEnd([ended]() { ended->Notify(); });
  co_await ended->Wait();
  while (state->running > 0) co_await state->idle.Wait();
}

Task<void> ServeHttp3Listener(std::shared_ptr<quic::Listener> listener, Handler handler,
                              Http3ServerOptions options) {
  while (true) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    // On the connection's worker (a listener may spread them over several).
    auto executor = (*conn)->Executor();
    Spawn(executor, ServeHttp3(std::move(*conn), handler, options));
  }
}

}  // namespace tessik::httpserver
