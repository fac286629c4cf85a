#include "core/engine_keys.h"

#include <QCryptographicHash>
#include <algorithm>
#include <cctype>

#include "core/app_paths.h"
#include "core/text_util.h"

namespace tessik::app {

namespace {

std::optional<RuleAction> ruleActionFromText(const std::string& text) {
  std::string name = text;
  std::replace(name.begin(), name.end(), '-', '_');
  return enumFromName<RuleAction>(name);
}

bool takesOptions(RuleAction a) {
  switch (a) {
    case RuleAction::GEOIP:
    case RuleAction::IP_ASN:
    case RuleAction::SRC_IP_ASN:
    case RuleAction::IP_CIDR:
    case RuleAction::IP_CIDR6:
    case RuleAction::IP_SUFFIX:
    case RuleAction::RULE_SET:
      return true;
    default:
      return false;
  }
}

std::string textForm(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return std::to_string(static_cast<std::int64_t>(d));
    }
  }
  return dumpJson(v);
}

// Sets `key` of a map, creating the map (or replacing a null) first.
Json& mapAt(Json& parent, const std::string& key) {
  Json& slot = parent[key];
  if (!slot.is_object()) slot = Json::object();
  return slot;
}

Json splitValue(const std::string& text) {
  auto pieces = splitPolicyList(text);
  if (pieces.size() >= 2) return Json(pieces);
  return Json(text);
}

// A listen address on every interface ("0.0.0.0:1053", ":1053", "[::]:1053"), as the same port
// on loopback; any other address as it is.
std::string loopbackListen(const std::string& listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return listen;
  const std::string host = listen.substr(0, colon);
  if (host != "" && host != "0.0.0.0" && host != "::" && host != "[::]") return listen;
  return "127.0.0.1:" + listen.substr(colon + 1);
}

void setProviderPaths(Json& config, const char* section, const char* kind,
                      const MakeRealProfileState& in) {
  auto it = config.find(section);
  if (it == config.end() || !it->is_object()) return;
  for (auto& [name, provider] : it->items()) {
    if (!provider.is_object()) continue;
    auto type = provider.find("type");
    auto url = provider.find("url");
    if (type == provider.end() || !type->is_string() || type->get<std::string>() != "http")
      continue;
    if (url == provider.end() || !url->is_string()) continue;
    provider["path"] =
        providerFilePath(in.profilesPath, in.profileId, kind, url->get<std::string>());
  }
}

}  // namespace

std::vector<std::string> splitPolicyList(const std::string& text) {
  std::vector<std::string> pieces;
  std::string current;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == ';') {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string providerFilePath(const std::string& profilesPath, Int profileId,
                             const std::string& kind, const std::string& url) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(url), QCryptographicHash::Md5).toHex();
  return joinPath(
      joinPath(joinPath(joinPath(profilesPath, kProvidersDirName), std::to_string(profileId)),
               kind),
      digest.toStdString());
}

std::string defaultSubscriptionUserAgent(const std::string& version) {
  return "Ostrel/v" + version + " quillor Platform/windows";
}

ParsedRule parseRule(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == ',') {
      parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(std::move(current));
  ParsedRule rule;
  std::vector<std::string> kept;
  for (auto& p : parts) {
    if (p == "src") {
      rule.src = true;
    } else if (p == "no-resolve") {
      rule.noResolve = true;
    } else {
      kept.push_back(std::move(p));
    }
  }
  if (kept.empty()) return rule;
  std::size_t first = 0;
  if (auto action = ruleActionFromText(kept[0])) {
    rule.ruleAction = *action;
    first = 1;
  }
  if (kept.size() <= first) return rule;
  const std::string last = kept.back();
  std::string content;
  for (std::size_t i = first; i + 1 < kept.size(); ++i) {
    if (i > first) content += ',';
    content += kept[i];
  }
  if (rule.ruleAction == RuleAction::SUB_RULE) {
    rule.subRule = last;
  } else {
    rule.ruleTarget = last;
  }
  if (kept.size() - first >= 2) {
    if (rule.ruleAction == RuleAction::RULE_SET) {
      rule.ruleProvider = content;
    } else {
      rule.content = content;
    }
  }
  return rule;
}

