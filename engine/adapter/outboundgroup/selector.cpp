#include "adapter/outboundgroup/selector.h"

#include <nlohmann/json.hpp>

#include "common/utils/json.h"
#include "constant/test_url.h"

namespace tessik::outboundgroup {

GroupBaseOption BaseOptionOf(const GroupCommonOption& option, constant::AdapterType type,
                             ProviderList providers) {
  return GroupBaseOption{.Name = option.Name,
                         .Type = type,
                         .Hidden = option.Hidden,
                         .Icon = option.Icon,
                         .Filter = option.Filter,
                         .ExcludeFilter = option.ExcludeFilter,
                         .ExcludeType = option.ExcludeType,
                         .TestTimeout = option.TestTimeout,
                         .MaxFailedTimes = option.MaxFailedTimes,
                         .Providers = std::move(providers)};
}

Selector::Selector(GroupBaseParts parts, const GroupCommonOption& option)
    : GroupBase(std::move(parts)), disableUDP_(option.DisableUDP), testUrl_(option.URL) {}

constant::ProxyPtr Selector::selectedProxy(bool touch) const {
  auto members = GetProxies(touch);
  std::lock_guard lock(mu_);
  if (members == cachedList_ && cachedFor_ == selected_) return cachedProxy_;
  constant::ProxyPtr chosen = members->front();
  for (const auto& p : *members) {
    if (p->Name() == selected_) {
      chosen = p;
      break;
    }
  }
  cachedList_ = std::move(members);
  cachedFor_ = selected_;
  cachedProxy_ = chosen;
  return chosen;
}

std::string Selector::Now() {
  return selectedProxy(false)->Name();
}

Task<Status> Selector::Set(std::string name) {
  const auto proxies = GetProxies(false);  // named: it must outlive the loop
  for (const auto& p : *proxies) {
    if (p->Name() == name) {
      std::lock_guard lock(mu_);
      selected_ = std::move(name);
      co_return Status{};
    }
  }
  co_return Fail("proxy not exist");
}

void Selector::ForceSet(std::string name) {
  std::lock_guard lock(mu_);
  selected_ = std::move(name);
}

Task<Result<std::unique_ptr<constant::Conn>>> Selector::DialContext(
    context::ContextPtr ctx, constant::MetadataPtr metadata) {
  co_return co_await DialThrough(selectedProxy(true), std::move(ctx), std::move(metadata), {});
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Selector::ListenPacketContext(
    context::ContextPtr ctx, constant::MetadataPtr metadata) {
  co_return co_await ListenThrough(selectedProxy(true), std::move(ctx), std::move(metadata), {});
}

bool Selector::SupportUDP() const {
  if (disableUDP_) return false;
  return selectedProxy(false)->SupportUDP();
}

bool Selector::IsL3Protocol(const constant::Metadata& metadata) const {
  return selectedProxy(false)->IsL3Protocol(metadata);
}

constant::ProxyPtr Selector::Unwrap(const constant::Metadata&, bool touch) {
  return selectedProxy(touch);
}

Result<constant::JSONFields> Selector::MarshalFields() const {
  constant::JSONFields fields;
  BaseFields(fields);
  fields.push_back({"now", utils::QuoteJSON(selectedProxy(false)->Name())});
  fields.push_back(
      {"testUrl", utils::QuoteJSON(testUrl_ == constant::DefaultTestURL() ? "" : testUrl_)});
  fields.push_back({"type", R"("Selector")"});
  return fields;
}

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option,
                                              ProviderList providers) {
  auto parts =
      NewGroupBase(BaseOptionOf(option, constant::AdapterType::Selector, std::move(providers)));
  if (!parts) return Fail(parts.error());
  return std::make_shared<Selector>(std::move(*parts), option);
}

}  // namespace tessik::outboundgroup
