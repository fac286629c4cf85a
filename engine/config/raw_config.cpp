#include "config/raw_config.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "common/convert/converter.h"
#include "component/geodata/geodata.h"
#include "constant/version.h"

namespace tessik::structure {

Status TextReader<tunnel::TunnelMode>::Read(std::string_view text, tunnel::TunnelMode& out) {
  auto mode = tunnel::ParseTunnelMode(text);
  if (!mode) return Fail(mode.error());
  out = *mode;
  return {};
}

Status TextReader<process::FindProcessMode>::Read(std::string_view text,
                                                  process::FindProcessMode& out) {
  auto mode = process::ParseFindProcessMode(text);
  if (!mode) return Fail(mode.error());
  out = *mode;
  return {};
}

}  // namespace tessik::structure

namespace tessik::config {

namespace {

// The number YAML gives a node's kind in its messages (as the ordered maps report it).
int KindNumber(const utils::Value& value) {
  if (value.is_array()) return 2;
  if (value.is_object()) return 4;
  return 8;
}

// The two policy maps keep their order and must be mappings.
Status CheckPolicyMaps(const utils::Value& document) {
  auto dns = document.find("dns");
  if (dns == document.end() || !dns->is_object()) return {};
  for (const char* key : {"nameserver-policy", "proxy-server-nameserver-policy"}) {
    auto policy = dns->find(key);
    if (policy == dns->end() || policy->is_null() || policy->is_object()) continue;
    return Fail(Errorf("pipeline must contain YAML mapping, has {}", KindNumber(*policy)));
  }
  return {};
}

// Option maps are handed on as generic values; each must be a mapping (or left empty).
Status CheckOptionMaps(const RawConfig& raw) {
  auto check = [](const utils::Value& value, const std::string& path) -> Status {
    if (value.is_object() || value.is_null()) return {};
    return Fail(Errorf("'{}' expected a map, got '{}'", path,
                       value.is_array()    ? "slice"
                       : value.is_string() ? "string"
                                           : "scalar"));
  };
  auto checkList = [&check](const List<utils::Value>& list, std::string_view key) -> Status {
    for (size_t i = 0; i < list.size(); ++i) {
      Status st = check(list[i], fmt::format("{}[{}]", key, i));
      if (!st) return st;
    }
    return {};
  };
  auto checkMap = [&check](const std::map<std::string, utils::Value>& map,
                           std::string_view key) -> Status {
    for (const auto& [name, value] : map) {
      Status st = check(value, fmt::format("{}[{}]", key, name));
      if (!st) return st;
    }
    return {};
  };
  Status st = checkList(raw.Proxy, "proxies");
  if (st) st = checkList(raw.ProxyGroup, "proxy-groups");
  if (st && raw.Listeners) st = checkList(*raw.Listeners, "listeners");
  if (st && raw.ProxyProvider) st = checkMap(*raw.ProxyProvider, "proxy-providers");
  if (st && raw.RuleProvider) st = checkMap(*raw.RuleProvider, "rule-providers");
  return st;
}

const structure::Decoder& DocumentDecoder() {
  static const structure::Decoder decoder({.tag = "yaml", .weak = true, .document = true});
  return decoder;
}

}  // namespace

RawConfig DefaultRawConfig() {
  RawConfig raw;
  raw.GeodataMode = geodata::GeodataMode();
  raw.GlobalUA = fmt::format("korvex.ovrel/{}", constant::EngineVersion);
  return raw;
}

namespace {

// A subscription of share links (plain or Base64, one link a line) in place of a document: its
// proxies, one selector over them in their order, and every connection through that selector.
std::optional<RawConfig> ShareLinkConfig(std::string_view document) {
  auto proxies = convert::ConvertsV2Ray(document);
  if (!proxies) return std::nullopt;
  RawConfig raw = DefaultRawConfig();
  utils::Value names = utils::Value::array();
  for (const auto& p : *proxies) {
    if (p.is_object() && p.contains("name") && p["name"].is_string()) names.push_back(p["name"]);
  }
  raw.Proxy = std::move(*proxies);
  utils::Value group = utils::Value::object();
  group["name"] = kShareLinkGroup;
  group["type"] = "select";
  group["proxies"] = std::move(names);
  raw.ProxyGroup = {std::move(group)};
  raw.Rule = {std::string("MATCH,") + std::string(kShareLinkGroup)};
  return raw;
}

}  // namespace

Result<RawConfig> UnmarshalRawConfig(std::string_view document) {
  RawConfig raw = DefaultRawConfig();
  int rootLine = 1;
  auto value = utils::ValueFromYamlText(document, &rootLine);
  if (!value || (!value->is_null() && !value->is_object())) {
    if (auto links = ShareLinkConfig(document)) return std::move(*links);
  }
  if (!value) return Fail(value.error());
  if (!value->is_null() && !value->is_object()) {
    return Fail(
        Errorf("yaml: line {}: the document must be a mapping of keys to values", rootLine));
  }
  if (value->is_null()) return raw;
  Status st = CheckPolicyMaps(*value);
  if (!st) return Fail(st.error());
  st = DocumentDecoder().Decode(*value, &raw);
  if (!st) return Fail(st.error());
  st = CheckOptionMaps(raw);
  if (!st) return Fail(st.error());
  return raw;
}

std::string RawConfigJSON(const RawConfig& raw) {
  return orderedmap::detail::JsonText(structure::Encode(raw, "json"));
}

}  // namespace tessik::config
