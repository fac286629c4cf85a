#include "adapter/provider/provider.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "adapter/parser.h"
#include "common/convert/converter.h"
#include "common/format.h"
#include "common/regex/regex.h"
#include "common/structure/structure.h"
#include "common/text/unicode.h"
#include "common/utils/json.h"
#include "component/profile/cachefile/cache_file.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "log/log.h"
#include "tunnel/statistic/statistic.h"

namespace tessik::provider {

namespace {

using constant::provider::VehicleType;

int64_t SysNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UpdatedAtText(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return format::Rfc3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

// A "proxy-name" pattern, compiled while the provider's settings are decoded.
struct namePattern {
  std::shared_ptr<const regex::Regex> re;
  Status UnmarshalText(std::string_view text) {
    auto compiled = regex::Regex::Compile(text);
    if (!compiled) return Fail(compiled.error());
    re = std::move(*compiled);
    return {};
  }
  std::string String() const { return re ? re->Pattern() : std::string(); }
};

struct overrideProxyNameSchema {
  namePattern Pattern;
  std::string Target;
  static constexpr auto Fields() {
    using S = overrideProxyNameSchema;
    return structure::Fields(structure::Field<&S::Pattern>("pattern"),
                             structure::Field<&S::Target>("target"));
  }
};

struct overrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTCP;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int64_t> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::optional<std::vector<overrideProxyNameSchema>> ProxyName;

  static constexpr auto Fields() {
    using S = overrideSchema;
    using structure::Field;
    return structure::Fields(Field<&S::TFO>("tfo,omitempty"), Field<&S::MPTCP>("mptcp,omitempty"),
                             Field<&S::UDP>("udp,omitempty"),
                             Field<&S::UDPOverTCP>("udp-over-tcp,omitempty"),
                             Field<&S::Up>("up,omitempty"), Field<&S::Down>("down,omitempty"),
                             Field<&S::DialerProxy>("dialer-proxy,omitempty"),
                             Field<&S::SkipCertVerify>("skip-cert-verify,omitempty"),
                             Field<&S::Interface>("interface-name,omitempty"),
                             Field<&S::RoutingMark>("routing-mark,omitempty"),
                             Field<&S::IPVersion>("ip-version,omitempty"),
                             Field<&S::AdditionalPrefix>("additional-prefix,omitempty"),
                             Field<&S::AdditionalSuffix>("additional-suffix,omitempty"),
                             Field<&S::ProxyName>("proxy-name,omitempty"));
  }

  Status Apply(utils::Value& mapping) const {
    auto set = [&](const char* key, const auto& field) {
      if (field) mapping[key] = *field;
    };
    set("tfo", TFO);
    set("mptcp", MPTCP);
    set("udp", UDP);
    set("udp-over-tcp", UDPOverTCP);
    set("up", Up);
    set("down", Down);
    set("dialer-proxy", DialerProxy);
    set("skip-cert-verify", SkipCertVerify);
    set("interface-name", Interface);
    set("routing-mark", RoutingMark);
    set("ip-version", IPVersion);
    std::string name = utils::ValueText(mapping["name"]);
    if (ProxyName) {
      for (const auto& rule : *ProxyName) {
        auto replaced = rule.Pattern.re->ReplaceAll(name, rule.Target);
        if (!replaced) return Fail(Errorf("proxy name replace error: {}", replaced.error()));
        name = std::move(*replaced);
      }
    }
    if (AdditionalPrefix) name = *AdditionalPrefix + name;
    if (AdditionalSuffix) name += *AdditionalSuffix;
    mapping["name"] = name;
    return {};
  }
};

struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
  static constexpr auto Fields() {
    using S = healthCheckSchema;
    using structure::Field;
    return structure::Fields(
        Field<&S::Enable>("enable"), Field<&S::URL>("url,omitempty"),
        Field<&S::Interval>("interval,omitempty"), Field<&S::TestTimeout>("timeout,omitempty"),
        Field<&S::Lazy>("lazy,omitempty"), Field<&S::ExpectedStatus>("expected-status,omitempty"));
  }
};

struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int64_t Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  utils::Value Payload;
  healthCheckSchema HealthCheck;
  utils::Value Override;
  std::map<std::string, std::vector<std::string>> Header;

