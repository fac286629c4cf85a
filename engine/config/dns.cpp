// The `dns` section as the resolvers, the fake-IP pools and the DNS server need it, and the
// `hosts` table.

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <set>

#include "common/httpclient/url.h"
#include "common/net/host_port.h"
#include "common/net/ip_kind.h"
#include "common/text/unicode.h"
#include "common/utils/slice.h"
#include "component/iface/iface.h"
#include "config/parsers.h"
#include "log/log.h"
#include "rules/common/geoip.h"
#include "rules/common/geosite.h"
#include "rules/parser.h"

namespace tessik::config {

namespace {

// The proxy name that sends a nameserver's queries through the rules.
constexpr std::string_view kRespectRules = "RULES";

bool IsRCodeName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"success",    "format_error",    "server_failure",
                                                "name_error", "not_implemented", "refused"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::string Decoded(std::string_view encoded) {
  auto view = boost::urls::make_pct_string_view(encoded);
  return view ? view->decode() : std::string(encoded);
}

// The DNS-over-HTTPS address: scheme, user information, host with its port, and path.
Result<std::string> HttpsAddress(const httpclient::Url& url, std::string_view scheme,
                                 std::string_view defPort) {
  auto host = hostWithDefaultPort(url.Host, defPort);
  if (!host) return Fail(host.error());
  httpclient::Url clear;
  clear.Scheme = std::string(scheme);
  clear.User = url.User;
  clear.Host = std::move(*host);
  clear.EncodedPath = url.EncodedPath;
  return clear.String();
}

// A server whose address needs no name look-up, as the bootstrap servers must be.
bool IsPureIPServer(const dns::NameServer& server) {
  if (server.Net == "system") return true;
  if (auto split = net::SplitHostPort(server.Addr); split && net::IpAddr::Parse(split->host)) {
    return true;
  }
  auto url = httpclient::ParseUrl(server.Addr);
  if (!url) return true;
  if (net::IpAddr::Parse(url->Host)) return true;
  auto split = net::SplitHostPort(url->Host);
  return split && net::IpAddr::Parse(split->host).has_value();
}

// "[a b]": a list as the messages print it.
std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// The value of a hosts entry as written, for its error.
std::string HostValueText(const utils::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  auto items = utils::ToStringSlice(value);
  return items ? ListText(*items) : utils::ValueText(value);
}

// The addresses of the machine's interfaces that other hosts could reach: neither loopback nor
// link-local. Interfaces in index order, addresses in the system's order.
Result<std::vector<std::string>> LanAddresses() {
  auto cache = iface::getCache();
  if (!cache) return Fail(cache.error());
  std::vector<iface::InterfacePtr> interfaces;
  for (const auto& [name, entry] : (*cache)->ifMapByName) interfaces.push_back(entry);
  std::sort(interfaces.begin(), interfaces.end(),
            [](const auto& a, const auto& b) { return a->Index < b->Index; });
  std::vector<std::string> addresses;
  for (const auto& entry : interfaces) {
    for (const net::Prefix& prefix : entry->Addresses) {
      const net::IpAddr ip = prefix.Addr().Unmap();
      if (!ip.IsValid() || ip.IsLoopback() || net::IsLinkLocalUnicast(ip)) continue;
      addresses.push_back(ip.String());
    }
  }
  return addresses;
}

using DNSMode = constant::DNSMode;

}  // namespace

std::string parsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = net::IpAddr::Parse(server)) {
    return ip->Is4() ? fmt::format("udp://{}", server) : fmt::format("udp://[{}]", server);
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return fmt::format("udp://{}", server);
}

Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort) {
  auto split = net::SplitHostPort(host);
  if (!split) {
    if (split.error().Text().find("missing port in address") == std::string::npos) {
      return Fail(split.error());
    }
    split = net::SplitHostPort(fmt::format("{}:{}", host, defPort));
    if (!split) return Fail(split.error());
  }
  return net::JoinHostPort(split->host, split->port);
}

Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers,
                                                     bool respectRules, bool preferH3) {
  std::vector<dns::NameServer> nameservers;
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    const std::string server = parsePureDNSServer(servers[idx]);
    auto url = httpclient::ParseUrl(server);
    if (!url) return Fail(Errorf("DNS NameServer[{}] format error: {}", idx, url.error()));

    dns::NameServer ns;
    for (const std::string& option : text::Split(Decoded(url->EncodedFragment), '&')) {
      if (option.empty()) continue;
      const size_t equals = option.find('=');
      if (equals == std::string::npos) {
        ns.ProxyName = option;
      } else {
        ns.Params[option.substr(0, equals)] = option.substr(equals + 1);
      }
    }

    Result<std::string> addr = std::string();
    const std::string& scheme = url->Scheme;
    if (scheme == "udp" || scheme == "tcp") {
      ns.Net = scheme == "udp" ? "" : "tcp";
      addr = hostWithDefaultPort(url->Host, "53");
    } else if (scheme == "tls" || scheme == "quic") {
      ns.Net = scheme;
      addr = hostWithDefaultPort(url->Host, "853");
    } else if (scheme == "https" || scheme == "http") {
      ns.Net = "https";
      addr = HttpsAddress(*url, scheme, scheme == "https" ? "443" : "80");
    } else if (scheme == "dhcp") {
      // The interface name is taken as written: some names do not survive URL parsing.
      addr = server.substr(std::string_view("dhcp://").size());
      ns.Net = "dhcp";
      if (*addr == "system") {
        ns.Net = "system";
        addr = std::string();
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "rcode") {
      ns.Net = "rcode";
      addr = url->Host;
      if (!IsRCodeName(*addr)) addr = Fail(Errorf("unsupported RCode type: {}", url->Host));
    } else {
      return Fail(Errorf("DNS NameServer[{}] unsupport scheme: {}", idx, scheme));
    }
    if (!addr) return Fail(Errorf("DNS NameServer[{}] format error: {}", idx, addr.error()));
    ns.Addr = std::move(*addr);

    if (respectRules && ns.ProxyName.empty()) ns.ProxyName = kRespectRules;
    ns.PreferH3 = preferH3;
    const bool seen = std::any_of(nameservers.begin(), nameservers.end(),
                                  [&ns](const dns::NameServer& other) { return ns.Equal(other); });
    if (!seen) nameservers.push_back(std::move(ns));
  }
  return nameservers;
}

