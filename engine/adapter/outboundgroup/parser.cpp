#include "adapter/outboundgroup/parser.h"

#include "adapter/outboundgroup/fallback.h"
#include "adapter/outboundgroup/group_option.h"
#include "adapter/outboundgroup/loadbalance.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/urltest.h"
#include "adapter/provider/provider.h"
#include "common/text/unicode.h"
#include "constant/test_url.h"
#include "log/log.h"

namespace tessik::outboundgroup {

namespace {

const Error& ErrFormat() {
  static const Error& err = *new Error(Error::Sentinel("format error"));
  return err;
}
const Error& ErrType() {
  static const Error& err = *new Error(Error::Sentinel("unsupported type"));
  return err;
}
const Error& ErrMissProxy() {
  static const Error& err = *new Error(Error::Sentinel("`use` or `proxies` missing"));
  return err;
}
const Error& ErrDuplicateProvider() {
  static const Error& err = *new Error(Error::Sentinel("duplicate provider name"));
  return err;
}

const structure::Decoder& GroupDecoder() {
  static const structure::Decoder decoder({.tag = "group", .weak = true});
  return decoder;
}

Result<ProxyList> getProxies(const tunnel::ProxyMap& mapping,
                             const std::vector<std::string>& names) {
  ProxyList out;
  for (const auto& name : names) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Fail(Errorf("'{}' not found", name));
    out.push_back(it->second);
  }
  return out;
}

Result<ProviderList> getProviders(const tunnel::ProviderMap& mapping,
                                  const std::vector<std::string>& names) {
  ProviderList out;
  for (const auto& name : names) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Fail(Errorf("'{}' not found", name));
    if (it->second->VehicleType() == constant::provider::VehicleType::Compatible) {
      return Fail(Errorf("proxy group {} can't contains in `use`", name));
    }
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const ProviderList& providers, const std::string& url,
                           const utils::IntRanges<uint16_t>& expected, int64_t interval,
                           const std::string& filter) {
  if (providers.empty() || url.empty()) return;
  for (const auto& pd : providers) {
    pd->RegisterHealthCheckTask(url, expected, filter, static_cast<uint32_t>(interval));
  }
}

}  // namespace

