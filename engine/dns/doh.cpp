#include "dns/doh.h"

#include <boost/asio/this_coro.hpp>
#include <shared_mutex>

#include "common/format.h"
#include "common/httpclient/alpn_transport.h"
#include "common/httpclient/client.h"
#include "common/httpclient/http3.h"
#include "common/net/bounded_step.h"
#include "common/net/host_port.h"
#include "common/sync/channel.h"
#include "component/ca/ca.h"
#include "component/tls/engine/handshake.h"
#include "component/tls/tls_conn.h"
#include "context/context.h"
#include "dns/doq.h"
#include "dns/exchange.h"
#include "log/log.h"

namespace tessik::dns {

namespace {

// Unpadded Base64url (RFC 4648, section 5).
std::string Base64Url(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

bool IsContextError(const Error& err) {
  return Is(err, context::ErrCanceled()) || Is(err, context::ErrDeadlineExceeded());
}

// A stalled exchange (a time-out of the network, not the caller's own deadline), or a QUIC
// connection that the server dropped, is worth one more try on a fresh client.
bool shouldRetry(const Error& err) {
  return (err.IsTimeout() && !IsContextError(err)) || isQUICRetryError(err);
}

// The URL as logs and errors show it: without user information.
std::string PublicText(httpclient::Url url) {
  url.User.reset();
  return url.String();
}

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Requests of one upstream at the same time over HTTP/1.1, where each connection carries one.
constexpr size_t kMaxConnsPerHost = 2;
// Tickets kept for 0-RTT reconnections: one server, a few connections' worth.
constexpr size_t kSessionTickets = 8;

// The transport of one upstream: plain HTTP/1.1 without TLS settings; with them HTTP/1.1 and
// HTTP/2, as the server picks by ALPN.
std::shared_ptr<httpclient::AlpnTransport> NewUpstreamTransport(
    httpclient::DialFunc dial, std::shared_ptr<const tls::TlsSettings> settings) {
  httpclient::AlpnTransportOptions o;
  o.Dial = std::move(dial);
  o.TLSClientConfig = std::move(settings);
  o.IdleConnTimeout = std::chrono::seconds(300);
  o.MaxIdleConns = kMaxConnsPerHost;
  o.MaxIdleConnsPerHost = kMaxConnsPerHost;
  o.MaxHTTP1Requests = kMaxConnsPerHost;
  return std::make_shared<httpclient::AlpnTransport>(std::move(o));
}

// The whole body, refused past kMaxDoHBody bytes: at once when the announced length is
// larger, else after one byte more than that was read.
Task<Result<std::string>> ReadReply(httpclient::Body& body, int64_t contentLength) {
  if (contentLength > int64_t(kMaxDoHBody)) co_return Fail(httpclient::ErrBodyTooLarge());
  body.SetLimit(kMaxDoHBody);
  std::string out;
  out.resize(contentLength >= 0 ? size_t(contentLength) + 1 : 1024);
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(std::min(out.size() * 2, kMaxDoHBody + 1));
    auto n = co_await body.Read(
        std::span(reinterpret_cast<uint8_t*>(out.data()) + filled, out.size() - filled));
    if (!n) {
      if (!Is(n.error(), ErrEOF())) co_return Fail(n.error());
      out.resize(filled);
      co_return out;
    }
    filled += *n;
  }
}

// The HTTP/3 transport of an upstream that settled on HTTP/3: requests try the open
// connection first and dial only when there is none; closed for good by Close.
class UpstreamH3Transport final : public httpclient::RoundTripper,
                                  public httpclient::IdleConnectionsCloser {
 public:
  explicit UpstreamH3Transport(std::shared_ptr<httpclient::Http3Transport> base)
      : base_(std::move(base)) {}

  Task<Result<std::unique_ptr<httpclient::Response>>> RoundTrip(
      std::shared_ptr<httpclient::Request> req) override {
    {
      std::shared_lock lock(mu_);
      if (closed_) co_return Fail(ErrNetClosing());
    }
    auto resp = co_await base_->RoundTripOpt(req, {.OnlyCachedConn = true});
    if (resp || !Is(resp.error(), httpclient::ErrNoCachedConn())) co_return resp;
    co_return co_await base_->RoundTrip(std::move(req));
  }

  void CloseIdleConnections() override {
    std::shared_lock lock(mu_);
    base_->CloseIdleConnections();
  }

  Status Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    return base_->CloseTransport();
  }