  static constexpr auto Fields() {
    using S = proxyProviderSchema;
    using structure::Field;
    return structure::Fields(
        Field<&S::Type>("type"), Field<&S::Path>("path,omitempty"), Field<&S::URL>("url,omitempty"),
        Field<&S::Proxy>("proxy,omitempty"), Field<&S::Interval>("interval,omitempty"),
        Field<&S::Filter>("filter,omitempty"), Field<&S::ExcludeFilter>("exclude-filter,omitempty"),
        Field<&S::ExcludeType>("exclude-type,omitempty"),
        Field<&S::DialerProxy>("dialer-proxy,omitempty"),
        Field<&S::SizeLimit>("size-limit,omitempty"), Field<&S::Payload>("payload,omitempty"),
        Field<&S::HealthCheck>("health-check,omitempty"), Field<&S::Override>("override,omitempty"),
        Field<&S::Header>("header,omitempty"));
  }
};

const structure::Decoder& ProviderDecoder() {
  static const structure::Decoder decoder({.tag = "provider", .weak = true});
  return decoder;
}

// The proxy maps of a document, or why there are none. A body that is no YAML proxies document
// goes through the share-link converter.
Result<std::optional<std::vector<utils::Value>>> ProxyMaps(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto document = utils::ValueFromYamlText(text);
  std::optional<Error> yamlError;
  if (!document) {
    yamlError = document.error();
  } else if (document->is_null()) {
    return std::optional<std::vector<utils::Value>>();
  } else if (!document->is_object()) {
    yamlError = Error::New(
        fmt::format("yaml: cannot unmarshal {} into a proxies document", document->type_name()));
  } else {
    auto it = document->find("proxies");
    if (it == document->end() || it->is_null()) return std::optional<std::vector<utils::Value>>();
    if (!it->is_array()) {
      yamlError = Error::New(
          fmt::format("yaml: cannot unmarshal {} into the proxies list", it->type_name()));
    } else {
      std::vector<utils::Value> maps;
      for (auto& item : *it) {
        if (!item.is_object()) {
          yamlError = Error::New(
              fmt::format("yaml: cannot unmarshal {} into a proxy map", item.type_name()));
          break;
        }
        maps.push_back(std::move(item));
      }
      if (!yamlError) return std::optional(std::move(maps));
    }
  }
  auto converted = convert::ConvertsV2Ray(text);
  if (!converted) {
    return Fail(Errorf("{}, {}", yamlError->Text(), converted.error().Text()));
  }
  return std::optional(std::move(*converted));
}

utils::Value PayloadDocument(const utils::Value* payload) {
  utils::Value doc = utils::Value::object();
  doc["proxies"] = payload != nullptr && payload->is_array() ? *payload : utils::Value::array();
  return doc;
}

