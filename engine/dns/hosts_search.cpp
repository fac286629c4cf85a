#include "dns/hosts_search.h"

#include "component/resolver/hosts.h"

namespace tessik::dns {

HostsSearch HostsSearchOf(std::shared_ptr<const resolver::Hosts> hosts) {
  if (!hosts) return {};
  return [hosts = std::move(hosts)](std::string_view name, bool wantDomain) {
    HostsResult out;
    auto found = hosts->Search(name, wantDomain);
    if (!found.value) return out;
    out.found = true;
    out.ok = found.ok;
    out.isDomain = found.value->IsDomain;
    out.ips = found.value->IPs;
    out.domain = found.value->Domain;
    return out;
  };
}

}  // namespace tessik::dns
