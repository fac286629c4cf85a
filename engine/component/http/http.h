#pragma once
// The core's own HTTP requests (subscription, rule-set, geo data and updater downloads).
//
// Their connections enter the engine's tunnel as Inner connections, so the user's rules (or a
// proxy the caller names) decide how they travel; only when the tunnel cannot take one (before
// the first configuration, or for an address it cannot read) is it dialled directly. Every
// call makes its own transport (HTTP/1.1 only), so calls never share connections. A call may
// be made from any worker.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/httpclient/message.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/ca/ca.h"
#include "context/context.h"

namespace tessik::http {

struct option {
  std::string specialProxy{};  // proxy that must carry the request; empty: the rules decide
  ca::Option caOption{};       // TLS settings of https requests
  // Whose certificates those settings trust; the process's store when none.
  std::shared_ptr<ca::TrustStore> trustStore{};
};

using Option = std::function<void(option&)>;
Option WithSpecialProxy(std::string name);
Option WithCAOption(ca::Option caOption);
Option WithTrustStore(std::shared_ptr<ca::TrustStore> store);

// How the core's own connections enter the tunnel: `HandleTcp` of the in-memory inbound with
// the engine's current tunnel value. Installed by that inbound; while none is installed,
// requests are dialled directly.
class InnerHandler {
 public:
  virtual ~InnerHandler() = default;
  // One end of a new Inner connection to `address` ("host:port"), carried by `specialProxy`
  // when it is not empty. Fails ("tunnel uninitialized", or the address's parse error) when
  // the tunnel cannot take it.
  virtual Result<std::unique_ptr<net::Conn>> HandleTcp(std::string_view address,
                                                       std::string_view specialProxy) = 0;
};

// Thread-safe; none uninstalls.
void SetInnerHandler(std::shared_ptr<InnerHandler> handler);

// The user agent of requests whose header names none; empty until a configuration set it.
// Thread-safe.
void SetUA(std::string userAgent);
std::string UA();

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Sends one request; the context (required) bounds all of it, body reading included. The
// response (any status) is the caller's, who closes its body. Redirects are followed.
Task<Result<std::unique_ptr<httpclient::Response>>> HttpRequest(
    context::ContextPtr ctx, std::string url, std::string method, HeaderMap header,
    std::unique_ptr<httpclient::Reader> body, std::vector<Option> options = {});

}  // namespace tessik::http