Result<ProxyList> ParsePayload(const Parser& parser, const utils::Value* payload) {
  // The payload goes the same way as a downloaded document (JSON is YAML).
  const std::string text = PayloadDocument(payload).dump();
  return parser(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A path the provider may use: inside the home directory or SAFE_PATHS.
Result<std::string> SafePath(std::string_view path) {
  auto& paths = constant::path();
  std::string resolved = paths.Resolve(path);
  if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

}  // namespace

SubscriptionInfo NewSubscriptionInfo(std::string_view text) {
  std::string cleaned;
  for (char c : text) {
    if (c != ' ') cleaned += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  SubscriptionInfo info;
  for (const auto& piece : text::Split(cleaned, ';')) {
    std::string_view item = piece;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = item.substr(0, eq);
    auto value = item.substr(eq + 1);
    int64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
      double real = 0;
      auto [fend, fec] = std::from_chars(value.data(), value.data() + value.size(), real);
      if (fec != std::errc() || fend != value.data() + value.size() || value.empty() ||
          !std::isfinite(real) || real >= 9.2233720368547758e18 || real <= -9.2233720368547758e18) {
        log::Warnln("[Provider] get subscription-userinfo: failed to parse value '{}'", value);
        continue;
      }
      number = static_cast<int64_t>(std::trunc(real));
    }
    if (key == "upload") {
      info.Upload = number;
    } else if (key == "download") {
      info.Download = number;
    } else if (key == "total") {
      info.Total = number;
    } else if (key == "expire") {
      info.Expire = number;
    }
  }
  return info;
}

void to_json(nlohmann::ordered_json& j, const SubscriptionInfo& info) {
  j = nlohmann::ordered_json{{"Upload", info.Upload},
                             {"Download", info.Download},
                             {"Total", info.Total},
                             {"Expire", info.Expire}};
}

// --- baseProvider ---

baseProvider::baseProvider(std::string name, std::shared_ptr<provider::HealthCheck> healthCheck)
    : name_(std::move(name)),
      healthCheck_(std::move(healthCheck)),
      proxies_(std::make_shared<const ProxyList>()) {}

baseProvider::~baseProvider() {
  healthCheck_->close();
}

int64_t baseProvider::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(proxies_->size());
}

ProxyList baseProvider::Proxies() const {
  std::shared_ptr<const ProxyList> list;
  {
    std::shared_lock lock(mu_);
    list = proxies_;
  }
  return *list;
}

uint32_t baseProvider::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

Task<void> baseProvider::HealthCheck() {
  co_await healthCheck_->check();
}

void baseProvider::RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                                           std::string filter, uint32_t interval) {
  healthCheck_->registerHealthCheckTask(std::move(url), std::move(expected), std::move(filter),
                                        interval);
}

Task<Status> baseProvider::Initial() {
  if (healthCheck_->interval().count() != 0) {
    auto hc = healthCheck_;
    Spawn(Workers::Default().Next(), [hc]() -> Task<void> { co_await hc->process(); });
  }
  co_return Status{};
}

Status baseProvider::Close() {
  healthCheck_->close();
  return {};
}

void baseProvider::setProxies(ProxyList proxies, bool bump) {
  auto list = std::make_shared<const ProxyList>(proxies);
  {
    std::unique_lock lock(mu_);
    proxies_ = std::move(list);
    if (bump) ++version_;
  }
  healthCheck_->setProxies(std::move(proxies));
}

void baseProvider::AddJSON(nlohmann::ordered_json&) const {}

Result<std::string> baseProvider::MarshalJSON() const {
  std::string out;
  if (auto st = AppendJSON(out); !st) return Fail(st.error());
  return out;
}

Status baseProvider::AppendJSON(std::string& out) const {
  // The short fields go through the JSON writer; the keys before the list and after it are
  // written as two objects whose braces are cut where the list goes.
  nlohmann::ordered_json head;
  head["name"] = Name();
  head["type"] = constant::provider::String(Type());
  head["vehicleType"] = constant::provider::String(VehicleType());
  nlohmann::ordered_json tail;
  tail["testUrl"] = healthCheck_->url();
  tail["expectedStatus"] = healthCheck_->expectedStatus().String();
  tail["updatedAt"] = UpdatedAtText(UpdatedAt());
  AddJSON(tail);
  const size_t mark = out.size();
  std::string text = utils::DumpJSON(head);
  text.pop_back();
  out += text;
  out += R"(,"proxies":[)";
  bool first = true;
  for (const auto& proxy : Proxies()) {
    if (!proxy) continue;
    if (!first) out += ',';
    first = false;
    if (auto st = proxy->AppendJSON(out); !st) {
      out.resize(mark);
      return Fail(st.error());
    }
  }
  out += "],";
  text = utils::DumpJSON(tail);
  out.append(text, 1);
  return {};
}

