// The WebSocket client: the upgrade request, early data, the HTTP-upgrade mode and fast open.

#include "transport/vmess/websocket.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "common/base64/base64.h"
#include "common/httpclient/h1_codec.h"
#include "common/httpclient/url.h"
#include "common/net/bounded_step.h"
#include "common/net/host_port.h"
#include "common/net/io.h"
#include "common/net/relay.h"
#include "common/net/stream_wrappers.h"
#include "common/net/websocket.h"
#include "common/sync/channel.h"
#include "component/ech/ech.h"
#include "component/tls/tls_conn.h"
#include "log/log.h"
#include "transport/vmess/fingerprint.h"

namespace tessik::vmess {

// Everything a dial needs, derived once from the record.
struct WebsocketConfig::Prepared {
  std::string host;
  std::string port;
  std::string path;
  httpclient::Header headers;
  bool tls = false;
  std::shared_ptr<const tls::TlsSettings> tlsSettings;
  std::shared_ptr<const tls::TlsContext> tlsContext;
  std::shared_ptr<const ech::Config> ech;
  int maxEarlyData = 0;
  std::string earlyDataHeaderName;
  std::string clientFingerprint;
  bool httpUpgrade = false;
  bool fastOpen = false;
};

namespace {

using Prepared = WebsocketConfig::Prepared;
using ConnPtr = std::unique_ptr<net::Conn>;

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string QueryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
               std::isxdigit(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Takes an integer "ed" parameter out of the path's query: the early-data size it asks for.
void ApplyEarlyDataParameter(Prepared& p) {
  auto url = httpclient::ParseUrl(p.path);
  if (!url) return;
  std::multimap<std::string, std::string> query;
  std::string_view raw = url->RawQuery;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    query.emplace(QueryUnescape(pair.substr(0, eq)), eq == std::string_view::npos
                                                         ? std::string()
                                                         : QueryUnescape(pair.substr(eq + 1)));
  }
  auto ed = query.find("ed");
  if (ed == query.end() || ed->second.empty()) return;
  int n = 0;
  const std::string& value = ed->second;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return;
  p.maxEarlyData = n;
  p.earlyDataHeaderName = "Sec-WebSocket-Protocol";
  query.erase("ed");
  std::string encoded;
  for (const auto& [key, v] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += QueryEscape(key) + "=" + QueryEscape(v);
  }
  url->RawQuery = encoded;
  url->ForceQuery = false;
  p.path = url->String();
}

// Reads the HTTP response head from the buffered stream, leaving what follows it there.
struct ResponseHead {
  int status = 0;
  std::string reason;
  httpclient::Header fields;
};

net::Awaitable<Result<ResponseHead>> ReadResponseHead(net::BufferedConn& conn) {
  httpclient::detail::ResponseParser parser(false, 4096);
  const auto& reader = conn.Reader();
  for (;;) {
    if (reader->Buffered() > 0) {
      auto used = parser.Put(reader->BufferedBytes());
      if (!used) co_return Fail(used.error());
      if (*used > 0) (void)co_await conn.Discard(*used);
      if (parser.HeaderDone()) break;
    }
    auto more = co_await conn.Peek(reader->Buffered() + 1);
    if (!more) {
      if (Is(more.error(), net::ErrBufferFull())) {
        co_return Fail(Error::New("net/http: server response headers exceeded the limit"));
      }
      if (Is(more.error(), ErrEOF()) && reader->Buffered() > 0) {
        co_return Fail(net::ErrUnexpectedEOF());
      }
      co_return Fail(more.error());
    }
  }
  co_return ResponseHead{parser.StatusCode(), parser.Reason(), parser.Fields()};
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

Status CheckResponse(const ResponseHead& head, const std::string& key, bool httpUpgrade) {
  if (head.status != 101 || !EqualsIgnoringCase(head.fields.Get("Connection"), "upgrade") ||
      !EqualsIgnoringCase(head.fields.Get("Upgrade"), "websocket")) {
    return Fail(Errorf("unexpected status: {} {}", head.status, head.reason));
  }
  // The accept value only proves that the server read our key; checking it costs a digest per
  // connection, so it is done when debugging.
  if (!httpUpgrade && log::Level() == log::LogLevel::DEBUG) {
    std::string accept = head.fields.Get("Sec-Websocket-Accept");
    if (accept.size() != 28) {
      return Fail(Errorf("unexpected Sec-Websocket-Accept length: {}", accept.size()));
    }
    if (accept != net::GetWebSocketSecAccept(key)) {
      return Fail(Error::New("unexpected Sec-Websocket-Accept"));
    }
  }
  return {};
}

// The upgrade on `conn`, consumed (closed on failure). `earlyData` is already encoded.
Task<Result<ConnPtr>> Upgrade(context::ContextPtr ctx, ConnPtr conn, const Prepared& p,
                              std::string_view earlyData) {
  auto fail = [&conn](Error err) -> Result<ConnPtr> {
    if (conn) (void)conn->Close();
    return Fail(std::move(err));
  };
  auto parsed = httpclient::ParseUrl(p.path);
  if (!parsed)
    co_return fail(Error::WithCause(
        fmt::format("parse url {} error: {}", p.path, parsed.error().Text()), parsed.error()));
  httpclient::Request request;
  request.URL = *parsed;
  request.URL.Scheme = p.tls ? "wss" : "ws";
  request.URL.Host = net::JoinHostPort(p.host, p.port);
  if (request.URL.EncodedPath.empty() || request.URL.EncodedPath[0] != '/') {
    request.URL.EncodedPath = "/" + request.URL.EncodedPath;
  }

  if (p.tls) {
    auto identity = detail::FindFingerprint(p.clientFingerprint);
    if (identity || p.ech) {
      // Only the fingerprinted hello is edited to http/1.1: the plain hello already offers
      // what the settings list, which is http/1.1 unless the caller chose otherwise.
      auto secured = co_await detail::EngineHandshake(ctx, std::move(conn), *p.tlsSettings,
                                                      p.ech.get(), identity, identity.has_value());
      if (!secured) co_return Fail(secured.error());
      conn = std::move(*secured);
    } else {
      auto client = tls::TlsConn::Client(std::move(conn), p.tlsContext);
      if (!client) co_return Fail(client.error());
      conn = std::move(*client);
      auto handshake = co_await net::BoundedStep(ctx, *conn, "tls handshake",
                                                 static_cast<tls::TlsConn&>(*conn).Handshake());
      if (!handshake) co_return fail(handshake.error());
    }
  }

  request.Header = p.headers;
  request.Host = p.host;
  if (request.Header.Has("Host")) {
    request.Host = request.Header.Get("Host");
    request.Header.Del("Host");
  }
  request.Header.Set("Connection", "Upgrade");
  request.Header.Set("Upgrade", "websocket");
  std::string key;
  if (!p.httpUpgrade) {
    uint8_t nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
      co_return fail(Error::New("rand read error: the system's random source failed"));
    }
    key = base64::Encode(std::span<const uint8_t>(nonce), base64::StdEncoding);
    request.Header.Set("Sec-WebSocket-Version", "13");
    request.Header.Set("Sec-WebSocket-Key", key);
  }
  if (!earlyData.empty()) {
    if (!p.earlyDataHeaderName.empty()) {
      request.Header.Set(p.earlyDataHeaderName, std::string(earlyData));
    } else {
      request.URL.EncodedPath += earlyData;
    }
  }
  auto head = httpclient::detail::WriteRequestHead(request, false);
  if (!head) co_return fail(head.error());

  // With fast open the answer is read with the first read; writes go out meanwhile.
  const bool early = p.httpUpgrade && p.fastOpen;
  net::Conn* raw = conn.get();
  auto exchange = [&conn, &head, &key, &p, early]() -> Task<Status> {
    auto written = co_await conn->Write(
        std::span(reinterpret_cast<const uint8_t*>(head->bytes.data()), head->bytes.size()));
    if (!written) co_return Fail(written.error());
    conn = net::NewBufferedConn(std::move(conn));
    if (early) co_return Status{};
    auto response = co_await ReadResponseHead(static_cast<net::BufferedConn&>(*conn));
    if (!response) co_return Fail(response.error());
    co_return CheckResponse(*response, key, p.httpUpgrade);
  };
  if (auto st = co_await net::BoundedStep(ctx, *raw, "websocket handshake", exchange()); !st) {
    co_return fail(st.error());
  }
  if (early) {
    auto* buffered = static_cast<net::BufferedConn*>(conn.get());
    co_return net::NewEarlyConn(std::move(conn), [buffered]() -> net::Awaitable<Status> {
      auto response = co_await ReadResponseHead(*buffered);
      if (!response) co_return Fail(response.error());
      co_return CheckResponse(*response, "", true);
    });
  }
  if (p.httpUpgrade) co_return std::move(conn);
  co_return net::NewDeadlineConn(NewWebsocketConn(std::move(conn), Role::kClient));
}

// Dials on the first write, sending the write's first bytes inside the upgrade request.
class EarlyDataConn final : public net::Conn, public net::EarlyConn {
 public:
  EarlyDataConn(ConnPtr raw, std::shared_ptr<const Prepared> prepared)
      : raw_(std::move(raw)), prepared_(std::move(prepared)) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~EarlyDataConn() override { cancel_(); }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (ctx_->IsDone()) co_return Fail(ErrClosedPipe());
    if (inner_) co_return co_await inner_->Write(bytes);
    if (auto st = co_await Dial(bytes); !st) co_return Fail(st.error());
    co_return bytes.size();
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    if (inner_) co_return co_await inner_->WriteBuffer(std::move(buffer));
    auto written = co_await Write(buffer.Bytes());
    buffer.Release();
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    while (!inner_) {
      if (ctx_->IsDone()) co_return Fail(ErrClosedPipe());
      auto receive = [this]() -> Task<Result<bool>> {
        auto v = co_await dialed_.Receive();
        if (!v) co_return Fail(ErrClosedPipe());
        co_return *v;
      };
      (void)co_await context::RunWithContext<bool>(ctx_, receive());
    }
    co_return co_await inner_->Read(out);
  }
  Status Close() override {
    cancel_();
    if (inner_) return inner_->Close();
    if (raw_) return raw_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return Current() ? Current()->LocalAddr() : net::Addr(); }
  net::Addr RemoteAddr() const override {
    return Current() ? Current()->RemoteAddr() : net::Addr();
  }
  Status SetDeadline(net::Deadline t) override {
    return inner_ ? inner_->SetDeadline(t) : Status{};
  }
  Status SetReadDeadline(net::Deadline t) override {
    return inner_ ? inner_->SetReadDeadline(t) : Status{};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    return inner_ ? inner_->SetWriteDeadline(t) : Status{};
  }
  net::Layer* Upstream() const override { return Current(); }
  bool NeedHandshake() const override { return inner_ == nullptr; }

