#pragma once
// DNS over HTTPS (RFC 8484), GET form: the query with id 0 in the "dns" parameter, the reply
// in the body of a 200 response. One HTTP client per upstream, made at the first query and
// made anew after a failed exchange (the recovery from connections that went stale). https
// URLs speak HTTP/2 or HTTP/1.1 over TLS, as the server picks by ALPN; http URLs plain
// HTTP/1.1. Every request is bounded by the 5-second exchange time-out.
//
// A URL may carry user information: it goes out as Basic authorization and never appears in
// `Address`, log lines or error texts (they show the URL without it).
// Thread-safe: queries share the one client, which multiplexes them.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/httpclient/message.h"
#include "common/httpclient/transport.h"
#include "dns/client.h"
#include "tunnel/dns_dialer.h"

namespace tessik::dns {

// The largest reply body read; DNS messages cannot be longer.
inline constexpr size_t kMaxDoHBody = 65535;

class dnsOverHTTPS final : public dnsClient {
 public:
  dnsOverHTTPS(httpclient::Url url, tunnel::DNSDialerPtr dialer, bool skipCertVerify,
               std::vector<std::string> httpVersions);
  ~dnsOverHTTPS() override;

  std::string Address() override { return addr_; }
  Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override;
  Status Close();

  const std::vector<std::string>& HttpVersions() const { return httpVersions_; }
  // The GET request for a query whose id is already 0 (exposed for tests).
  Result<std::shared_ptr<httpclient::Request>> NewQueryRequest(context::ContextPtr ctx,
                                                               const Msg& query) const;

 private:
  struct Client;
  Result<std::shared_ptr<Client>> getClient(bool* cached);
  Result<std::shared_ptr<Client>> resetClient(const Error& reason);
  Result<std::shared_ptr<Client>> createClient();
  Task<Result<Msg>> exchangeHTTPS(context::ContextPtr ctx, std::shared_ptr<Client> client,
                                  const Msg& query);

  std::mutex clientMu_;  // guards client_; held while a client is made (no I/O happens then)
  std::shared_ptr<Client> client_;
  httpclient::Url url_;
  std::vector<std::string> httpVersions_;
  tunnel::DNSDialerPtr dialer_;
  std::string addr_;
  bool skipCertVerify_ = false;
};

dnsClientPtr newDoHClient(std::string_view url, resolver::ResolverPtr bootstrap, bool preferH3,
                          const std::map<std::string, std::string>& params,
                          std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                          std::string proxyName);

}  // namespace tessik::dns