// --- ProxySetProvider ---

ProxySetProvider::ProxySetProvider(std::string name,
                                   std::shared_ptr<provider::HealthCheck> healthCheck)
    : baseProvider(std::move(name), std::move(healthCheck)) {}

ProxySetProvider::~ProxySetProvider() {
  ProxySetProvider::Close();
}

Status ProxySetProvider::Close() {
  baseProvider::Close();
  if (fetcher_) (void)fetcher_->Close();
  return {};
}

VehicleType ProxySetProvider::VehicleType() const {
  return fetcher_->VehicleType();
}

std::chrono::system_clock::time_point ProxySetProvider::UpdatedAt() const {
  return fetcher_->UpdatedAt();
}

std::string ProxySetProvider::Path() const {
  return fetcher_->Vehicle().Path();
}

const constant::provider::Vehicle& ProxySetProvider::Vehicle() const {
  return fetcher_->Vehicle();
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  std::lock_guard lock(subMu_);
  return subscriptionInfo_;
}

void ProxySetProvider::onSubscription(std::string_view header) {
  if (header.empty()) return;
  (cache_ != nullptr ? *cache_ : cachefile::Cache()).SetSubscriptionInfo(Name(), header);
  auto info = NewSubscriptionInfo(header);
  std::lock_guard lock(subMu_);
  subscriptionInfo_ = info;
}

void ProxySetProvider::AddJSON(nlohmann::ordered_json& json) const {
  if (auto info = GetSubscriptionInfo()) json["subscriptionInfo"] = *info;
}

Task<Status> ProxySetProvider::Initial() {
  co_await baseProvider::Initial();
  auto loaded = co_await fetcher_->Initial();
  if (!loaded) co_return Fail(loaded.error());
  auto stored = (cache_ != nullptr ? *cache_ : cachefile::Cache()).GetSubscriptionInfo(Name());
  if (!stored.empty()) {
    auto info = NewSubscriptionInfo(stored);
    std::lock_guard lock(subMu_);
    subscriptionInfo_ = info;
  }
  // Connections still carried by the proxies of an earlier load of this provider end now, so
  // that none keeps running through a proxy the new list no longer has.
  const std::string name = Name();
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& tracker) {
    const auto& chain = tracker->Info()->ProviderChain;
    if (std::find(chain.begin(), chain.end(), name) != chain.end()) tracker->Close();
    return true;
  });
  co_return Status{};
}

Task<Status> ProxySetProvider::Update() {
  auto updated = co_await fetcher_->Update();
  if (!updated) co_return Fail(updated.error());
  co_return Status{};
}

Task<Status> ProxySetProvider::SideUpdate(std::span<const uint8_t> bytes) {
  auto updated = co_await fetcher_->SideUpdate(bytes);
  if (!updated) co_return Fail(updated.error());
  co_return Status{};
}

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::chrono::seconds interval, const utils::Value* payload, Parser parser,
    std::unique_ptr<constant::provider::Vehicle> vehicle, std::shared_ptr<HealthCheck> healthCheck,
    resource::Clock clock, cachefile::CacheFile* cache) {
  auto provider = std::make_shared<ProxySetProvider>(name, healthCheck);
  provider->cache_ = cache;
  if (payload != nullptr && payload->is_array() && !payload->empty()) {
    auto proxies = ParsePayload(parser, payload);
    if (!proxies) return Fail(proxies.error());
    provider->setProxies(std::move(*proxies), false);
  }
  std::weak_ptr<ProxySetProvider> weak = provider;
  if (auto* http = dynamic_cast<resource::HTTPVehicle*>(vehicle.get())) {
    http->SetInRead([weak](const resource::Download& download) {
      auto self = weak.lock();
      if (!self) return;
      self->onSubscription(download.header.Get("subscription-userinfo"));
    });
  }
  auto onUpdate = [weak](const ProxyList& proxies) {
    auto self = weak.lock();
    if (!self) return;
    self->setProxies(proxies, true);
    auto hc = self->GetHealthCheck();
    if (hc->interval().count() != 0) {
      Spawn(Workers::Default().Next(), [hc]() -> Task<void> { co_await hc->check(); });
    }
  };
  provider->fetcher_ = std::make_unique<resource::Fetcher<ProxyList>>(
      std::move(name), interval, std::move(vehicle), std::move(parser), std::move(onUpdate),
      std::move(clock));
  return provider;
}