Result<std::vector<dns::Policy>> parseNameServerPolicy(const std::optional<PolicyMap>& policies,
                                                       const tunnel::RuleProviderMap& ruleProviders,
                                                       bool respectRules, bool preferH3) {
  std::vector<dns::Policy> policy;
  if (!policies) return policy;
  for (const auto* pair = policies->Oldest(); pair != nullptr; pair = pair->Next()) {
    auto servers = utils::ToStringSlice(pair->Value);
    if (!servers) return Fail(servers.error());
    auto nameservers = parseNameServer(*servers, respectRules, preferH3);
    if (!nameservers) return Fail(nameservers.error());

    const std::string& key = pair->Key;
    const std::string lower = text::ToLower(key);
    auto add = [&](std::string domain) {
      policy.push_back(dns::Policy{std::move(domain), nullptr, *nameservers});
    };
    if (lower.find(',') != std::string::npos) {
      std::string_view kind;
      if (lower.starts_with("geosite:")) kind = "geosite:";
      if (lower.starts_with("rule-set:")) kind = "rule-set:";
      if (kind.empty()) {
        for (std::string& piece : text::Split(key, ',')) add(std::move(piece));
      } else {
        for (const std::string& name : text::Split(text::Split(key, ':')[1], ',')) {
          add(fmt::format("{}{}", kind, name));
        }
      }
    } else if (lower.starts_with("geosite:")) {
      add(fmt::format("geosite:{}", key.substr(8)));
    } else if (lower.starts_with("rule-set:")) {
      add(fmt::format("rule-set:{}", key.substr(9)));
    } else {
      add(key);
    }
  }

  for (dns::Policy& entry : policy) {
    const std::string& domain = entry.Domain;
    if (domain.starts_with("rule-set:")) {
      auto matcher = parseDomainRuleSet(domain.substr(9), "dns.nameserver-policy", ruleProviders);
      if (!matcher) return Fail(matcher.error());
      entry.Matcher = std::move(*matcher);
      entry.Domain.clear();
    } else if (domain.starts_with("geosite:")) {
      auto matcher = rules::common::NewGEOSITE(domain.substr(8), "dns.nameserver-policy");
      if (!matcher) return Fail(matcher.error());
      entry.Matcher = std::move(*matcher);
      entry.Domain.clear();
    } else if (!trie::ValidAndSplitDomain(domain)) {
      return Fail(Errorf("DNS ResoverRule invalid domain: {}", domain));
    }
  }
  return policy;
}

