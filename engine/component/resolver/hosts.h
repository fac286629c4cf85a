#pragma once
// Hosts entries: a name pinned to fixed addresses or made an alias of another name, consulted
// before any nameserver. `Hosts` is a domain trie of such values (every trie pattern form
// works) whose search follows aliases and may fall back to the operating system's hosts file.
//
// A `Hosts` is built once and then only searched; searching needs no lock and may run on any
// number of threads. Values are copied out, so callers never change a stored value.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "component/resolver/hosts/hosts.h"
#include "component/resolver/resolver.h"
#include "component/trie/domain.h"

namespace tessik::resolver {

struct HostValue {
  bool IsDomain = false;
  std::vector<net::IpAddr> IPs;  // when !IsDomain; never empty
  std::string Domain;            // when IsDomain: the alias target, no leading/trailing dots

  // A uniformly random member of IPs; an alias fails with "value type is error".
  Result<net::IpAddr> RandIP() const;
};

// One text: an address (IPv4-mapped IPv6 unmapped) or else an alias. Several texts: all must be
// addresses. An empty list fails with "value is empty".
Result<HostValue> NewHostValue(const std::vector<std::string>& texts);
// "ip list is empty" for no addresses.
Result<HostValue> NewHostValueByIPs(std::vector<net::IpAddr> ips);
// Strips leading and trailing dots; a single label fails with "invalid domain".
Result<HostValue> NewHostValueByDomain(std::string_view domain);

class Hosts final {
 public:
  // How a search falls back to the system hosts file. `enabled` says whether it may (none:
  // the process-wide switches, SystemHostsEnabled() and not SystemHostsDisabled()); `lookup`
  // reads the file (none: the package's reader).
  struct SystemHosts {
    std::function<bool()> enabled;
    std::function<hosts::StaticHost(std::string_view)> lookup;
  };

  // Alias chains longer than this end the search with nothing found: a loop through wildcard
  // patterns would otherwise never end.
  static constexpr int kMaxAliasSteps = 16;

  explicit Hosts(std::shared_ptr<const trie::DomainTrie<HostValue>> trie, SystemHosts system = {});

  struct SearchResult {
    std::optional<HostValue> value;
    bool ok = false;
  };
  // With wantDomain false: follows aliases to an address value (ok) or to an alias whose target
  // has no entry (that alias, not ok). With wantDomain true: an alias entry is returned as it
  // is (ok); an address entry is not ok. A name without an entry falls back to the system
  // hosts file (addresses only, when enabled).
  SearchResult Search(std::string_view domain, bool wantDomain) const;
  // The addresses of Search(host, false) when it is ok.
  std::optional<IpList> Lookup(std::string_view host) const;

  const trie::DomainTrie<HostValue>& Trie() const { return *trie_; }

 private:
  std::shared_ptr<const trie::DomainTrie<HostValue>> trie_;
  SystemHosts system_;
};

}  // namespace tessik::resolver
