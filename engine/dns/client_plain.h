#pragma once
// Classic DNS over UDP or TCP: one new connection per query, and over UDP exactly one retry
// over TCP when the reply comes back truncated (RFC 1035, RFC 7766).

#include <map>
#include <memory>
#include <string>

#include "dns/client.h"
#include "tunnel/dns_dialer.h"

namespace tessik::dns {

class client final : public dnsClient {
 public:
  client(std::string host, std::string port, tunnel::DNSDialerPtr dialer, std::string schema)
      : port_(std::move(port)),
        host_(std::move(host)),
        dialer_(std::move(dialer)),
        schema_(std::move(schema)) {}

  // "udp://host:port" or "tcp://host:port".
  std::string Address() override;
  Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override {}

  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }
  const std::string& Schema() const { return schema_; }
  const tunnel::DNSDialerPtr& Dialer() const { return dialer_; }

 private:
  std::string port_;
  std::string host_;
  tunnel::DNSDialerPtr dialer_;
  std::string schema_;
};

// `net` beginning with "tcp" makes a TCP client, anything else UDP. The parameters are read
// by the wrappers of `transform`, not here.
std::shared_ptr<client> newClient(std::string_view address, resolver::ResolverPtr bootstrap,
                                  std::string_view net,
                                  const std::map<std::string, std::string>& params,
                                  std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                  std::string proxyName);

}  // namespace tessik::dns