std::string toRuleText(const ParsedRule& rule) {
  std::vector<std::string> parts{ruleActionText(rule.ruleAction)};
  const auto& middle = rule.ruleAction == RuleAction::RULE_SET ? rule.ruleProvider : rule.content;
  if (middle) parts.push_back(*middle);
  const auto& last = rule.ruleAction == RuleAction::SUB_RULE ? rule.subRule : rule.ruleTarget;
  if (last) parts.push_back(*last);
  if (takesOptions(rule.ruleAction)) {
    if (rule.src) parts.push_back("src");
    if (rule.noResolve) parts.push_back("no-resolve");
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

Json writeCoreConfigKeys(const MakeRealProfileState& in) {
  Json config = in.rawConfig.is_object() ? in.rawConfig : Json::object();
  const KorvexConfig& s = in.realPatchConfig;

  config["external-controller"] = writeValue(s.externalController);
  config["external-ui"] = "";
  config["interface-name"] = "";
  config["external-ui-url"] = "";
  config["tcp-concurrent"] = s.tcpConcurrent;
  config["unified-delay"] = s.unifiedDelay;
  config["ipv6"] = s.ipv6;
  config["log-level"] = writeValue(s.logLevel);
  config["port"] = s.port;
  config["socks-port"] = s.socksPort;
  config["keep-alive-interval"] = s.keepAliveInterval;
  config["mixed-port"] = s.mixedPort;
  config["redir-port"] = s.redirPort;
  config["tproxy-port"] = s.tproxyPort;
  config["find-process-mode"] = writeValue(s.findProcessMode);
  config["allow-lan"] = s.allowLan;
  config["mode"] = writeValue(s.mode);

  Json& tun = mapAt(config, "tun");
  tun["enable"] = s.tun.enable;
  tun["device"] = s.tun.device;
  tun["dns-hijack"] = s.tun.dnsHijack;
  tun["stack"] = writeValue(s.tun.stack);
  tun["route-address"] = s.tun.routeAddress;
  tun["auto-route"] = s.tun.autoRoute;

  config["geodata-loader"] = writeValue(s.geodataLoader);

  if (auto sniffer = config.find("sniffer"); sniffer != config.end() && sniffer->is_object()) {
    if (auto sniff = sniffer->find("sniff"); sniff != sniffer->end() && sniff->is_object()) {
      for (auto& [protocol, entry] : sniff->items()) {
        if (!entry.is_object()) continue;
        auto ports = entry.find("ports");
        if (ports == entry.end() || !ports->is_array()) continue;
        Json texts = Json::array();
        for (const auto& p : *ports) texts.push_back(textForm(p));
        *ports = std::move(texts);
      }
    }
  }

  mapAt(config, "profile");
  setProviderPaths(config, "proxy-providers", "proxies", in);
  setProviderPaths(config, "rule-providers", "rules", in);
  config["profile"]["store-selected"] = false;
  config["geox-url"] = toJson(s.geoXUrl);
  config["global-ua"] = s.globalUa ? *s.globalUa : in.defaultUA;

  Json& hosts = mapAt(config, "hosts");
  for (const auto& [host, value] : s.hosts) hosts[host] = splitValue(value);

  Json& dns = mapAt(config, "dns");
  auto enable = dns.find("enable");
  const bool profileDnsOn = enable != dns.end() && enable->is_boolean() && enable->get<bool>();
  if (in.overrideDns || !profileDnsOn) {
    Dns record = s.dns;
    if (!profileDnsOn) record.nameserver.push_back("system://");
    Json replaced = toJson(record);
    Json policy = Json::object();
    for (const auto& [pattern, servers] : record.nameserverPolicy) {
      policy[pattern] = splitValue(servers);
    }
    replaced["nameserver-policy"] = std::move(policy);
    config["dns"] = std::move(replaced);
  }
  if (in.appendSystemDns) {
    Json& d = mapAt(config, "dns");
    std::vector<std::string> servers;
    if (auto ns = d.find("nameserver"); ns != d.end() && ns->is_array()) {
      for (const auto& v : *ns) servers.push_back(textForm(v));
    }
    if (std::find(servers.begin(), servers.end(), "system://") == servers.end()) {
      servers.push_back("system://");
      d["nameserver"] = servers;
    }
  }

  // Without allow-lan every listener of the profile is held to loopback; the DNS server's
  // address names its interface itself, so one on all interfaces comes to loopback too.
  if (!s.allowLan) {
    Json& d = mapAt(config, "dns");
    if (auto listen = d.find("listen"); listen != d.end() && listen->is_string()) {
      *listen = loopbackListen(listen->get<std::string>());
    }
  }

  std::vector<std::string> profileRules;
  if (auto rules = config.find("rules"); rules != config.end()) {
    if (rules->is_array()) {
      for (const auto& r : *rules) profileRules.push_back(textForm(r));
    }
    config.erase("rules");
  }
  std::vector<std::string> added;
  if (!in.addedRules.empty()) {
    std::vector<ParsedRule> parsed;
    bool anyMatch = false;
    for (const auto& r : in.addedRules) {
      parsed.push_back(parseRule(r.value));
      if (parsed.back().ruleTarget && asciiUpper(*parsed.back().ruleTarget) == "MATCH")
        anyMatch = true;
    }
    std::optional<std::string> finalTarget;
    if (anyMatch) {
      for (auto it = profileRules.rbegin(); it != profileRules.rend(); ++it) {
        auto p = parseRule(*it);
        if (p.ruleAction == RuleAction::MATCH && p.ruleTarget && !p.ruleTarget->empty()) {
          finalTarget = p.ruleTarget;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      auto& p = parsed[i];
      if (finalTarget && p.ruleTarget && asciiUpper(*p.ruleTarget) == "MATCH") {
        p.ruleTarget = finalTarget;
        added.push_back(toRuleText(p));
      } else {
        added.push_back(in.addedRules[i].value);
      }
    }
  }
  Json rules = Json::array();
  for (auto& r : added) rules.push_back(std::move(r));
  for (auto& r : profileRules) rules.push_back(std::move(r));
  config["rules"] = std::move(rules);
  return config;
}

async::Future<Json> runWriteCoreConfigKeys(MakeRealProfileState input) {
  return async::runInBackground<Json>(
      [input = std::move(input)] { return writeCoreConfigKeys(input); });
}

}  // namespace tessik::app
