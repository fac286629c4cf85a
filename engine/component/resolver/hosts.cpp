#include "component/resolver/hosts.h"

#include <random>

namespace tessik::resolver {

Result<net::IpAddr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Fail("value type is error");
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, IPs.size() - 1);
  return IPs[pick(rng)];
}

Result<HostValue> NewHostValue(const std::vector<std::string>& texts) {
  if (texts.empty()) return Fail("value is empty");
  if (texts.size() == 1) {
    if (auto ip = net::IpAddr::Parse(texts[0])) return NewHostValueByIPs({ip->Unmap()});
    return NewHostValueByDomain(texts[0]);
  }
  std::vector<net::IpAddr> ips;
  ips.reserve(texts.size());
  for (const std::string& text : texts) {
    auto ip = net::IpAddr::Parse(text);
    if (!ip) return Fail(Errorf("invalid IP address \"{}\"", text));
    ips.push_back(ip->Unmap());
  }
  return NewHostValueByIPs(std::move(ips));
}

Result<HostValue> NewHostValueByIPs(std::vector<net::IpAddr> ips) {
  if (ips.empty()) return Fail("ip list is empty");
  return HostValue{false, std::move(ips), {}};
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos) return Fail("invalid domain");
  return HostValue{true, {}, std::string(domain)};
}

Hosts::Hosts(std::shared_ptr<const trie::DomainTrie<HostValue>> trie, SystemHosts system)
    : trie_(std::move(trie)), system_(std::move(system)) {
  if (!trie_) trie_ = std::make_shared<trie::DomainTrie<HostValue>>();
  if (!system_.lookup) system_.lookup = hosts::LookupStaticHost;
  if (!system_.enabled) {
    system_.enabled = [] { return SystemHostsEnabled() && !SystemHostsDisabled(); };
  }
}

Hosts::SearchResult Hosts::Search(std::string_view domain, bool wantDomain) const {
  if (const auto* node = trie_->Search(domain)) {
    HostValue value = node->Data();
    for (int step = 0; step < kMaxAliasSteps; ++step) {
      if (wantDomain && value.IsDomain) return {std::move(value), true};
      const auto* next = value.IsDomain ? trie_->Search(value.Domain) : nullptr;
      if (next == nullptr) {
        const bool ok = value.IsDomain == wantDomain;
        return {std::move(value), ok};
      }
      value = next->Data();
    }
    return {};  // an alias loop
  }
  if (!wantDomain && system_.enabled && system_.enabled()) {
    const hosts::StaticHost found = system_.lookup(domain);
    // Most names are not in the file: no value to make, and no error text for it either.
    if (found.addrs.empty()) return {};
    if (auto value = NewHostValue(found.addrs)) return {std::move(*value), true};
  }
  return {};
}

std::optional<IpList> Hosts::Lookup(std::string_view host) const {
  auto found = Search(host, false);
  if (!found.ok || !found.value) return std::nullopt;
  return std::move(found.value->IPs);
}

}  // namespace tessik::resolver
