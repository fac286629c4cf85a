#pragma once
// The configuration executor: reads a configuration file, and installs a parsed configuration
// into the running engine in one fixed order, bracketed by the tunnel's status so that no
// ordinary connection is handled while the engine is half built. Provider loads run in the
// background. It does not create the inbound listeners: the core's configuration actions do
// that after applying.
//
// The parsed configuration is the raw document plus what the configuration parse builds from
// it: proxies, providers, rules, hosts, DNS, sniffer, configured listeners and port forwards.
// Any thread; applies are serialised by the executor's own lock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "config/raw_config.h"
#include "listener/config/config.h"
#include "tunnel/tunnel.h"

namespace tessik::core::executor {

struct Config {
  config::RawConfig Raw;
  // The general settings the parse read, with the TUN and TUIC server records.
  config::General General;
  tunnel::ProxyMap Proxies;
  // The proxy and group names in document order ("getProxies" lists groups in it).
  std::vector<std::string> ProxyNames;
  tunnel::ProviderMap Providers;
  tunnel::RuleList Rules;
  tunnel::SubRuleMap SubRules;
  // Owns the sub-rule lists: SUB-RULE rules refer to them weakly.
  rules::common::SubRulesPtr SubRuleLists;
  tunnel::RuleProviderMap RuleProviders;
  config::ListenerMap Listeners;
  config::DNS DNS;
  std::shared_ptr<config::HostTrie> Hosts;
  sniffer::Config Sniffer;
  // The "tunnels" port forwards.
  std::vector<listener::config::Tunnel> Tunnels;
};
using ConfigPtr = std::shared_ptr<const Config>;

// The bytes of the file with its protection undone. Fails when it does not exist, cannot be
// read or is empty ("configuration file %s is empty").
Result<std::string> readConfig(const std::string& path);
// The document parsed into a configuration (under the configuration lock of the parse).
Result<ConfigPtr> Parse(std::string_view document);
// readConfig, then Parse. Blocks: file I/O and the parse.
Result<ConfigPtr> ParseWithPath(const std::string& path);
// The built-in default configuration.
ConfigPtr ParseDefault();

// Re-creates the REST controller from the controller settings (and makes a configured
// external UI directory the one it serves).
void applyRoute(const config::RawConfig& raw);

// Installs `cfg` in the executor's order; the REST controller is left alone (applyRoute). Steps that fail log and the apply goes on.
void ApplyConfig(const Config& cfg);

// Closes the TUN listener and stores the fake-IP state; logs "Velmora shutting down".
void Shutdown();

// Called with the provider's name after each successful first load; empty at start.
void SetProviderLoadedHook(std::function<void(const std::string& name)> hook);

}  // namespace tessik::core::executor
