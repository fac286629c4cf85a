#include "listener/http/server.h"

#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <mutex>

#include "adapter/inbound/listen.h"
#include "common/httpclient/client.h"
#include "common/httpclient/transport.h"
#include "common/net/deadline/pipe.h"
#include "common/net/host_port.h"
#include "common/net/relay.h"
#include "common/net/stream_wrappers.h"
#include "common/sync/mutex.h"
#include "common/text/base64.h"
#include "context/context.h"
#include "listener/http/request.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::http {

namespace {

using Clock = std::chrono::steady_clock;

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
  std::unique_ptr<httpclient::Body> Body;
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

// Writes the answer; its body is streamed from the target.
Task<Status> WriteAnswer(net::Conn& conn, Answer& a, Framing framing) {
  std::string head = AnswerHead(a, framing);
  if (framing == Framing::None || !a.Body) co_return co_await WriteAll(conn, head);
  if (auto st = co_await WriteAll(conn, head); !st) co_return st;
  std::vector<uint8_t> buffer(32 * 1024);
  int64_t left = a.ContentLength;
  for (;;) {
    if (framing == Framing::Length && left <= 0) break;
    size_t want = buffer.size();
    if (framing == Framing::Length) want = static_cast<size_t>(std::min<int64_t>(left, want));
    auto n = co_await a.Body->Read(std::span<uint8_t>(buffer.data(), want));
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

// What the forwarding client's dial needs: the client connection's addresses and the
// additions with the current request's user. Separate from the connection's state so that the
// client (which the state owns) does not keep the state alive.
struct DialState {
  TunnelPtr tunnel;
  net::Addr remote;
  net::Addr local;
  std::mutex mu;  // guards additions: the client may dial from its own task
  tessik::inbound::Additions additions;
};

Task<Result<std::unique_ptr<net::Conn>>> DialThroughTunnel(std::shared_ptr<DialState> dial,
                                                           std::string network,
                                                           std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail(Errorf("dial {}: unsupported network", network));
  }
  auto target = socks5::ParseAddr(address);
  if (target.empty()) co_return Fail(Errorf("dial tcp {}: invalid address", address));
  auto [near, far] = deadline::Pipe();
  constant::MetadataPtr metadata;
  {
    std::lock_guard lock(dial->mu);
    metadata = tessik::inbound::NewHTTP(target.Bytes(), dial->remote, dial->local, dial->additions);
  }
  auto executor = co_await asio::this_coro::executor;
  Spawn(executor, [tunnel = dial->tunnel, far = std::move(far), metadata]() mutable {
    return tunnel->HandleTCPConn(std::move(far), std::move(metadata));
  });
  co_return std::move(near);
}

// Every pooled connection of the forwarding client is one stream through the tunnel.
httpclient::DialFunc MakeDial(std::shared_ptr<DialState> dial) {
  return [dial](context::ContextPtr, std::string network, std::string address) {
    return DialThroughTunnel(dial, std::move(network), std::move(address));
  };
}

struct ConnState {
  std::unique_ptr<net::Conn> conn;  // the buffered client connection, until handed on
  net::BufferedConn* buffered = nullptr;
  sync::Mutex readLock;  // every read of the client connection, the watch's peek included
  context::ContextPtr ctx;
  context::CancelFunc cancel;
};

// Cancels the forwarded requests of the connection once the client goes away: peeks one byte
// (which stays for the next request) under the read lock.
Task<void> Watch(std::shared_ptr<ConnState> state) {
  auto guard = co_await state->readLock.Lock();
  if (!guard || !state->conn) co_return;
  auto peeked = co_await state->buffered->Peek(1);
  if (!peeked) state->cancel();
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
  if (auto bytes = text::Base64Decode(*credentials, text::Base64Alphabet::kStd, true)) {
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

// An upgrade request: written raw to the target through the tunnel and, after 101, relayed.
Task<void> ServeUpgrade(std::shared_ptr<ConnState> state, Request req, TunnelPtr tunnel,
                        tessik::inbound::Additions additions) {
  RemoveProxyHeaders(req.Header);
  NormalizeHostPort(req);
  std::string address = req.Host;
  if (!net::SplitHostPort(address)) {
    address = address.find(':') != std::string::npos && !address.starts_with("[")
                  ? "[" + address + "]:80"
                  : address + ":80";
  }
  auto target = socks5::ParseAddr(address);
  net::Conn& client = *state->conn;
  if (target.empty()) {
    (void)client.Close();
    co_return;
  }
  auto [near, far] = deadline::Pipe();
  auto metadata =
      tessik::inbound::NewHTTP(target.Bytes(), client.RemoteAddr(), client.LocalAddr(), additions);
  auto executor = co_await asio::this_coro::executor;
  Spawn(executor, [tunnel, far = std::move(far), metadata]() mutable {
    return tunnel->HandleTCPConn(std::move(far), std::move(metadata));
  });
  std::unique_ptr<net::Conn> upstreamConn = net::BufferedConn::New(std::move(near));
  auto* upstream = static_cast<net::BufferedConn*>(upstreamConn.get());

  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.Method, req.URL.RequestURI(), req.Host);
  for (const auto& [name, values] : req.Header) {
    if (name == "Content-Length" && req.ContentLength < 0) continue;
    for (const auto& value : values) head += name + ": " + value + "\r\n";
  }
  if (req.ContentLength < 0) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  bool ok = static_cast<bool>(co_await WriteAll(*upstream, head));
  if (ok && req.HasBody()) {
    auto body = BodyReader(req, nullptr);
    std::vector<uint8_t> buffer(16 * 1024);
    for (;;) {
      auto n = co_await body->Read(buffer);
      if (!n) {
        ok = Is(n.error(), ErrEOF());
        break;
      }
      std::string chunk(reinterpret_cast<const char*>(buffer.data()), *n);
      if (req.ContentLength < 0) chunk = fmt::format("{:x}\r\n", *n) + chunk + "\r\n";
      if (!(co_await WriteAll(*upstream, chunk))) {
        ok = false;
        break;
      }
    }
    if (ok && req.ContentLength < 0)
      ok = static_cast<bool>(co_await WriteAll(*upstream, "0\r\n\r\n"));
  }
  std::optional<ResponseHead> resp;
  if (ok) {
    auto r = co_await ReadResponseHead(*upstream, nullptr, req.Method == "HEAD");
    if (r) resp = std::move(*r);
  }
  if (!resp) {
    (void)upstream->Close();
    (void)client.Close();
    co_return;
  }
  RemoveProxyHeaders(resp->Header);
  Answer answer;
  answer.ProtoMajor = resp->ProtoMajor;
  answer.ProtoMinor = resp->ProtoMinor;
  answer.StatusCode = resp->StatusCode;
  answer.Reason = resp->Reason;
  answer.Header = std::move(resp->Header);
  if (resp->StatusCode == 101) {
    // The client and the target speak the upgraded protocol from here on: the head goes as
    // the target wrote it, framing fields included.
    std::string out = fmt::format("HTTP/{}.{} {:03d} {}\r\n", answer.ProtoMajor, answer.ProtoMinor,
                                  answer.StatusCode, answer.Reason);
    for (const auto& [name, values] : answer.Header) {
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
  answer.ContentLength = resp->ContentLength;
  answer.Close = true;
  answer.NoBody = !resp->body;
  struct BodyAdapter final : httpclient::Body {
    explicit BodyAdapter(std::unique_ptr<httpclient::Reader> r) : reader(std::move(r)) {}
    void Close() override {}
    Task<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
      return reader->Read(buffer);
    }
    std::unique_ptr<httpclient::Reader> reader;
  };
  if (resp->body) answer.Body = std::make_unique<BodyAdapter>(ResponseBodyReader(*resp));
  Framing framing = answer.NoBody               ? Framing::None
                    : answer.ContentLength >= 0 ? Framing::Length
                                                : Framing::UntilClose;
  (void)co_await WriteAnswer(client, answer, framing);
  (void)upstream->Close();
  (void)client.Close();
}

}  // namespace

Task<void> HandleConn(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel, auth::AuthStorePtr store,
                      tessik::inbound::Additions additions) {
  if (!co_await stream::WaitFirstByte(*conn)) {
    (void)conn->Close();
    co_return;
  }
  auto state = std::make_shared<ConnState>();
  state->conn = net::BufferedConn::New(std::move(conn));
  state->buffered = static_cast<net::BufferedConn*>(state->conn.get());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  state->ctx = ctx;
  state->cancel = cancel;
  const net::Addr remote = state->conn->RemoteAddr();
  const std::string remoteText = remote.String();

  // The last slot holds the current request's user.
  additions.push_back(tessik::inbound::Placeholder());
  auto dial = std::make_shared<DialState>();
  dial->tunnel = tunnel;
  dial->remote = remote;
  dial->local = state->conn->LocalAddr();
  std::shared_ptr<httpclient::Transport> transport;
  auto client = [&]() -> httpclient::Client {
    if (!transport) {
      httpclient::TransportOptions options;
      options.Dial = MakeDial(dial);
      options.MaxIdleConns = 100;
      options.IdleConnTimeout = std::chrono::seconds(90);
      options.TLSHandshakeTimeout = std::chrono::seconds(10);
      options.ExpectContinueTimeout = std::chrono::seconds(1);
      transport = std::make_shared<httpclient::Transport>(std::move(options));
    }
    return httpclient::Client(transport, [](const httpclient::Request&, const auto&) -> Status {
      return Fail(httpclient::ErrUseLastResponse());
    });
  };

  auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = !authenticator;
  std::string trustedUser;
  std::string lastUser;
  auto executor = co_await asio::this_coro::executor;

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
    if (authResult.answer) {
      answer = LocalAnswer(req, *authResult.answer);
      if (*authResult.answer == 407) answer.Header.Set("Proxy-Authenticate", "Basic");
    } else {
      trusted = true;
      if (authenticator) trustedUser = authResult.user;
      additions.back() = tessik::inbound::WithInUser(authResult.user);
      {
        std::lock_guard lock(dial->mu);
        dial->additions = additions;
      }

      if (req.Method == "CONNECT") {
        auto ok = co_await WriteAll(*state->conn,
                                    fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req.ProtoMajor,
                                                req.ProtoMinor, 200, "Connection established"));
        if (!ok) break;
        auto metadata = tessik::inbound::NewHTTPS(req.URL.Host, *state->conn, additions);
        co_await tunnel->HandleTCPConn(std::move(state->conn), std::move(metadata));
        break;
      }

      if (!req.HostHeader.empty()) req.Host = req.HostHeader;
      req.RequestURI.clear();

      if (IsUpgrade(req.Header)) {
        co_await ServeUpgrade(state, std::move(req), tunnel, additions);
        break;
      }

      if (authResult.user != lastUser) {
        if (transport) transport->CloseIdleConnections();
        lastUser = authResult.user;
      }
      RemoveHopByHopHeaders(req.Header);
      NormalizeHostPort(req);

      if (req.URL.Scheme.empty() || req.URL.Host.empty()) {
        answer = LocalAnswer(req, 400);
      } else {
        auto out = std::make_shared<httpclient::Request>();
        out->Method = req.Method;
        out->URL = req.URL;
        out->Header = req.Header;
        out->Host = req.Host;
        out->Ctx = state->ctx;
        std::weak_ptr<ConnState> weak = state;
        auto startWatch = [weak, executor] {
          if (auto s = weak.lock()) Spawn(executor, Watch(std::move(s)));
        };
        if (req.HasBody()) {
          out->Body = BodyReader(req, startWatch);
          out->ContentLength = req.ContentLength;
        } else {
          startWatch();
        }
        httpclient::Client forwarder = client();
        auto resp = co_await forwarder.Do(out);
        if (!resp) {
          answer = LocalAnswer(req, 502);
        } else {
          auto& r = **resp;
          answer.ProtoMajor = r.ProtoMajor;
          answer.ProtoMinor = r.ProtoMinor;
          answer.StatusCode = r.StatusCode;
          std::string_view status = r.Status;
          answer.Reason = status.size() > 4 ? std::string(status.substr(4))
                                            : std::string(StatusText(r.StatusCode));
          answer.Header = std::move(r.Header);
          RemoveHopByHopHeaders(answer.Header);
          answer.ContentLength = r.ContentLength;
          answer.Chunked = !r.TransferEncoding.empty();
          answer.Close = r.Close;
          answer.NoBody = req.Method == "HEAD";
          answer.Body = std::move(r.Body);
        }
      }
    }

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
    auto written = co_await WriteAnswer(*state->conn, answer, framing);
    if (answer.Body) answer.Body->Close();
    if (!written || answer.Close) break;
  }

  if (state->conn) (void)state->conn->Close();
  state->cancel();
  if (transport) transport->CloseIdleConnections();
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
