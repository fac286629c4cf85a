#pragma once
// A test double of a DNS resolver that asks one nameserver over UDP with a minimal query
// (A and AAAA, recursion desired, 250 ms to answer) and reads the addresses of the answer section.
// Enough to drive the dialer against a real server such as dnsmasq; not a DNS client.

#include <cstdint>
#include <string>

#include "component/resolver/resolver.h"

namespace tessik::testing {

class UdpDnsResolver final : public resolver::Resolver {
 public:
  UdpDnsResolver(net::IpAddr server, uint16_t port) : server_(std::move(server)), port_(port) {}

  // IPv4 answers first, then IPv6.
  Task<Result<resolver::IpList>> LookupIP(context::ContextPtr ctx, std::string host) override;
  Task<Result<resolver::IpList>> LookupIPv4(context::ContextPtr ctx, std::string host) override;
  Task<Result<resolver::IpList>> LookupIPv6(context::ContextPtr ctx, std::string host) override;

  // The addresses of one query type (1 = A, 28 = AAAA); an empty list when there are none.
  Task<Result<resolver::IpList>> Query(std::string host, uint16_t type);

 private:
  net::IpAddr server_;
  uint16_t port_;
};

}  // namespace tessik::testing
