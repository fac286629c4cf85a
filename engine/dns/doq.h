#pragma once
// DNS over QUIC (RFC 9250): one QUIC connection per upstream (ALPN "doq"), one bidirectional
// stream per query with id 0, the 2-byte length and the message in one write followed by
// FIN. A connection the server dropped (idle time-out, restart, stateless reset) is reopened
// and the query tried again, up to twice, when the connection existed before the query.
//
// The connection lives on one worker of the client (its home): every dial, stream and close
// runs there, and callers on other workers await the result. Thread-safe.

#include <map>
#include <memory>
#include <string>

#include "dns/client.h"
#include "tunnel/dns_dialer.h"

namespace tessik::dns {

class dnsOverQUIC final : public dnsClient {
 public:
  dnsOverQUIC(std::string addr, tunnel::DNSDialerPtr dialer, bool skipCertVerify);
  ~dnsOverQUIC() override;

  // The upstream's host and port, without a scheme.
  std::string Address() override;
  Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override;
  Status Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<dnsOverQUIC> newDoQ(std::string_view address, resolver::ResolverPtr bootstrap,
                                    const std::map<std::string, std::string>& params,
                                    std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                    std::string proxyName);

// Whether a QUIC error calls for a new connection: an application close with code 0, an idle
// time-out, a stateless reset, a transport close with NO_ERROR.
bool isQUICRetryError(const Error& err);

}  // namespace tessik::dns
