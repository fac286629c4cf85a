#include "config/proxy_kinds.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/parser.h"
#include "adapter/provider/provider.h"

namespace tessik::config {

namespace {

using constant::AdapterType;

const Error& ErrNotAvailable() {
  static const Error& err = *new Error(Error::Sentinel("adapter is not available"));
  return err;
}

// A built-in name that takes part in the parse but carries no traffic.
class StandInProxy final : public constant::Proxy {
 public:
  StandInProxy(std::string name, AdapterType type, std::vector<constant::ProxyPtr> members = {})
      : name_(std::move(name)), type_(type), members_(std::move(members)) {}

  std::string Addr() const override { return {}; }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr,
                                                            constant::MetadataPtr) override {
    co_return Fail(ErrNotAvailable());
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr, constant::MetadataPtr) override {
    co_return Fail(ErrNotAvailable());
  }
  Result<std::string> MarshalJSON() const override {
    nlohmann::ordered_json json{{"name", name_}, {"type", constant::String(type_)}};
    if (!members_.empty()) {
      auto& all = json["all"] = nlohmann::ordered_json::array();
      for (const auto& member : members_) all.push_back(member->Name());
    }
    return json.dump();
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return type_ != AdapterType::Direct; }
  AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 0; }
  Task<Result<uint16_t>> URLTest(context::ContextPtr, std::string,
                                 utils::IntRanges<uint16_t>) override {
    co_return Fail(ErrNotAvailable());
  }

 private:
  std::string name_;
  AdapterType type_;
  std::vector<constant::ProxyPtr> members_;
};

std::atomic<ProxyBuilder> proxyBuilder{nullptr};
std::atomic<GroupBuilder> groupBuilder{nullptr};

}  // namespace

void SetProxyBuilders(ProxyBuilder proxy, GroupBuilder group) {
  proxyBuilder.store(proxy);
  groupBuilder.store(group);
}

Result<constant::ProxyPtr> ParseProxy(const utils::Value& mapping) {
  if (ProxyBuilder builder = proxyBuilder.load()) {
    auto type = mapping.is_object() ? mapping.find("type") : mapping.end();
    if (type == mapping.end() || !type->is_string()) return Fail("missing type");
    return builder(mapping);
  }
  auto proxy = adapter::ParseProxy(mapping);
  if (!proxy) return std::unexpected(proxy.error());
  return constant::ProxyPtr(std::move(*proxy));
}

constant::ProxyPtr NewStandInProxy(std::string name, AdapterType type,
                                   std::vector<constant::ProxyPtr> members) {
  return std::make_shared<StandInProxy>(std::move(name), type, std::move(members));
}

std::vector<constant::ProxyPtr> BuiltinProxies() {
  std::vector<constant::ProxyPtr> proxies;
  for (const outbound::ProxyAdapterPtr& a : std::vector<outbound::ProxyAdapterPtr>{
           outbound::NewDirect(), outbound::NewReject(), outbound::NewRejectDrop(),
           outbound::NewCompatible(), outbound::NewPass()}) {
    proxies.push_back(adapter::NewProxy(a));
  }
  return proxies;
}

Result<constant::ProxyPtr> ParseProxyGroup(const utils::Value& mapping,
                                           const tunnel::ProxyMap& proxies,
                                           tunnel::ProviderMap& providers,
                                           const std::vector<std::string>& proxyNames,
                                           const std::vector<std::string>& providerNames) {
  if (GroupBuilder builder = groupBuilder.load()) return builder(mapping, proxies);
  auto group =
      outboundgroup::ParseProxyGroup(mapping, proxies, providers, proxyNames, providerNames);
  if (!group) return Fail(group.error());
  return constant::ProxyPtr(adapter::NewProxy(std::move(*group)));
}

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(std::string_view name,
                                                                const utils::Value& mapping) {
  return provider::ParseProxyProvider(name, mapping);
}

Result<constant::provider::ProxyProviderPtr> NewDefaultProvider(
    std::vector<constant::ProxyPtr> proxies) {
  auto hc = provider::NewHealthCheck({}, "", 5000, 0, true, {});
  auto made = provider::NewCompatibleProvider("default", std::move(proxies), std::move(hc));
  if (!made) return Fail(made.error());
  return constant::provider::ProxyProviderPtr(std::move(*made));
}

Result<constant::ProxyPtr> NewGlobalSelector(constant::provider::ProxyProviderPtr provider) {
  outboundgroup::GroupCommonOption option;
  option.Name = "GLOBAL";
  auto global = outboundgroup::NewSelector(option, {std::move(provider)});
  if (!global) return Fail(global.error());
  return constant::ProxyPtr(adapter::NewProxy(std::move(*global)));
}

}  // namespace tessik::config