 private:
  std::shared_mutex mu_;  // guards closed_
  bool closed_ = false;
  std::shared_ptr<httpclient::Http3Transport> base_;
};

// A QUIC connection to `remote` over a socket of `dialer` that the connection owns; early (its
// requests may go as 0-RTT) when the configuration holds a ticket of the server.
Task<Result<std::shared_ptr<quic::Connection>>> DialQuic(
    context::ContextPtr ctx, tunnel::DNSDialerPtr dialer, net::Addr remote,
    std::shared_ptr<const tls::TlsSettings> settings, quic::Config config) {
  auto socket = co_await dialer->ListenPacket(ctx, "udp", remote.String());
  if (!socket) co_return Fail(socket.error());
  co_return co_await context::RunWithContext(
      ctx, quic::Dial(std::move(*socket), remote, std::move(settings), config, true));
}

// A TLS connection to the upstream's host and port through `dialer`, its handshake bounded
// by 10 seconds.
Task<Result<std::unique_ptr<tls::TlsConn>>> TlsDial(
    context::ContextPtr ctx, tunnel::DNSDialerPtr dialer, std::string address,
    std::shared_ptr<const tls::TlsSettings> settings) {
  auto raw = co_await dialer->DialContext(ctx, "tcp", address);
  if (!raw) co_return Fail(raw.error());
  auto tlsContext = tls::TlsContext::NewClient(settings);
  if (!tlsContext) co_return Fail(tlsContext.error());
  auto conn = tls::TlsConn::Client(std::move(*raw), *tlsContext);
  if (!conn) co_return Fail(conn.error());
  auto [limited, cancel] = context::WithTimeout(ctx, std::chrono::seconds(10));
  auto handshake =
      co_await net::BoundedStep(limited, **conn, "tls handshake", (*conn)->Handshake());
  cancel();
  if (!handshake) {
    (*conn)->Close();
    co_return Fail(handshake.error());
  }
  co_return std::move(*conn);
}

// The outcome of one probe of the race between QUIC and TLS.
struct ProbeResult {
  bool quic = false;
  std::optional<Error> error;
};
using ProbeChannel = sync::Channel<ProbeResult>;

}  // namespace

struct dnsOverHTTPS::Client {
  std::shared_ptr<httpclient::RoundTripper> transport;
  std::shared_ptr<UpstreamH3Transport> h3;  // the transport, when it is HTTP/3
  httpclient::Client http;

  // Closes the idle connections, and the HTTP/3 transport for good.
  Status CloseClient() {
    if (auto* closer = dynamic_cast<httpclient::IdleConnectionsCloser*>(transport.get())) {
      closer->CloseIdleConnections();
    }
    if (h3) return h3->Close();
    return {};
  }
};

dnsOverHTTPS::dnsOverHTTPS(httpclient::Url url, tunnel::DNSDialerPtr dialer, bool skipCertVerify,
                           std::vector<std::string> httpVersions)
    : url_(std::move(url)),
      httpVersions_(std::move(httpVersions)),
      dialer_(std::move(dialer)),
      addr_(PublicText(url_)),
      skipCertVerify_(skipCertVerify) {
  quicConfig_.keepAlivePeriod = std::chrono::seconds(20);
  // Address-validation tokens of this one server, for reconnections without a Retry.
  quicConfig_.tokenStore = std::make_shared<quic::TokenStore>(1, 10);
  // The server's session tickets: a reconnection resumes and sends its query as 0-RTT.
  quicConfig_.sessionCache = tls::engine::NewLRUClientSessionCache(kSessionTickets);
}

dnsOverHTTPS::~dnsOverHTTPS() {
  Close();
}

Status dnsOverHTTPS::Close() {
  std::lock_guard lock(clientMu_);
  if (client_) return client_->CloseClient();
  return {};
}

void dnsOverHTTPS::ResetConnection() {
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(clientMu_);
    old = std::move(client_);
    client_.reset();
  }
  if (old) (void)old->CloseClient();
}

quic::Config dnsOverHTTPS::currentQuicConfig() {
  std::lock_guard lock(quicConfigGuard_);
  return quicConfig_;
}

void dnsOverHTTPS::resetQUICConfig() {
  std::lock_guard lock(quicConfigGuard_);
  quicConfig_.tokenStore = std::make_shared<quic::TokenStore>(1, 10);
}