 private:
  net::Conn* Current() const { return inner_ ? inner_.get() : raw_.get(); }

  net::Awaitable<Status> Dial(std::span<const uint8_t> bytes) {
    size_t early = std::min(bytes.size(), static_cast<size_t>(prepared_->maxEarlyData));
    std::string encoded = base64::Encode(bytes.first(early), base64::RawURLEncoding);
    auto conn = co_await Upgrade(ctx_, std::move(raw_), *prepared_, encoded);
    if (!conn) {
      (void)Close();
      co_return Fail(
          Error::WithCause("failed to dial WebSocket: " + conn.error().Text(), conn.error()));
    }
    if (ctx_->IsDone()) {
      (void)(*conn)->Close();
      co_return Fail(ErrClosedPipe());
    }
    inner_ = std::move(*conn);
    (void)dialed_.TrySend(true);
    if (early < bytes.size()) {
      auto rest = co_await inner_->Write(bytes.subspan(early));
      if (!rest) co_return Fail(rest.error());
    }
    co_return Status{};
  }

  ConnPtr raw_;    // the stream beneath, until the dial takes it
  ConnPtr inner_;  // the upgraded connection, once dialled
  std::shared_ptr<const Prepared> prepared_;
  sync::Channel<bool> dialed_{1};
  context::ContextPtr ctx_;  // ends with Close; bounds the dial
  context::CancelFunc cancel_;
};

}  // namespace

