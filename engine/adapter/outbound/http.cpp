#include "adapter/outbound/http.h"

#include <utility>
#include <vector>

#include "adapter/outbound/util.h"
#include "common/base64/base64.h"
#include "common/httpclient/h1_codec.h"
#include "common/net/stream_wrappers.h"

namespace tessik::outbound {

namespace {

// Reply heads larger than this are refused rather than buffered without end.
constexpr size_t kMaxReplyHead = 1 << 20;
constexpr size_t kReadChunk = 4096;

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// Sets `key`, replacing an entry of exactly the same key (letter case counts) in place.
void SetExact(HeaderLines& lines, std::string key, std::string value) {
  for (auto& [k, v] : lines) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  lines.emplace_back(std::move(key), std::move(value));
}

}  // namespace

Http::Http(const BaseParams& params, HttpOption option,
           std::shared_ptr<const tls::TlsContext> tlsContext)
    : HandshakeProxy(params, option.Basic, std::move(tlsContext)), option_(std::move(option)) {}

namespace {

// Writes the CONNECT request and reads the reply head; bytes the proxy sent behind the head
// are left in `rest`.
Task<Status> Exchange(net::Conn& c, std::string request, std::vector<uint8_t>& rest) {
  auto written = co_await c.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (!written) co_return Fail(written.error());

  httpclient::detail::ResponseParser parser(/*headRequest=*/true, kMaxReplyHead);
  std::vector<uint8_t> buffer;
  size_t consumed = 0;
  while (!parser.HeaderDone()) {
    size_t old = buffer.size();
    buffer.resize(old + kReadChunk);
    auto n = co_await c.Read(std::span<uint8_t>(buffer).subspan(old));
    if (!n) co_return Fail(n.error());
    buffer.resize(old + *n);
    auto used = parser.Put(std::span<const uint8_t>(buffer).subspan(consumed));
    if (!used) co_return Fail(used.error());
    consumed += *used;
    if (!parser.HeaderDone() && buffer.size() - consumed > kMaxReplyHead) {
      co_return Fail("http: proxy reply head too large");
    }
  }
  rest.assign(buffer.begin() + static_cast<ptrdiff_t>(consumed), buffer.end());
  const int code = parser.StatusCode();
  if (code == 200) co_return Status{};
  if (code == 407) co_return Fail("HTTP need auth");
  if (code == 405) co_return Fail("CONNECT method not allowed by proxy");
  if (code < 500) co_return Fail(Errorf("can not connect remote err code: {}", code));
  co_return Fail(Errorf("{} {}", code, parser.Reason()));
}

}  // namespace

Task<Result<std::unique_ptr<net::Conn>>> Http::Handshake(context::ContextPtr ctx,
                                                         std::unique_ptr<net::Conn> c,
                                                         MetadataPtr metadata) {
  const std::string target = metadata->RemoteAddress();
  HeaderLines lines;
  SetExact(lines, "User-Agent", std::string(kHttpUserAgent));
  SetExact(lines, "Proxy-Connection", "Keep-Alive");
  SetExact(lines, "Host", target);
  for (const auto& [key, value] : option_.Headers) SetExact(lines, key, value);
  if (!option_.UserName.empty() && !option_.Password.empty()) {
    SetExact(lines, "Proxy-Authorization",
             "Basic " + base64::Encode(option_.UserName + ":" + option_.Password));
  }
  std::string request = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [key, value] : lines) request += key + ": " + value + "\r\n";
  request += "\r\n";

  std::vector<uint8_t> rest;
  auto st = co_await RunHandshake(ctx, *c, "http connect", Exchange(*c, std::move(request), rest));
  if (!st) {
    (void)c->Close();
    co_return Fail(st.error());
  }
  if (!rest.empty()) c = net::NewCachedConn(std::move(c), std::move(rest));
  co_return c;
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  std::shared_ptr<const tls::TlsContext> tlsContext;
  if (option.TLS) {
    // No ALPN: the proxy speaks HTTP/1.1 CONNECT whatever the TLS layer could negotiate.
    auto context =
        NewProxyTlsContext({.ServerName = option.SNI.empty() ? option.Server : option.SNI,
                            .SkipCertVerify = option.SkipCertVerify,
                            .Fingerprint = option.Fingerprint,
                            .Certificate = option.Certificate,
                            .PrivateKey = option.PrivateKey});
    if (!context) return Fail(context.error());
    tlsContext = std::move(*context);
  }
  BaseParams params =
      ServerParams(option.Basic, option.Name, ServerAddr(option.Server, option.Port),
                   constant::AdapterType::Http, false);
  return std::make_shared<Http>(params, option, std::move(tlsContext));
}

}  // namespace tessik::outbound