// --- InlineProvider ---

InlineProvider::InlineProvider(std::string name, std::shared_ptr<provider::HealthCheck> healthCheck)
    : baseProvider(std::move(name), std::move(healthCheck)) {}

Task<Status> InlineProvider::Update() {
  updateAt_.store(SysNanosNow());
  co_return Status{};
}

std::chrono::system_clock::time_point InlineProvider::UpdatedAt() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(updateAt_.load())));
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(
    std::string name, const utils::Value& payload, Parser parser,
    std::shared_ptr<HealthCheck> healthCheck) {
  auto proxies = ParsePayload(parser, &payload);
  if (!proxies) return Fail(proxies.error());
  auto provider = std::make_shared<InlineProvider>(std::move(name), std::move(healthCheck));
  provider->setProxies(std::move(*proxies), false);
  provider->updateAt_.store(SysNanosNow());
  return provider;
}

// --- CompatibleProvider ---

CompatibleProvider::CompatibleProvider(std::string name, ProxyList proxies,
                                       std::shared_ptr<provider::HealthCheck> healthCheck)
    : baseProvider(std::move(name), std::move(healthCheck)) {
  setProxies(std::move(proxies), false);
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(
    std::string name, ProxyList proxies, std::shared_ptr<HealthCheck> healthCheck) {
  if (proxies.empty()) return Fail("provider need one proxy at least");
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies),
                                              std::move(healthCheck));
}

// --- parsing ---

