#pragma once
// The running configuration: `Parse` reads a document (config.yaml, plain) and `ParseRawConfig`
// turns the raw record into `Config`, the records and objects the executor applies: general
// settings, controller, DNS with its pools and filters, hosts, proxies and groups, providers,
// rules and sub-rules, listeners, tunnels, sniffer, and the small sections.
//
// The parse builds objects but starts nothing. For its length it installs the document's
// general settings in the running engine (the geo data steps load with them) and puts the
// previous ones back on every way out; it holds ConfigurationMutex() for its whole run, so
// parses never overlap. A failed parse changes nothing of the running engine but the proxy
// name list.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/prefix.h"
#include "component/auth/auth.h"
#include "component/fakeip/pool.h"
#include "component/fakeip/skipper.h"
#include "component/resolver/hosts.h"
#include "component/sniffer/dispatcher.h"
#include "component/trie/domain.h"
#include "config/general.h"
#include "config/raw_config.h"
#include "constant/dns.h"
#include "constant/listener.h"
#include "constant/rule.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "rules/common/base.h"
#include "tunnel/tunnel.h"

namespace tessik::config {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 0;
  int64_t Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

using DomainMatchers = std::vector<std::shared_ptr<const constant::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<const constant::IpMatcher>>;

// The DNS settings the executor builds the resolvers, the enhancer and the server from.
struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  IpMatchers FallbackIPFilter;
  DomainMatchers FallbackDomainFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::vector<dns::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  std::optional<net::Prefix> FakeIPRange;
  std::shared_ptr<fakeip::Pool> FakeIPPool;
  std::optional<net::Prefix> FakeIPRange6;
  std::shared_ptr<fakeip::Pool> FakeIPPool6;
  std::shared_ptr<const fakeip::Skipper> FakeIPSkipper;
  int64_t FakeIPTTL = 0;
  std::vector<dns::Policy> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

using HostTrie = trie::DomainTrie<resolver::HostValue>;
using ListenerMap = std::map<std::string, std::shared_ptr<constant::InboundListener>>;

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::DNS DNS;
  std::shared_ptr<HostTrie> Hosts;
  config::Profile Profile;
  tunnel::RuleList Rules;
  // Owns the sub-rule lists; SUB-RULE rules refer to it weakly.
  rules::common::SubRulesPtr SubRules;
  std::vector<auth::AuthUser> Users;
  tunnel::ProxyMap Proxies;
  ListenerMap Listeners;
  tunnel::ProviderMap Providers;
  tunnel::RuleProviderMap RuleProviders;
  std::vector<utils::Value> Tunnels;
  sniffer::Config Sniffer;
  config::TLS TLS;
};

// Held by every parse for its whole run, restore included, and by whoever installs a
// configuration or general settings in the running engine: they are process-wide.
std::mutex& ConfigurationMutex();

// UnmarshalRawConfig, then ParseRawConfig; the error of either, unchanged.
Result<Config> Parse(std::string_view document);

// The running configuration of the raw record. The record's IPv6 fake range and TUN IPv6
// address are cleared when IPv6 is off or the machine has no global IPv6 address.
Result<Config> ParseRawConfig(RawConfig& raw);

// Proxy and group names in the order the last parsed document wrote them: "DIRECT", "REJECT",
// the proxies, the groups. Replaced by every parse that gets past the proxies, even when a
// later step fails. Any thread.
void SetProxyNameList(std::vector<std::string> names);
std::vector<std::string> GetProxyNameList();

}  // namespace tessik::config