WebsocketConfig::WebsocketConfig() = default;
WebsocketConfig::~WebsocketConfig() = default;

WebsocketConfig::WebsocketConfig(const WebsocketConfig& other)
    : Host(other.Host),
      Port(other.Port),
      Path(other.Path),
      Headers(other.Headers),
      TLS(other.TLS),
      TLSConfig(other.TLSConfig),
      ECHConfig(other.ECHConfig),
      MaxEarlyData(other.MaxEarlyData),
      EarlyDataHeaderName(other.EarlyDataHeaderName),
      ClientFingerprint(other.ClientFingerprint),
      V2rayHttpUpgrade(other.V2rayHttpUpgrade),
      V2rayHttpUpgradeFastOpen(other.V2rayHttpUpgradeFastOpen) {}

WebsocketConfig& WebsocketConfig::operator=(const WebsocketConfig& other) {
  if (this == &other) return *this;
  WebsocketConfig copy(other);
  Host = std::move(copy.Host);
  Port = std::move(copy.Port);
  Path = std::move(copy.Path);
  Headers = std::move(copy.Headers);
  TLS = copy.TLS;
  TLSConfig = std::move(copy.TLSConfig);
  ECHConfig = std::move(copy.ECHConfig);
  MaxEarlyData = copy.MaxEarlyData;
  EarlyDataHeaderName = std::move(copy.EarlyDataHeaderName);
  ClientFingerprint = std::move(copy.ClientFingerprint);
  V2rayHttpUpgrade = copy.V2rayHttpUpgrade;
  V2rayHttpUpgradeFastOpen = copy.V2rayHttpUpgradeFastOpen;
  std::lock_guard lock(mu_);
  prepared_.reset();
  return *this;
}