Result<std::shared_ptr<constant::ProxyAdapter>> ParseProxyGroup(
    const utils::Value& entry, const tunnel::ProxyMap& proxies, tunnel::ProviderMap& providers,
    const std::vector<std::string>& proxyNames, const std::vector<std::string>& providerNames) {
  GroupCommonOption option;
  option.Lazy = true;
  if (auto st = GroupDecoder().Decode(entry, &option); !st) return Fail(ErrFormat());
  if (option.Type.empty() || option.Name.empty()) return Fail(ErrFormat());
  const std::string& name = option.Name;

  const auto has = [&](const char* key) { return entry.is_object() && entry.contains(key); };
  if (has("routing-mark")) {
    log::Errorln(
        "The group [{}] with routing-mark configuration was removed, please set it "
        "directly on the proxy instead",
        name);
  }
  if (has("interface-name")) {
    log::Errorln(
        "The group [{}] with interface-name configuration was removed, please set it "
        "directly on the proxy instead",
        name);
  }
  if (has("dialer-proxy")) {
    log::Errorln(
        "The group [{}] with dialer-proxy configuration is not allowed, please set it "
        "directly on the proxy instead",
        name);
  }

  if (option.IncludeAll) {
    option.IncludeAllProxies = true;
    option.IncludeAllProviders = true;
  }
  if (option.IncludeAllProviders) option.Use = providerNames;
  if (option.IncludeAllProxies) {
    if (!option.Filter.empty()) {
      auto regs = CompileFilter(option.Filter);
      if (!regs) return Fail(Error::Wrap(regs.error(), name));
      for (const auto& proxyName : proxyNames) {
        for (const auto& re : *regs) {
          if (re->Search(proxyName)) option.Proxies.push_back(proxyName);
        }
      }
    } else {
      option.Proxies.insert(option.Proxies.end(), proxyNames.begin(), proxyNames.end());
    }
    if (option.Proxies.empty() && option.Use.empty()) option.Proxies = {"COMPATIBLE"};
  }
  if (option.Proxies.empty() && option.Use.empty()) {
    return Fail(Error::Wrap(ErrMissProxy(), name));
  }

  auto expected = utils::NewUnsignedRanges<uint16_t>(option.ExpectedStatus);
  if (!expected) return Fail(Error::Wrap(expected.error(), name));
  option.ExpectedStatus = std::string(text::TrimSpace(option.ExpectedStatus));
  if (option.ExpectedStatus.empty()) option.ExpectedStatus = "*";

  ProviderList used;
  if (!option.Use.empty()) {
    auto resolved = getProviders(providers, option.Use);
    if (!resolved) return Fail(Error::Wrap(resolved.error(), name));
    used = std::move(*resolved);
    if (!option.URL.empty()) {
      addTestUrlToProviders(used, option.URL, *expected, option.Interval, option.Filter);
    } else {
      for (const auto& pd : used) {
        if (auto url = pd->HealthCheckURL(); !url.empty()) {
          option.URL = url;
          break;
        }
      }
      if (option.URL.empty()) option.URL = constant::DefaultTestURL();
    }
  }

  ProviderList list;
  if (!option.Proxies.empty()) {
    auto members = getProxies(proxies, option.Proxies);
    if (!members) return Fail(Error::Wrap(members.error(), name));
    if (providers.contains(name)) return Fail(Error::Wrap(ErrDuplicateProvider(), name));
    if (option.URL.empty()) option.URL = constant::DefaultTestURL();
    if (option.Type != "select" && option.Type != "relay" && option.Interval == 0) {
      option.Interval = 300;
    }
    auto hc =
        provider::NewHealthCheck(*members, option.URL, static_cast<uint32_t>(option.TestTimeout),
                                 static_cast<uint32_t>(option.Interval), option.Lazy, *expected);
    auto own = provider::NewCompatibleProvider(name, std::move(*members), std::move(hc));
    if (!own) return Fail(Error::Wrap(own.error(), name));
    providers[name] = *own;
    list.push_back(*own);
  }
  list.insert(list.end(), used.begin(), used.end());

  using AdapterPtr = std::shared_ptr<constant::ProxyAdapter>;
  auto wrap = [&](auto made) -> Result<AdapterPtr> {
    if (!made) return Fail(Error::Wrap(made.error(), name));
    return AdapterPtr(std::move(*made));
  };
  if (option.Type == "relay") {
    return Fail(Error::Wrap(
        Error::WithCause(fmt::format("{}: The group [{}] with relay type was removed, please "
                                     "using dialer-proxy instead",
                                     ErrType().Text(), name),
                         ErrType()),
        name));
  }
  if (option.Type == "select") return wrap(NewSelector(option, std::move(list)));
  if (option.Type == "fallback") return wrap(NewFallback(option, std::move(list)));
  if (option.Type == "url-test") {
    std::vector<urlTestOption> options;
    if (auto it = entry.find("tolerance"); it != entry.end() && it->is_number_integer()) {
      const uint64_t raw = it->is_number_unsigned() ? it->get<uint64_t>()
                                                    : static_cast<uint64_t>(it->get<int64_t>());
      options.push_back(urlTestWithTolerance(static_cast<uint16_t>(raw & 0xffff)));
    }
    return wrap(NewURLTest(option, std::move(list), options));
  }
  if (option.Type == "load-balance") {
    std::string strategy = "consistent-hashing";
    if (auto it = entry.find("strategy"); it != entry.end() && it->is_string()) {
      strategy = it->get<std::string>();
    }
    auto made = NewLoadBalance(option, std::move(list), strategy);
    if (!made) return Fail(made.error());
    return AdapterPtr(std::move(*made));
  }
  return Fail(Error::Wrap(
      Error::WithCause(fmt::format("{}: {}", ErrType().Text(), option.Type), ErrType()), name));
}

}  // namespace tessik::outboundgroup
