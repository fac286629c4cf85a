#include "component/http/http.h"

#include <cctype>
#include <chrono>
#include <mutex>

#include "common/httpclient/client.h"
#include "common/httpclient/transport.h"
#include "component/dialer/dialer.h"
#include "constant/path.h"

namespace tessik::http {

namespace {

using namespace std::chrono_literals;

struct Settings {
  std::mutex mu;  // guards everything below; taken only for copies
  std::shared_ptr<InnerHandler> inner;
  std::string userAgent;
};

Settings& Global() {
  static Settings* const settings = new Settings();
  return *settings;
}

std::shared_ptr<InnerHandler> CurrentInner() {
  std::lock_guard lock(Global().mu);
  return Global().inner;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

Task<Result<std::unique_ptr<net::Conn>>> DialInnerOrDirect(std::string specialProxy,
                                                           context::ContextPtr ctx,
                                                           std::string network,
                                                           std::string address) {
  if (auto inner = CurrentInner()) {
    auto conn = inner->HandleTcp(address, specialProxy);
    if (conn) co_return conn;
  }
  co_return co_await httpclient::DirectDial(std::move(ctx), std::move(network), std::move(address));
}

}  // namespace

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](option& o) { o.specialProxy = name; };
}

Option WithCAOption(ca::Option caOption) {
  return [caOption = std::move(caOption)](option& o) { o.caOption = caOption; };
}

Option WithTrustStore(std::shared_ptr<ca::TrustStore> store) {
  return [store = std::move(store)](option& o) { o.trustStore = store; };
}

void SetInnerHandler(std::shared_ptr<InnerHandler> handler) {
  std::lock_guard lock(Global().mu);
  Global().inner = std::move(handler);
}

void SetUA(std::string userAgent) {
  std::lock_guard lock(Global().mu);
  Global().userAgent = std::move(userAgent);
}

std::string UA() {
  std::lock_guard lock(Global().mu);
  return Global().userAgent;
}

Task<Result<std::unique_ptr<httpclient::Response>>> HttpRequest(
    context::ContextPtr ctx, std::string url, std::string method, HeaderMap header,
    std::unique_ptr<httpclient::Reader> body, std::vector<Option> options) {
  if (!ctx) co_return Fail("net/http: nil Context");
  option opt;
  for (const auto& apply : options) {
    if (apply) apply(opt);
  }
  method = Upper(std::move(method));
  auto parsed = httpclient::ParseUrl(url);
  if (!parsed) co_return Fail(parsed.error());
  auto req = httpclient::NewRequest(ctx, method, parsed->String(), std::move(body));
  if (!req) co_return Fail(req.error());
  for (const auto& [name, values] : header) {
    for (const auto& value : values) (*req)->Header.Add(name, value);
  }
  if (!(*req)->Header.Has("User-Agent")) (*req)->Header.Set("User-Agent", UA());
  if (const auto& user = (*req)->URL.User) (*req)->SetBasicAuth(user->Username, user->Password);

  auto tlsConfig = ca::GetTLSConfig(opt.caOption, ca::EnginePathPolicy(),
                                    opt.trustStore ? *opt.trustStore : ca::DefaultTrustStore());
  if (!tlsConfig) co_return Fail(tlsConfig.error());

  httpclient::TransportOptions transportOptions;
  transportOptions.MaxIdleConns = 100;
  transportOptions.IdleConnTimeout = 30s;
  transportOptions.TLSHandshakeTimeout = 10s;
  transportOptions.ExpectContinueTimeout = 1s;
  transportOptions.TLSClientConfig = *tlsConfig;
  transportOptions.Dial = [specialProxy = opt.specialProxy](context::ContextPtr dialCtx,
                                                            std::string network,
                                                            std::string address) {
    return DialInnerOrDirect(specialProxy, std::move(dialCtx), std::move(network),
                             std::move(address));
  };
  httpclient::Client client(std::make_shared<httpclient::Transport>(std::move(transportOptions)));
  co_return co_await client.Do(std::shared_ptr<httpclient::Request>(std::move(*req)));
}

}  // namespace tessik::http