Result<std::vector<constant::RulePtr>> parseFakeIPRules(
    const std::vector<std::string>& lines, const tunnel::RuleProviderMap& ruleProviders) {
  std::vector<constant::RulePtr> rules;
  for (size_t idx = 0; idx < lines.size(); ++idx) {
    const std::string& line = lines[idx];
    const rules::common::RulePayload parts = rules::common::ParseRulePayload(line, true);
    const std::string action = text::ToLower(parts.target);
    if (action != "fake-ip" && action != "real-ip") {
      return Fail(Errorf(
          "dns.fake-ip-filter[{}] [{}] error: invalid action '{}', must be 'fake-ip' or 'real-ip'",
          idx, line, action));
    }
    if (parts.type == "RULE-SET") {
      auto it = ruleProviders.find(parts.payload);
      if (it == ruleProviders.end()) {
        return Fail(Errorf("dns.fake-ip-filter[{}] [{}] error: rule-set '{}' not found", idx, line,
                           parts.payload));
      }
      const auto behavior = it->second->Behavior();
      if (behavior == constant::provider::RuleBehavior::IPCIDR) {
        return Fail(
            Errorf("dns.fake-ip-filter[{}] [{}] error: rule-set behavior is {}, must be domain or "
                   "classical",
                   idx, line, constant::provider::String(behavior)));
      }
      if (behavior == constant::provider::RuleBehavior::Classical) {
        log::Warnln("{} provider is {}, only matching domain rules in fake-ip-filter",
                    parts.payload, constant::provider::String(behavior));
      }
    }
    auto rule = rules::ParseRule(parts.type, parts.payload, action, parts.params, nullptr);
    if (!rule) {
      return Fail(Error::WithCause(
          fmt::format("dns.fake-ip-filter[{}] [{}] error: {}", idx, line, rule.error()),
          rule.error()));
    }
    using constant::RuleType;
    switch ((*rule)->RuleType()) {
      case RuleType::Domain:
      case RuleType::DomainSuffix:
      case RuleType::DomainKeyword:
      case RuleType::DomainRegex:
      case RuleType::DomainWildcard:
      case RuleType::GEOSITE:
      case RuleType::RuleSet:
      case RuleType::MATCH:
        break;
      default:
        return Fail(Errorf(
            "dns.fake-ip-filter[{}] [{}] error: rule type '{}' not supported, only domain-based "
            "rules allowed",
            idx, line, parts.type));
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<config::DNS> parseDNS(const RawConfig& raw, const tunnel::RuleProviderMap& ruleProviders) {
  const RawDNS& cfg = raw.DNS;
  if (cfg.Enable && cfg.NameServer.empty()) {
    return Fail("if DNS configuration is turned on, NameServer cannot be empty");
  }
  if (cfg.RespectRules && (!cfg.ProxyServerNameserver || cfg.ProxyServerNameserver->empty())) {
    return Fail(
        "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be "
        "empty");
  }

  config::DNS dnsCfg;
  dnsCfg.Enable = cfg.Enable;
  dnsCfg.Listen = cfg.Listen;
  dnsCfg.PreferH3 = cfg.PreferH3;
  dnsCfg.IPv6Timeout = cfg.IPv6Timeout;
  dnsCfg.IPv6 = cfg.IPv6;
  dnsCfg.UseHosts = cfg.UseHosts;
  dnsCfg.UseSystemHosts = cfg.UseSystemHosts;
  dnsCfg.EnhancedMode = cfg.EnhancedMode;
  dnsCfg.CacheAlgorithm = cfg.CacheAlgorithm;
  dnsCfg.CacheMaxSize = cfg.CacheMaxSize;

  static const std::vector<std::string> kNone;
  const std::vector<std::string>& fallback = cfg.Fallback ? *cfg.Fallback : kNone;
  auto servers = parseNameServer(cfg.NameServer, cfg.RespectRules, cfg.PreferH3);
  if (!servers) return Fail(servers.error());
  dnsCfg.NameServer = std::move(*servers);
  servers = parseNameServer(fallback, cfg.RespectRules, cfg.PreferH3);
  if (!servers) return Fail(servers.error());
  dnsCfg.Fallback = std::move(*servers);
  auto policy =
      parseNameServerPolicy(cfg.NameServerPolicy, ruleProviders, cfg.RespectRules, cfg.PreferH3);
  if (!policy) return Fail(policy.error());
  dnsCfg.NameServerPolicy = std::move(*policy);

  servers = parseNameServer(cfg.ProxyServerNameserver ? *cfg.ProxyServerNameserver : kNone, false,
                            cfg.PreferH3);
  if (!servers) return Fail(servers.error());
  dnsCfg.ProxyServerNameserver = std::move(*servers);
  policy =
      parseNameServerPolicy(cfg.ProxyServerNameserverPolicy, ruleProviders, false, cfg.PreferH3);
  if (!policy) return Fail(policy.error());
  dnsCfg.ProxyServerPolicy = std::move(*policy);
  if (!dnsCfg.ProxyServerPolicy.empty() && dnsCfg.ProxyServerNameserver.empty()) {
    return Fail(
        "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  }

  servers =
      parseNameServer(cfg.DirectNameServer ? *cfg.DirectNameServer : kNone, false, cfg.PreferH3);
  if (!servers) return Fail(servers.error());
  dnsCfg.DirectNameServer = std::move(*servers);
  dnsCfg.DirectFollowPolicy = cfg.DirectNameServerFollowPolicy;

  if (cfg.DefaultNameserver.empty()) {
    return Fail("default nameserver should have at least one nameserver");
  }
  servers = parseNameServer(cfg.DefaultNameserver, false, cfg.PreferH3);
  if (!servers) return Fail(servers.error());
  dnsCfg.DefaultNameserver = std::move(*servers);
  for (const dns::NameServer& server : dnsCfg.DefaultNameserver) {
    if (!IsPureIPServer(server)) return Fail("default nameserver should be pure IP");
  }

  if (!cfg.FakeIPRange.empty()) {
    auto prefix = net::Prefix::Parse(cfg.FakeIPRange);
    if (!prefix) return Fail(prefix.error());
    if (!prefix->Addr().Is4()) return Fail("dns.fake-ip-range must be a IPv4 prefix");
    dnsCfg.FakeIPRange = *prefix;
  }
  if (!cfg.FakeIPRange6.empty()) {
    auto prefix = net::Prefix::Parse(cfg.FakeIPRange6);
    if (!prefix) return Fail(prefix.error());
    if (!prefix->Addr().Is6()) return Fail("dns.fake-ip-range6 must be a IPv6 prefix");
    dnsCfg.FakeIPRange6 = *prefix;
  }

  if (cfg.EnhancedMode == DNSMode::FakeIP) {
    DomainSetTrie fallbackHosts;
    for (const dns::NameServer& server : dnsCfg.Fallback) {
      if (net::IpAddr::Parse(server.Addr)) continue;
      (void)fallbackHosts.Insert(server.Addr, true);
    }
    auto skipper = std::make_shared<fakeip::Skipper>();
    skipper->Mode = cfg.FakeIPFilterMode;
    if (cfg.FakeIPFilterMode == constant::FilterMode::Rule) {
      auto rules = parseFakeIPRules(cfg.FakeIPFilter, ruleProviders);
      if (!rules) return Fail(rules.error());
      skipper->Rules = std::move(*rules);
    } else {
      auto host = parseDomain(cfg.FakeIPFilter, fallback.empty() ? nullptr : &fallbackHosts,
                              "dns.fake-ip-filter", ruleProviders);
      if (!host) return Fail(host.error());
      skipper->Host = std::move(*host);
    }
    dnsCfg.FakeIPSkipper = std::move(skipper);
    dnsCfg.FakeIPTTL = cfg.FakeIPTTL;

    const bool persistent = raw.Profile.StoreFakeIP;
    for (const auto& [range, pool] : {std::pair{&dnsCfg.FakeIPRange, &dnsCfg.FakeIPPool},
                                      std::pair{&dnsCfg.FakeIPRange6, &dnsCfg.FakeIPPool6}}) {
      if (!*range) continue;
      auto made = fakeip::Pool::New({(*range)->Addr(), (*range)->Bits()}, 1000, persistent);
      if (!made) return Fail(made.error());
      *pool = std::move(*made);
    }
    if (!dnsCfg.FakeIPPool && !dnsCfg.FakeIPPool6) {
      return Fail("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    }
  }

  if (!fallback.empty()) {
    const RawFallbackFilter& filter = cfg.FallbackFilter;
    if (filter.GeoIP) {
      auto geoip =
          rules::common::NewGEOIP(filter.GeoIPCode, "dns.fallback-filter.geoip", false, true);
      if (!geoip) {
        return Fail(Error::WithCause(
            fmt::format("load GeoIP dns fallback filter error, {}", geoip.error()), geoip.error()));
      }
      dnsCfg.FallbackIPFilter.push_back(
          std::make_shared<rules::common::DnsFallbackFilter>(std::move(*geoip)));
    }
    if (!filter.IPCIDR.empty()) {
      auto set = std::make_shared<cidr::IpCidrSet>();
      for (size_t idx = 0; idx < filter.IPCIDR.size(); ++idx) {
        if (auto st = set->AddIpCidrForString(filter.IPCIDR[idx]); !st) {
          return Fail(Error::WithCause(
              fmt::format("DNS FallbackIP[{}] format error: {}", idx, st.error()), st.error()));
        }
      }
      if (auto st = set->Merge(); !st) return Fail(st.error());
      dnsCfg.FallbackIPFilter.push_back(std::move(set));
    }
    if (filter.Domain && !filter.Domain->empty()) {
      DomainSetTrie domains;
      for (size_t idx = 0; idx < filter.Domain->size(); ++idx) {
        if (auto st = domains.Insert((*filter.Domain)[idx], true); !st) {
          return Fail(Error::WithCause(
              fmt::format("DNS FallbackDomain[{}] format error: {}", idx, st.error()), st.error()));
        }
      }
      auto matchers = parseDomain({}, &domains, "dns.fallback-filter.domain", ruleProviders);
      if (!matchers) return Fail(matchers.error());
      for (auto& matcher : *matchers) dnsCfg.FallbackDomainFilter.push_back(std::move(matcher));
    }
    if (!filter.GeoSite.empty()) {
      log::Warnln(
          "replace fallback-filter.geosite with nameserver-policy, it will be removed in the "
          "future");
      for (size_t idx = 0; idx < filter.GeoSite.size(); ++idx) {
        auto geosite =
            rules::common::NewGEOSITE(filter.GeoSite[idx], "dns.fallback-filter.geosite");
        if (!geosite) {
          return Fail(Error::WithCause(
              fmt::format("DNS FallbackGeosite[{}] format error: {}", idx, geosite.error()),
              geosite.error()));
        }
        dnsCfg.FallbackDomainFilter.push_back(std::move(*geosite));
      }
    }
  }
  return dnsCfg;
}

Result<std::shared_ptr<HostTrie>> parseHosts(const RawConfig& raw) {
  auto tree = std::make_shared<HostTrie>();
  auto localhost = resolver::NewHostValueByIPs({net::IpAddr::V4Loopback()});
  if (auto st = tree->Insert("localhost", *localhost); !st) {
    log::Errorln("insert localhost to host error: {}", st.error());
  }
  for (const auto& [domain, anyValue] : raw.Hosts) {
    auto hosts = utils::ToStringSlice(anyValue);
    if (!hosts) return Fail(hosts.error());
    if (hosts->size() == 1 && (*hosts)[0] == "lan") {
      if (auto lan = LanAddresses(); !lan) {
        log::Errorln("insert lan to host error: {}", lan.error());
      } else {
        *hosts = std::move(*lan);
      }
    }
    auto value = resolver::NewHostValue(*hosts);
    if (!value) return Fail(Errorf("{} is not a valid value", HostValueText(anyValue)));
    if (value->IsDomain) {
      // An alias chain may pass through wildcard entries and come back to a name it saw;
      // any repeated name ends the walk as a cycle, so it always ends.
      std::set<std::string> seen{domain, value->Domain};
      const auto* node = tree->Search(value->Domain);
      while (node != nullptr && node->Data().IsDomain) {
        const std::string& next = node->Data().Domain;
        if (!seen.insert(next).second) {
          return Fail(Errorf("{}, there is a cycle in domain name mapping", domain));
        }
        node = tree->Search(next);
      }
    }
    (void)tree->Insert(domain, *value);
  }
  tree->Optimize();
  return tree;
}

}  // namespace tessik::config