Result<Parser> NewProxiesParser(std::string providerName, std::string filter,
                                std::string excludeFilter, std::string excludeType,
                                std::string dialerProxy, const utils::Value* override) {
  std::vector<std::string> excludeTypes;
  if (!excludeType.empty()) {
    excludeTypes = text::Split(excludeType, '|');
  }
  std::vector<std::shared_ptr<const regex::Regex>> excludes;
  if (!excludeFilter.empty()) {
    auto compiled = regex::CompileEach(text::Split(excludeFilter, '`'));
    if (!compiled) return Fail(Errorf("invalid excludeFilter regex: {}", compiled.error()));
    excludes = std::move(*compiled);
  }
  auto filters = regex::CompileEach(text::Split(filter, '`'));
  if (!filters) return Fail(Errorf("invalid filter regex: {}", filters.error()));
  auto overrides = std::make_shared<overrideSchema>();
  if (override != nullptr && !override->is_null()) {
    if (auto st = ProviderDecoder().Decode(*override, overrides.get()); !st) {
      return Fail(st.error());
    }
  }
  return Parser([providerName = std::move(providerName), filterSet = !filter.empty(),
                 filters = std::move(*filters), excludes = std::move(excludes),
                 excludeTypes = std::move(excludeTypes), dialerProxy = std::move(dialerProxy),
                 overrides](std::span<const uint8_t> bytes) -> Result<ProxyList> {
    auto maps = ProxyMaps(bytes);
    if (!maps) return Fail(maps.error());
    if (!*maps) return Fail("file must have a `proxies` field");
    std::vector<utils::Value>& list = **maps;
    ProxyList proxies;
    std::unordered_set<std::string> taken;
    for (const auto& pattern : filters) {
      for (size_t i = 0; i < list.size(); ++i) {
        const utils::Value& original = list[i];
        if (!excludeTypes.empty()) {
          auto type = original.find("type");
          if (type == original.end() || !type->is_string()) continue;
          const auto& typeText = type->get_ref<const std::string&>();
          if (std::any_of(excludeTypes.begin(), excludeTypes.end(),
                          [&](const std::string& t) { return text::EqualFold(t, typeText); })) {
            continue;
          }
        }
        auto nameIt = original.find("name");
        if (nameIt == original.end() || !nameIt->is_string()) continue;
        const std::string name = nameIt->get<std::string>();
        if (std::any_of(excludes.begin(), excludes.end(),
                        [&](const auto& re) { return re->Search(name); })) {
          continue;
        }
        if (filterSet && !pattern->Search(name)) continue;
        if (taken.contains(name)) continue;
        utils::Value mapping = original;
        if (!dialerProxy.empty()) mapping["dialer-proxy"] = dialerProxy;
        if (auto st = overrides->Apply(mapping); !st) {
          return Fail(Errorf("proxy {} override error: {}", i, st.error()));
        }
        auto proxy = adapter::ParseProxy(mapping, {adapter::WithProviderName(providerName)});
        if (!proxy) return Fail(Errorf("proxy {} error: {}", i, proxy.error()));
        taken.insert(name);
        proxies.push_back(std::move(*proxy));
      }
    }
    if (proxies.empty()) {
      if (filterSet) return Fail("doesn't match any proxy, please check your filter");
      return Fail("file doesn't have any proxy");
    }
    return proxies;
  });
}

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(std::string_view name,
                                                                const utils::Value& mapping) {
  proxyProviderSchema schema;
  if (auto st = ProviderDecoder().Decode(mapping, &schema); !st) return Fail(st.error());
  auto expected = utils::NewUnsignedRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected) return Fail(expected.error());
  const auto& hcs = schema.HealthCheck;
  int64_t hcInterval = 0;
  if (hcs.Enable) hcInterval = hcs.Interval == 0 ? 300 : hcs.Interval;
  auto hc = NewHealthCheck({}, hcs.URL, static_cast<uint32_t>(hcs.TestTimeout),
                           static_cast<uint32_t>(hcInterval), hcs.Lazy, std::move(*expected));
  auto parser =
      NewProxiesParser(std::string(name), schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                       schema.DialerProxy, schema.Override.is_null() ? nullptr : &schema.Override);
  if (!parser) return Fail(parser.error());

  const utils::Value* payload = schema.Payload.is_null() ? nullptr : &schema.Payload;
  std::unique_ptr<constant::provider::Vehicle> vehicle;
  if (schema.Type == "file") {
    auto path = SafePath(schema.Path);
    if (!path) return Fail(path.error());
    vehicle = std::make_unique<resource::FileVehicle>(std::move(*path));
  } else if (schema.Type == "http") {
    // The default place is checked too: a "proxies" directory may be a link that leads out.
    auto path = SafePath(schema.Path.empty() ? constant::path().GetPathByHash("proxies", schema.URL)
                                             : schema.Path);
    if (!path) return Fail(path.error());
    vehicle = std::make_unique<resource::HTTPVehicle>(schema.URL, std::move(*path), schema.Proxy,
                                                      schema.Header, std::chrono::seconds(20),
                                                      schema.SizeLimit);
  } else if (schema.Type == "inline") {
    static const utils::Value empty = utils::Value::array();
    auto provider = NewInlineProvider(std::string(name), payload != nullptr ? *payload : empty,
                                      std::move(*parser), std::move(hc));
    if (!provider) return Fail(provider.error());
    return constant::provider::ProxyProviderPtr(std::move(*provider));
  } else {
    return Fail(Errorf("unsupport vehicle type: {}", schema.Type));
  }
  auto provider =
      NewProxySetProvider(std::string(name), std::chrono::seconds(schema.Interval), payload,
                          std::move(*parser), std::move(vehicle), std::move(hc));
  if (!provider) return Fail(provider.error());
  return constant::provider::ProxyProviderPtr(std::move(*provider));
}

}  // namespace tessik::provider
