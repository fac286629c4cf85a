#pragma once
// DNS over TLS (RFC 7858): the stream form of DNS inside TLS, with a small pool of idle
// connections that queries borrow one at a time, most recently returned first. A query that
// fails on a pooled connection (the server closed it while idle) quietly tries the next one,
// then a new connection; only a failure on a fresh connection is reported.
//
// Connections live on one worker of the client (its home): every exchange, dial and close
// runs there, and callers on other workers await the result. Thread-safe.

#include <map>
#include <memory>
#include <string>

#include "dns/client.h"
#include "tunnel/dns_dialer.h"

namespace tessik::dns {

class dnsOverTLS final : public dnsClient {
 public:
  static constexpr size_t kMaxIdle = 8;

  dnsOverTLS(std::string host, std::string port, tunnel::DNSDialerPtr dialer, bool skipCertVerify,
             bool disableReuse);
  ~dnsOverTLS() override;

  // "tls://host:port".
  std::string Address() override;
  Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) override;
  // Closes every pooled connection (nothing with "disable-reuse").
  void ResetConnection() override;
  Status Close();

  // Idle connections in the pool now.
  size_t IdleCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<dnsOverTLS> newDoTClient(std::string_view address, resolver::ResolverPtr bootstrap,
                                         const std::map<std::string, std::string>& params,
                                         std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                         std::string proxyName);

}  // namespace tessik::dns
