#pragma once
// DNS over HTTPS (RFC 8484), GET form: the query with id 0 in the "dns" parameter, the reply
// in the body of a 200 response. One HTTP client per upstream, made at the first query and
// made anew after a failed exchange (the recovery from connections that went stale). https
// URLs speak HTTP/2 or HTTP/1.1 over TLS, as the server picks by ALPN, or HTTP/3 over QUIC;
// http URLs plain HTTP/1.1. Every request is bounded by the 5-second exchange time-out.
//
// HTTP/3 is settled once per HTTP client: with "h3" alone it is used without asking; offered
// with the others (prefer-h3), a QUIC and a TLS connection attempt race, and HTTP/3 is used
// when QUIC succeeds first or TLS fails first. HTTP/3 requests go over the open connection
// when there is one.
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
#include "common/sync/mutex.h"
#include "component/quic/quic.h"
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
  Task<Result<std::shared_ptr<Client>>> getClient(context::ContextPtr ctx, bool* cached);
  Task<Result<std::shared_ptr<Client>>> resetClient(context::ContextPtr ctx, const Error& reason);
  Task<Result<std::shared_ptr<Client>>> createClient(context::ContextPtr ctx);
  Task<Result<std::shared_ptr<httpclient::RoundTripper>>> createTransportH3(
      context::ContextPtr ctx, std::shared_ptr<const tls::TlsSettings> settings);
  Task<Result<net::Addr>> probeH3(context::ContextPtr ctx,
                                  std::shared_ptr<const tls::TlsSettings> settings);
  Task<Result<Msg>> exchangeHTTPS(context::ContextPtr ctx, std::shared_ptr<Client> client,
                                  const Msg& query);
  quic::Config currentQuicConfig();
  // A fresh token store in place of the one the server no longer honours.
  void resetQUICConfig();

  std::mutex clientMu_;   // guards client_; held only to read or replace it
  sync::Mutex createMu_;  // held while a client is made, probes included
  std::shared_ptr<Client> client_;
  std::mutex quicConfigGuard_;  // guards quicConfig_
  quic::Config quicConfig_;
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