Task<Result<net::Addr>> dnsOverHTTPS::probeH3(context::ContextPtr ctx,
                                              std::shared_ptr<const tls::TlsSettings> settings) {
  std::string port = url_.Port().empty() ? "443" : url_.Port();
  std::string hostPort = net::JoinHostPort(url_.Hostname(), port);
  // A connected UDP socket only resolves the name and picks the address to use.
  auto probe = co_await dialer_->DialContext(ctx, "udp", hostPort);
  if (!probe) {
    co_return Fail(Error::WithCause("failed to dial: " + probe.error().Text(), probe.error()));
  }
  net::Addr remote = (*probe)->RemoteAddr();
  (void)(*probe)->Close();
  if (!Has(httpVersions_, "http/1.1") && !Has(httpVersions_, "h2")) co_return remote;

  // The probes must not call the real client's verifiers (its settings hold no session
  // cache the probes could disturb).
  auto probeSettings = std::make_shared<tls::TlsSettings>(*settings);
  probeSettings->ServerName = url_.Hostname();
  probeSettings->VerifyPeerCertificate = nullptr;
  probeSettings->VerifyConnection = nullptr;
  auto quicSettings = std::make_shared<tls::TlsSettings>(*probeSettings);
  quicSettings->NextProtos = {"h3"};

  auto results = std::make_shared<ProbeChannel>(2);
  auto executor = co_await asio::this_coro::executor;
  auto dialer = dialer_;
  std::string addr = addr_;
  quic::Config config = currentQuicConfig();
  // Nor may they take the tickets the real connections resume with.
  config.sessionCache.reset();
  Spawn(executor, [ctx, dialer, remote, quicSettings, config, results, addr]() -> Task<void> {
    auto start = std::chrono::steady_clock::now();
    auto conn = co_await DialQuic(ctx, dialer, remote, quicSettings, config);
    if (!conn) {
      results->TrySend(ProbeResult{
          true, Error::WithCause(
                    fmt::format("opening QUIC connection to {}: {}", addr, conn.error().Text()),
                    conn.error())});
      co_return;
    }
    (void)(*conn)->CloseWithError(0, "");
    results->TrySend(ProbeResult{true, std::nullopt});
    log::Debugln("elapsed on establishing a QUIC connection: {}",
                 format::Duration(std::chrono::steady_clock::now() - start));
  });
  Spawn(executor, [ctx, dialer, hostPort, probeSettings, results]() -> Task<void> {
    auto start = std::chrono::steady_clock::now();
    auto conn = co_await TlsDial(ctx, dialer, hostPort, probeSettings);
    if (!conn) {
      results->TrySend(ProbeResult{
          false, Error::WithCause("opening TLS connection: " + conn.error().Text(), conn.error())});
      co_return;
    }
    (*conn)->Close();
    results->TrySend(ProbeResult{false, std::nullopt});
    log::Debugln("elapsed on establishing a TLS connection: {}",
                 format::Duration(std::chrono::steady_clock::now() - start));
  });
  auto first = co_await results->Receive();
  if (!first) co_return Fail("probing QUIC and TLS: no result");
  if (first->quic) {
    if (first->error) co_return Fail(*first->error);
    co_return remote;
  }
  if (first->error) {
    log::Debugln("probing TLS: {}", first->error->Text());
    co_return remote;
  }
  co_return Fail("TLS was faster than QUIC, prefer it");
}

Task<Result<std::shared_ptr<httpclient::RoundTripper>>> dnsOverHTTPS::createTransportH3(
    context::ContextPtr ctx, std::shared_ptr<const tls::TlsSettings> settings) {
  if (!Has(httpVersions_, "h3")) co_return Fail("HTTP3 support is not enabled");
  auto remote = co_await probeH3(ctx, settings);
  if (!remote) co_return Fail(remote.error());
  httpclient::Http3TransportOptions options;
  auto h3Settings = std::make_shared<tls::TlsSettings>(*settings);
  h3Settings->ServerName = url_.Hostname();
  options.TLSClientConfig = std::move(h3Settings);
  options.QuicConfig = currentQuicConfig();
  auto dialer = dialer_;
  net::Addr to = *remote;
  // Every connection goes to the probed address, whatever the transport asks for.
  options.Dial = [dialer, to](context::ContextPtr ctx, std::string,
                              std::shared_ptr<const tls::TlsSettings> tls, quic::Config config) {
    return DialQuic(std::move(ctx), dialer, to, std::move(tls), config);
  };
  co_return std::make_shared<UpstreamH3Transport>(
      std::make_shared<httpclient::Http3Transport>(std::move(options)));
}

