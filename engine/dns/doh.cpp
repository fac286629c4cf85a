#include "dns/doh.h"

#include "common/httpclient/client.h"
#include "common/httpclient/http2.h"
#include "component/ca/ca.h"
#include "context/context.h"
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

// A stalled exchange (a time-out of the network, not the caller's own deadline) is worth one
// more try on a fresh client.
bool shouldRetry(const Error& err) {
  return err.IsTimeout() && !IsContextError(err);
}

// The URL as logs and errors show it: without user information.
std::string PublicText(httpclient::Url url) {
  url.User.reset();
  return url.String();
}

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

struct dnsOverHTTPS::Client {
  std::shared_ptr<httpclient::RoundTripper> transport;
  httpclient::Client http;

  ~Client() {
    if (auto* closer = dynamic_cast<httpclient::IdleConnectionsCloser*>(transport.get())) {
      closer->CloseIdleConnections();
    }
  }
};

dnsOverHTTPS::dnsOverHTTPS(httpclient::Url url, tunnel::DNSDialerPtr dialer, bool skipCertVerify,
                           std::vector<std::string> httpVersions)
    : url_(std::move(url)),
      httpVersions_(std::move(httpVersions)),
      dialer_(std::move(dialer)),
      addr_(PublicText(url_)),
      skipCertVerify_(skipCertVerify) {}

dnsOverHTTPS::~dnsOverHTTPS() {
  Close();
}

Status dnsOverHTTPS::Close() {
  std::lock_guard lock(clientMu_);
  if (client_) {
    if (auto* closer = dynamic_cast<httpclient::IdleConnectionsCloser*>(client_->transport.get())) {
      closer->CloseIdleConnections();
    }
  }
  return {};
}

void dnsOverHTTPS::ResetConnection() {
  std::lock_guard lock(clientMu_);
  client_.reset();
}

Result<std::shared_ptr<dnsOverHTTPS::Client>> dnsOverHTTPS::createClient() {
  auto dialer = dialer_;
  httpclient::DialFunc dial = [dialer](context::ContextPtr ctx, std::string network,
                                       std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  auto client = std::make_shared<Client>();
  if (url_.Scheme == "http") {
    httpclient::TransportOptions options;
    options.Dial = dial;
    options.IdleConnTimeout = std::chrono::seconds(300);
    options.MaxIdleConnsPerHost = 2;
    options.MaxIdleConns = 2;
    client->transport = std::make_shared<httpclient::Transport>(std::move(options));
  } else {
    auto settings = std::make_shared<tls::TlsSettings>();
    settings->InsecureSkipVerify = skipCertVerify_;
    settings->MinVersion = tls::VersionTLS12;
    settings->ServerName = url_.Hostname();
    auto completed = ca::GetTLSConfig(ca::Option{.TLSConfig = settings}, ca::PathPolicy{});
    if (!completed) return Fail(completed.error());
    if (Has(httpVersions_, "h3")) {
      log::Debugln("[{}] using HTTP/2 for this upstream: HTTP/3 is not available in this build",
                   addr_);
    }
    if (!Has(httpVersions_, "http/1.1") && !Has(httpVersions_, "h2")) {
      return Fail("HTTP1/1 and HTTP2 are not supported by this upstream");
    }
    // The connections speak HTTP/2, so that is the protocol offered.
    (*completed)->NextProtos = {"h2"};
    httpclient::Http2TransportOptions options;
    options.Dial = dial;
    options.TLSClientConfig = *completed;
    options.IdleConnTimeout = std::chrono::seconds(300);
    client->transport = std::make_shared<httpclient::Http2Transport>(std::move(options));
  }
  client->http = httpclient::Client(client->transport);
  return client;
}

Result<std::shared_ptr<dnsOverHTTPS::Client>> dnsOverHTTPS::getClient(bool* cached) {
  std::lock_guard lock(clientMu_);
  if (client_) {
    *cached = true;
    return client_;
  }
  *cached = false;
  log::Debugln("creating a new http client");
  auto made = createClient();
  if (!made)
    return Fail(Error::WithCause(
        fmt::format("[{}] initializing http transport: {}", addr_, made.error().Text()),
        made.error()));
  client_ = *made;
  return client_;
}

Result<std::shared_ptr<dnsOverHTTPS::Client>> dnsOverHTTPS::resetClient(const Error& reason) {
  std::lock_guard lock(clientMu_);
  client_.reset();
  log::Debugln("re-creating the http client due to {}", reason.Text());
  auto made = createClient();
  if (!made) return Fail(made.error());
  client_ = *made;
  return client_;
}

Result<std::shared_ptr<httpclient::Request>> dnsOverHTTPS::NewQueryRequest(context::ContextPtr ctx,
                                                                           const Msg& query) const {
  auto wire = query.Pack();
  if (!wire) return Fail(Error::WithCause("packing message: " + wire.error().Text(), wire.error()));
  httpclient::Url target = url_;
  target.User.reset();
  target.RawQuery = "dns=" + Base64Url(*wire);
  target.EncodedFragment.clear();
  auto req = httpclient::NewRequest(std::move(ctx), "GET", target.String());
  if (!req) {
    return Fail(Error::WithCause(
        fmt::format("creating http request to {}: {}", addr_, req.error().Text()), req.error()));
  }
  (*req)->Header.Set("Accept", "application/dns-message");
  // An empty value keeps the client from sending a User-Agent at all.
  (*req)->Header.Set("User-Agent", "");
  if (url_.User) (*req)->SetBasicAuth(url_.User->Username, url_.User->Password);
  return std::shared_ptr<httpclient::Request>(std::move(*req));
}

Task<Result<Msg>> dnsOverHTTPS::exchangeHTTPS(context::ContextPtr ctx,
                                              std::shared_ptr<Client> client, const Msg& query) {
  auto [limited, cancel] = context::WithTimeout(ctx, std::chrono::seconds(5));
  struct Cancel {
    context::CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancelOnExit{cancel};
  auto req = NewQueryRequest(limited, query);
  if (!req) co_return Fail(req.error());
  auto resp = co_await client->http.Do(*req);
  if (!resp) {
    co_return Fail(Error::WithCause(fmt::format("requesting {}: {}", addr_, resp.error().Text()),
                                    resp.error()));
  }
  auto& body = *(*resp)->Body;
  body.SetLimit(kMaxDoHBody);
  auto bytes = co_await httpclient::ReadAll(body, kMaxDoHBody);
  body.Close();
  if (!bytes) {
    co_return Fail(Error::WithCause(fmt::format("reading {}: {}", addr_, bytes.error().Text()),
                                    bytes.error()));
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
  auto client = getClient(&cached);
  if (!client) {
    co_return Fail(
        Error::WithCause("failed to init http client: " + client.error().Text(), client.error()));
  }
  auto reply = co_await exchangeHTTPS(ctx, *client, copy);
  for (int retries = 0; cached && !reply && shouldRetry(reply.error()) && retries < 2; ++retries) {
    auto fresh = resetClient(reply.error());
    if (!fresh) {
      co_return Fail(
          Error::WithCause("failed to reset http client: " + fresh.error().Text(), fresh.error()));
    }
    reply = co_await exchangeHTTPS(ctx, *fresh, copy);
  }
  if (!reply) {
    if (IsContextError(reply.error())) co_return Fail(reply.error());
    auto reset = resetClient(reply.error());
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
