#include "listener/http/server.h"

#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "adapter/inbound/listen.h"
#include "common/base64/base64.h"
#include "common/net/host_port.h"
#include "common/net/relay.h"
#include "common/net/stream_wrappers.h"
#include "common/sync/mutex.h"
#include "listener/http/forward.h"
#include "listener/http/request.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::http {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

Task<Status> WriteAll(net::Conn& conn, std::string_view bytes) {
  auto n = co_await conn.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

// --- hop-by-hop headers ---

void RemoveProxyHeaders(httpclient::Header& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

void RemoveHopByHopHeaders(httpclient::Header& h) {
  RemoveProxyHeaders(h);
  h.Del("TE");
  h.Del("Trailers");
  h.Del("Transfer-Encoding");
  h.Del("Upgrade");
  // Names listed in Connection are hop-by-hop too.
  auto listed = h.Values("Connection");
  h.Del("Connection");
  for (const auto& value : listed) {
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      auto name = TrimSpace(rest.substr(0, comma));
      if (!name.empty()) h.Del(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

bool IsUpgrade(const httpclient::Header& h) {
  for (const auto& value : h.Values("Connection")) {
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      if (EqualFold(TrimSpace(rest.substr(0, comma)), "Upgrade")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Port 80 is dropped from the host, whatever the scheme, so the Host line sent upstream and
// the dialled target agree.
void NormalizeHostPort(Request& req) {
  std::string host = req.Host.empty() ? req.URL.Host : req.Host;
  if (auto hp = net::SplitHostPort(host); hp && hp->port == "80") {
    host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  }
  req.Host = host;
  req.URL.Host = host;
}

// --- answers ---

// An answer as the client receives it: a local one (no body) or the target's.
struct Answer {
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  int StatusCode = 0;
  std::string Reason;
  httpclient::Header Header;
  int64_t ContentLength = 0;  // -1: unknown
  bool Chunked = false;       // the target sent a chunked body
  bool Close = false;
  bool NoBody = false;  // a HEAD request, or a status without body
  std::unique_ptr<httpclient::Reader> Body;
};

Answer LocalAnswer(const Request& req, int code) {
  Answer a;
  a.ProtoMajor = req.ProtoMajor;
  a.ProtoMinor = req.ProtoMinor;
  a.StatusCode = code;
  a.Reason = std::string(StatusText(code));
  return a;
}

bool StatusHasBody(int code) {
  return !(code / 100 == 1 || code == 204 || code == 304);
}

// How the answer's body travels to the client.
enum class Framing { None, Length, Chunked, UntilClose };

Framing FramingOf(const Answer& a, const Request& req) {
  if (a.NoBody || !StatusHasBody(a.StatusCode)) return Framing::None;
  if (a.ContentLength >= 0) return Framing::Length;
  if (a.Chunked && (req.ProtoMajor > 1 || req.ProtoMinor >= 1)) return Framing::Chunked;
  return Framing::UntilClose;
}

std::string AnswerHead(const Answer& a, Framing framing) {
  std::string out =
      fmt::format("HTTP/{}.{} {:03d} {}\r\n", a.ProtoMajor, a.ProtoMinor, a.StatusCode, a.Reason);
  for (const auto& [name, values] : a.Header) {
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (a.Close && name == "Connection") continue;
    for (const auto& value : values) {
      if (!httpclient::ValidHeaderFieldValue(value)) continue;
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  if (framing == Framing::Length ||
      (framing == Framing::None && a.ContentLength >= 0 && StatusHasBody(a.StatusCode))) {
    out += fmt::format("Content-Length: {}\r\n", a.ContentLength);
  } else if (framing == Framing::Chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (a.Close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Writes the answer; its body is streamed from the target. With `bodyWaiting` (bytes of the
// body are already buffered, so the first read returns at once) the head leaves with the first
// piece of the body in one write.
Task<Status> WriteAnswer(net::Conn& conn, Answer& a, Framing framing, bool bodyWaiting = false) {
  std::string head = AnswerHead(a, framing);
  if (framing == Framing::None || !a.Body) co_return co_await WriteAll(conn, head);
  // Not zeroed: every byte sent is read first.
  constexpr size_t kBuffer = 16 * 1024;
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(kBuffer);
  std::span<uint8_t> buffer(storage.get(), kBuffer);
  int64_t left = a.ContentLength;
  auto want = [&] {
    size_t n = buffer.size();
    if (framing == Framing::Length) n = static_cast<size_t>(std::min<int64_t>(left, n));
    return n;
  };
  if (bodyWaiting && !(framing == Framing::Length && left <= 0)) {
    auto n = co_await a.Body->Read(buffer.first(want()));
    if (n && *n > 0) {
      if (framing == Framing::Chunked) head += fmt::format("{:x}\r\n", *n);
      head.append(reinterpret_cast<const char*>(buffer.data()), *n);
      if (framing == Framing::Chunked) head += "\r\n";
      left -= static_cast<int64_t>(*n);
    } else if (!n && !Is(n.error(), ErrEOF())) {
      (void)co_await WriteAll(conn, head);
      co_return Fail(n.error());
    }
  }
  if (auto st = co_await WriteAll(conn, head); !st) co_return st;
  for (;;) {
    if (framing == Framing::Length && left <= 0) break;
    auto n = co_await a.Body->Read(buffer.first(want()));
    if (!n) {
      if (!Is(n.error(), ErrEOF())) co_return Fail(n.error());
      if (framing == Framing::Length) co_return Fail("unexpected EOF");
      break;
    }
    std::span<const uint8_t> chunk(buffer.data(), *n);
    if (framing == Framing::Chunked) {
      if (auto st = co_await WriteAll(conn, fmt::format("{:x}\r\n", *n)); !st) co_return st;
    }
    if (auto w = co_await conn.Write(chunk); !w) co_return Fail(w.error());
    if (framing == Framing::Chunked) {
      if (auto st = co_await WriteAll(conn, "\r\n"); !st) co_return st;
    }
    left -= static_cast<int64_t>(*n);
  }
  if (framing == Framing::Chunked) co_return co_await WriteAll(conn, "0\r\n\r\n");
  co_return Status{};
}

// --- per connection ---

struct ConnState {
  std::unique_ptr<net::Conn> conn;  // the buffered client connection, until handed on
  net::BufferedConn* buffered = nullptr;
  sync::Mutex readLock;  // every read of the client connection, the watch's peek included
  // The stream of the request in flight, which the watch closes when the client goes away.
  // Both run on the connection's worker.
  net::Conn* inFlight = nullptr;
  bool clientGone = false;
};

// Aborts the forwarded request of the connection once the client goes away: peeks one byte
// (which stays for the next request) under the read lock.
Task<void> Watch(std::shared_ptr<ConnState> state) {
  auto guard = co_await state->readLock.Lock();
  if (!guard || !state->conn) co_return;
  auto peeked = co_await state->buffered->Peek(1);
  if (peeked) co_return;
  state->clientGone = true;
  if (state->inFlight != nullptr) (void)state->inFlight->Close();
}

struct AuthResult {
  std::optional<int> answer;  // 407 or 403
  std::string user;
};

AuthResult Authenticate(const Request& req, const auth::AuthenticatorPtr& authenticator,
                        bool trusted, const std::string& trustedUser) {
  std::optional<std::string> credentials;
  auto value = req.Header.Get("Proxy-Authorization");
  if (value.size() >= 6 && EqualFold(std::string_view(value).substr(0, 6), "Basic ")) {
    credentials = value.substr(6);
  }
  if (!credentials) {
    if (!authenticator) return {};
    // A connection that proved a user goes on as that user: a chaining proxy sends the
    // credentials once, not with every request.
    if (trusted) return {std::nullopt, trustedUser};
    return {407, ""};
  }
  std::string user, pass;
  bool decoded = false;
  if (auto bytes = base64::Decode(*credentials)) {
    std::string text(bytes->begin(), bytes->end());
    if (size_t colon = text.find(':'); colon != std::string::npos) {
      user = text.substr(0, colon);
      pass = text.substr(colon + 1);
      decoded = true;
    }
  }
  if (!authenticator || (decoded && authenticator->Verify(user, pass))) {
    log::Debugln("Auth success from {} -> {}", req.RemoteAddr, user);
    return {std::nullopt, decoded ? user : std::string()};
  }
  log::Infoln("Auth failed from {}", req.RemoteAddr);
  return {403, ""};
}

// The target of a request whose URL has no port: 80, or 443 for https.
std::string TargetAddress(const std::string& host, std::string_view scheme) {
  if (net::SplitHostPort(host)) return host;
  std::string bare =
      host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  return net::JoinHostPort(bare, scheme == "https" ? "443" : "80");
}

Answer FromResponse(ResponseHead& resp, bool headRequest) {
  Answer a;
  a.ProtoMajor = resp.ProtoMajor;
  a.ProtoMinor = resp.ProtoMinor;
  a.StatusCode = resp.StatusCode;
  a.Reason = resp.Reason;
  a.Header = std::move(resp.Header);
  a.ContentLength = resp.ContentLength;
  a.Chunked = resp.Chunked;
  a.Close = !resp.KeepAlive;
  a.NoBody = headRequest || !resp.body;
  if (resp.body) a.Body = ResponseBodyReader(resp);
  return a;
}

// An upgrade request: written raw to the target through the tunnel and, after 101, relayed.
Task<void> ServeUpgrade(std::shared_ptr<ConnState> state, Request req, Forwarder& forwarder,
                        const tessik::inbound::Additions& additions, const std::string& user) {
  RemoveProxyHeaders(req.Header);
  NormalizeHostPort(req);
  auto target = socks5::ParseAddr(TargetAddress(req.Host, "http"));
  net::Conn& client = *state->conn;
  if (target.empty()) {
    (void)client.Close();
    co_return;
  }
  auto dialed = co_await forwarder.Dial(target.Bytes(), additions, user);
  if (!dialed) {
    (void)client.Close();
    co_return;
  }
  std::unique_ptr<net::Conn> upstreamConn = net::BufferedConn::New(std::move(*dialed));
  auto* upstream = static_cast<net::BufferedConn*>(upstreamConn.get());
  std::unique_ptr<httpclient::Reader> body;
  if (req.HasBody()) body = BodyReader(req, nullptr);
  std::optional<ResponseHead> resp;
  if (co_await WriteRequest(*upstream, req, std::move(body))) {
    auto r = co_await ReadResponseHead(*upstream, nullptr, req.Method == "HEAD");
    if (r) resp = std::move(*r);
  }
  if (!resp) {
    (void)upstream->Close();
    (void)client.Close();
    co_return;
  }
  RemoveProxyHeaders(resp->Header);
  if (resp->StatusCode == 101) {
    // The client and the target speak the upgraded protocol from here on: the head goes as
    // the target wrote it, framing fields included.
    std::string out = fmt::format("HTTP/{}.{} {:03d} {}\r\n", resp->ProtoMajor, resp->ProtoMinor,
                                  resp->StatusCode, resp->Reason);
    for (const auto& [name, values] : resp->Header) {
      for (const auto& value : values) out += name + ": " + value + "\r\n";
    }
    out += "\r\n";
    if (!(co_await WriteAll(client, out))) {
      (void)upstream->Close();
      (void)client.Close();
      co_return;
    }
    (void)client.SetDeadline(net::kNoDeadline);
    co_await net::Relay(std::move(state->conn), std::move(upstreamConn));
    co_return;
  }
  // Any other answer ends the exchange: it goes to the client, then both sides close.
  Answer answer = FromResponse(*resp, req.Method == "HEAD");
  answer.Close = true;
  Framing framing = answer.NoBody               ? Framing::None
                    : answer.ContentLength >= 0 ? Framing::Length
                                                : Framing::UntilClose;
  (void)co_await WriteAnswer(client, answer, framing);
  (void)upstream->Close();
  (void)client.Close();
}

// One forwarded request: written to a stream through the tunnel (a kept one of the same user,
// scheme, host and port when there is one), its answer read from it. A kept stream that the
// target had closed meanwhile is replaced once, for a request without a body.
struct Exchange {
  std::unique_ptr<Upstream> upstream;
  ResponseHead response;
};

Task<Result<Exchange>> Forward(const std::shared_ptr<ConnState>& state, Forwarder& forwarder,
                               Request& req, const tessik::inbound::Additions& additions,
                               const std::string& user, const std::function<void()>& startWatch) {
  std::string scheme = req.URL.Scheme;
  std::string address = TargetAddress(req.URL.Host, scheme);
  for (int attempt = 0;; ++attempt) {
    auto upstream = co_await forwarder.Take(scheme, address, additions, user);
    if (!upstream) co_return Fail(upstream.error());
    state->inFlight = (*upstream)->conn.get();
    std::unique_ptr<httpclient::Reader> body;
    if (req.HasBody()) {
      body = BodyReader(req, startWatch);
    } else if (attempt == 0) {
      startWatch();
    }
    std::optional<Error> failure;
    if (auto written = co_await WriteRequest(*(*upstream)->conn, req, std::move(body)); !written) {
      failure = written.error();
    } else {
      auto response =
          co_await ReadResponseHead(*(*upstream)->buffered, nullptr, req.Method == "HEAD");
      if (response) co_return Exchange{std::move(*upstream), std::move(*response)};
      failure = response.error();
    }
    state->inFlight = nullptr;
    (void)(*upstream)->conn->Close();
    bool retry = (*upstream)->reused && !req.HasBody() && !state->clientGone && attempt == 0;
    if (!retry) co_return Fail(*failure);
  }
}

}  // namespace

Task<void> HandleConn(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel, auth::AuthStorePtr store,
                      tessik::inbound::Additions additions) {
  auto state = std::make_shared<ConnState>();
  state->conn = net::BufferedConn::New(std::move(conn));
  state->buffered = static_cast<net::BufferedConn*>(state->conn.get());
  const net::Addr remote = state->conn->RemoteAddr();
  const std::string remoteText = remote.String();
  Forwarder forwarder(tunnel, remote, state->conn->LocalAddr());

  auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = !authenticator;
  std::string trustedUser;
  std::string lastUser;
  auto executor = co_await asio::this_coro::executor;
  std::weak_ptr<ConnState> weak = state;
  std::function<void()> startWatch = [weak, executor] {
    if (auto s = weak.lock()) Spawn(executor, Watch(std::move(s)));
  };

  for (;;) {
    // Each request head has the handshake deadline; none while a request is forwarded.
    (void)state->conn->SetReadDeadline(net::DeadlineAfter(tessik::inbound::HandshakeTimeout()));
    auto guard = co_await state->readLock.Lock();
    if (!guard) break;
    auto read = co_await ReadRequest(*state->buffered, state);
    guard->Unlock();
    if (!read) break;
    (void)state->conn->SetDeadline(net::kNoDeadline);
    Request req = std::move(*read);
    req.RemoteAddr = remoteText;
    bool keepAlive = Lower(TrimSpace(req.Header.Get("Proxy-Connection"))) == "keep-alive";

    auto authResult = Authenticate(req, authenticator, trusted, trustedUser);
    Answer answer;
    std::unique_ptr<Upstream> upstream;
    if (authResult.answer) {
      answer = LocalAnswer(req, *authResult.answer);
      if (*authResult.answer == 407) answer.Header.Set("Proxy-Authenticate", "Basic");
    } else {
      trusted = true;
      if (authenticator) trustedUser = authResult.user;

      if (req.Method == "CONNECT") {
        auto ok = co_await WriteAll(*state->conn,
                                    fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req.ProtoMajor,
                                                req.ProtoMinor, 200, "Connection established"));
        if (!ok) break;
        auto metadata = tessik::inbound::NewHTTPS(req.URL.Host, *state->conn, additions);
        metadata->InUser = authResult.user;
        co_await stream::HandOver(tunnel, std::move(state->conn), std::move(metadata));
        break;
      }

      if (!req.HostHeader.empty()) req.Host = req.HostHeader;
      req.RequestURI.clear();

      if (IsUpgrade(req.Header)) {
        co_await ServeUpgrade(state, std::move(req), forwarder, additions, authResult.user);
        break;
      }

      // Kept streams carry the user they were opened for: another user gets new ones.
      if (authResult.user != lastUser) {
        forwarder.CloseIdle();
        lastUser = authResult.user;
      }
      RemoveHopByHopHeaders(req.Header);
      NormalizeHostPort(req);

      if (req.URL.Scheme.empty() || req.URL.Host.empty()) {
        answer = LocalAnswer(req, 400);
      } else {
        auto exchange =
            co_await Forward(state, forwarder, req, additions, authResult.user, startWatch);
        if (!exchange) {
          answer = LocalAnswer(req, 502);
        } else {
          answer = FromResponse(exchange->response, req.Method == "HEAD");
          RemoveHopByHopHeaders(answer.Header);
          upstream = std::move(exchange->upstream);
        }
      }
    }

    bool targetKeeps = !answer.Close;
    if (!keepAlive) {
      answer.Close = true;
    } else if (answer.ContentLength > 0) {
      answer.Close = false;
    }
    Framing framing = FramingOf(answer, req);
    if (framing == Framing::UntilClose) answer.Close = true;
    if (!answer.Close) {
      answer.Header.Set("Proxy-Connection", "keep-alive");
      answer.Header.Set("Connection", "keep-alive");
      answer.Header.Set("Keep-Alive", "timeout=4");
    }
    bool bodyWaiting = upstream && upstream->buffered->Buffered() > 0;
    auto written = co_await WriteAnswer(*state->conn, answer, framing, bodyWaiting);
    if (upstream) {
      state->inFlight = nullptr;
      // The stream serves the next request when its answer was read to the end.
      bool whole = written && targetKeeps && framing != Framing::UntilClose && !state->clientGone;
      if (whole && answer.Body) {
        auto rest = co_await answer.Body->Read({});
        whole = !rest && Is(rest.error(), ErrEOF());
      }
      if (whole) {
        forwarder.Put(std::move(upstream));
      } else {
        (void)upstream->conn->Close();
      }
    }
    if (!written || answer.Close) break;
  }

  if (state->conn) (void)state->conn->Close();
}

Result<std::unique_ptr<Listener>> Listener::NewWithConfig(const config::AuthServer& settings,
                                                          TunnelPtr tunnel,
                                                          tessik::inbound::Additions additions) {
  auto server = stream::Server::Serve(settings, std::move(tunnel), std::move(additions),
                                      "DEFAULT-HTTP", HandleConn);
  if (!server) return Fail(server.error());
  auto listener = std::make_unique<Listener>();
  listener->server_ = std::move(*server);
  return listener;
}

}  // namespace tessik::listener::http