Task<Result<std::shared_ptr<dnsOverHTTPS::Client>>> dnsOverHTTPS::createClient(
    context::ContextPtr ctx) {
  auto dialer = dialer_;
  httpclient::DialFunc dial = [dialer](context::ContextPtr ctx, std::string network,
                                       std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  auto client = std::make_shared<Client>();
  if (url_.Scheme == "http") {
    client->transport = NewUpstreamTransport(std::move(dial), nullptr);
  } else {
    auto settings = std::make_shared<tls::TlsSettings>();
    settings->InsecureSkipVerify = skipCertVerify_;
    settings->MinVersion = tls::VersionTLS12;
    settings->NextProtos = httpVersions_;
    auto completed = ca::GetTLSConfig(ca::Option{.TLSConfig = settings}, ca::PathPolicy{});
    if (!completed) co_return Fail(completed.error());
    std::string why;
    if (Has(httpVersions_, "h3")) {
      auto h3 = co_await createTransportH3(ctx, *completed);
      if (h3) {
        log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", addr_);
        client->h3 = std::static_pointer_cast<UpstreamH3Transport>(*h3);
        client->transport = *h3;
        client->http = httpclient::Client(client->transport);
        co_return client;
      }
      why = h3.error().Text();
    }
    log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, why);
    if (!Has(httpVersions_, "http/1.1") && !Has(httpVersions_, "h2")) {
      co_return Fail("HTTP1/1 and HTTP2 are not supported by this upstream");
    }
    client->transport = NewUpstreamTransport(std::move(dial), *completed);
  }
  client->http = httpclient::Client(client->transport);
  co_return client;
}

Task<Result<std::shared_ptr<dnsOverHTTPS::Client>>> dnsOverHTTPS::getClient(context::ContextPtr ctx,
                                                                            bool* cached) {
  auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(clientMu_);
    if (client_) {
      *cached = true;
      co_return client_;
    }
  }
  auto guard = co_await context::RunWithContext(ctx, createMu_.Lock());
  if (!guard) co_return Fail(guard.error());
  {
    std::lock_guard lock(clientMu_);
    if (client_) {
      *cached = true;
      co_return client_;
    }
  }
  *cached = false;
  auto waited = std::chrono::steady_clock::now() - started;
  if (waited > std::chrono::seconds(30)) {
    co_return Fail(fmt::format("timeout exceeded: {}", format::Duration(waited)));
  }
  log::Debugln("creating a new http client");
  auto made = co_await createClient(ctx);
  if (!made) {
    co_return Fail(Error::WithCause(
        fmt::format("[{}] initializing http transport: {}", addr_, made.error().Text()),
        made.error()));
  }
  std::lock_guard lock(clientMu_);
  client_ = *made;
  co_return *made;
}

Task<Result<std::shared_ptr<dnsOverHTTPS::Client>>> dnsOverHTTPS::resetClient(
    context::ContextPtr ctx, const Error& reason) {
  auto guard = co_await context::RunWithContext(ctx, createMu_.Lock());
  if (!guard) co_return Fail(guard.error());
  if (Is(reason, quic::Err0RttRejected())) resetQUICConfig();
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(clientMu_);
    old = std::move(client_);
    client_.reset();
  }
  if (old) {
    if (auto closed = old->CloseClient(); !closed) {
      log::Warnln("warning: failed to close the old http client: {}", closed.error().Text());
    }
  }
  log::Debugln("re-creating the http client due to {}", reason.Text());
  auto made = co_await createClient(ctx);
  if (!made) co_return Fail(made.error());
  std::lock_guard lock(clientMu_);
  client_ = *made;
  co_return *made;
}

Result<std::shared_ptr<httpclient::Request>> dnsOverHTTPS::NewQueryRequest(context::ContextPtr ctx,
                                                                           const Msg& query) const {
  auto wire = query.Pack();
  if (!wire) return Fail(Error::WithCause("packing message: " + wire.error().Text(), wire.error()));
  // Made from the parsed URL directly: printing and parsing it again per query cost more than
  // the rest of building the request.
  auto req = std::make_shared<httpclient::Request>();
  req->Method = "GET";
  req->URL = url_;
  req->URL.User.reset();
  req->URL.RawQuery = "dns=" + Base64Url(*wire);
  req->URL.ForceQuery = false;
  req->URL.EncodedFragment.clear();
  req->Ctx = std::move(ctx);
  req->Header.Set("Accept", "application/dns-message");
  // An empty value keeps the client from sending a User-Agent at all.
  req->Header.Set("User-Agent", "");
  if (url_.User) req->SetBasicAuth(url_.User->Username, url_.User->Password);
  return req;
}