Result<std::shared_ptr<const WebsocketConfig::Prepared>> WebsocketConfig::PrepareOnce() const {
  {
    std::lock_guard lock(mu_);
    if (prepared_) return prepared_;
  }
  auto p = std::make_shared<Prepared>();
  p->host = Host;
  p->port = Port;
  p->path = Path;
  p->headers = Headers;
  p->tls = TLS;
  p->ech = ECHConfig;
  p->maxEarlyData = MaxEarlyData;
  p->earlyDataHeaderName = EarlyDataHeaderName;
  p->clientFingerprint = ClientFingerprint;
  p->httpUpgrade = V2rayHttpUpgrade;
  p->fastOpen = V2rayHttpUpgradeFastOpen;
  ApplyEarlyDataParameter(*p);
  if (TLS) {
    auto settings = TLSConfig ? std::make_shared<tls::TlsSettings>(*TLSConfig)
                              : std::make_shared<tls::TlsSettings>();
    if (!TLSConfig) settings->NextProtos = {"http/1.1"};
    if (settings->ServerName.empty() && !settings->InsecureSkipVerify) settings->ServerName = Host;
    auto context = tls::TlsContext::NewClient(settings);
    if (!context) return Fail(context.error());
    p->tlsSettings = settings;
    p->tlsContext = *context;
  }
  std::lock_guard lock(mu_);
  if (!prepared_) prepared_ = std::move(p);
  return prepared_;
}

Task<Result<std::unique_ptr<net::Conn>>> StreamWebsocketConn(context::ContextPtr ctx,
                                                             std::unique_ptr<net::Conn> conn,
                                                             const WebsocketConfig& config) {
  auto prepared = config.PrepareOnce();
  if (!prepared) {
    (void)conn->Close();
    co_return Fail(prepared.error());
  }
  if ((*prepared)->maxEarlyData <= 0) {
    co_return co_await Upgrade(std::move(ctx), std::move(conn), **prepared, "");
  }
  co_return net::NewDeadlineConn(std::make_unique<EarlyDataConn>(std::move(conn), *prepared));
}

bool IsWebSocketUpgrade(const httpclient::Header& request) {
  return request.Get("Upgrade") == "websocket";
}

bool IsV2rayHttpUpdate(const httpclient::Header& request) {
  return IsWebSocketUpgrade(request) && !request.Has("Sec-WebSocket-Key");
}

}  // namespace tessik::vmess