Task<Result<Msg>> dnsOverHTTPS::exchangeHTTPS(context::ContextPtr ctx,
                                              std::shared_ptr<Client> client, const Msg& query) {
  // The one time limit of a request: dial, request, redirects and the whole body.
  auto [limited, cancel] = context::WithTimeout(ctx, kExchangeTimeout);
  struct Cancel {
    context::CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancelOnExit{cancel};
  // The end of the limit above is a stalled exchange, not the caller's own deadline: it must
  // read as a time-out that earns a fresh client, never as the caller's context error.
  auto timedOut = [&ctx, &limited](const Error& err) {
    if (ctx->IsDone() || !limited->IsDone() || !IsContextError(err)) return err;
    return Error::WithCause(err.Text() + " (client time-out exceeded)", ErrTimeout());
  };
  auto req = NewQueryRequest(limited, query);
  if (!req) co_return Fail(req.error());
  if (client->h3) (*req)->Method = std::string(httpclient::kMethodGet0RTT);
  auto resp = co_await client->http.Do(*req);
  if (!resp) {
    Error err = timedOut(resp.error());
    co_return Fail(Error::WithCause(fmt::format("requesting {}: {}", addr_, err.Text()), err));
  }
  auto& body = *(*resp)->Body;
  auto bytes = co_await ReadReply(body, (*resp)->ContentLength);
  body.Close();
  if (!bytes) {
    Error err = timedOut(bytes.error());
    co_return Fail(Error::WithCause(fmt::format("reading {}: {}", addr_, err.Text()), err));
  }
  if ((*resp)->StatusCode != 200) {
    co_return Fail(Errorf("expected status {}, got {} from {}", 200, (*resp)->StatusCode, addr_));
  }
  auto reply =
      Msg::FromWire(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!reply) {
    co_return Fail(Error::WithCause(fmt::format("unpacking response from {}: body is {}: {}", addr_,
                                                *bytes, reply.error().Text()),
                                    reply.error()));
  }
  if (reply->id != query.id) co_return Fail(dnsmsg::ErrId());
  co_return std::move(*reply);
}

Task<Result<Msg>> dnsOverHTTPS::ExchangeContext(context::ContextPtr ctx, const Msg& query) {
  Msg copy = query;
  uint16_t id = copy.id;
  copy.id = 0;  // RFC 8484, 4.1: keeps GET requests cacheable
  bool cached = false;
  auto client = co_await getClient(ctx, &cached);
  if (!client) {
    co_return Fail(
        Error::WithCause("failed to init http client: " + client.error().Text(), client.error()));
  }
  auto reply = co_await exchangeHTTPS(ctx, *client, copy);
  for (int retries = 0; cached && !reply && shouldRetry(reply.error()) && retries < 2; ++retries) {
    auto fresh = co_await resetClient(ctx, reply.error());
    if (!fresh) {
      co_return Fail(
          Error::WithCause("failed to reset http client: " + fresh.error().Text(), fresh.error()));
    }
    reply = co_await exchangeHTTPS(ctx, *fresh, copy);
  }
  if (!reply) {
    // The caller's own cancellation or deadline says nothing about the client: keep it.
    if (ctx->IsDone() && IsContextError(reply.error())) co_return Fail(reply.error());
    auto reset = co_await resetClient(ctx, reply.error());
    std::string resErr = reset ? "<nil>" : reset.error().Text();
    co_return Fail(Error::WithCause(fmt::format("{} (resErr:{})", reply.error().Text(), resErr),
                                    reply.error()));
  }
  reply->id = id;
  co_return std::move(*reply);
}

dnsClientPtr newDoHClient(std::string_view urlText, resolver::ResolverPtr bootstrap, bool preferH3,
                          const std::map<std::string, std::string>& params,
                          std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                          std::string proxyName) {
  auto url = httpclient::ParseUrl(urlText);
  if (!url) {
    // The text may hold credentials: the error names only what failed.
    log::Warnln("DNS over HTTPS upstream with an invalid URL");
    return nullptr;
  }
  auto param = [&params](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  std::vector<std::string> versions = {"http/1.1", "h2"};
  if (preferH3) versions.push_back("h3");
  if (param("h3")) versions = {"h3"};
  return std::make_shared<dnsOverHTTPS>(
      std::move(*url),
      tunnel::NewDNSDialer(std::move(bootstrap), std::move(proxyAdapter), std::move(proxyName)),
      param("skip-cert-verify"), std::move(versions));
}

}  // namespace tessik::dns
