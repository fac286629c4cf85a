#include "adapter/outboundgroup/urltest.h"

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/selector.h"
#include "common/utils/json.h"

namespace tessik::outboundgroup {

urlTestOption urlTestWithTolerance(uint16_t tolerance) {
  return [tolerance](URLTestGroup& group) { group.setTolerance(tolerance); };
}

URLTestGroup::URLTestGroup(GroupBaseParts parts, const GroupCommonOption& option)
    : GroupBase(std::move(parts)),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus),
      disableUDP_(option.DisableUDP) {}

std::string URLTestGroup::selected() const {
  std::lock_guard lock(selectedMu_);
  return selected_;
}

void URLTestGroup::reset() const {
  std::lock_guard lock(fastMu_);
  standing_.reset();
}

constant::ProxyPtr URLTestGroup::fast(bool touch) const {
  std::unique_lock lock(fastMu_);
  if (standing_ && now_() - standingAt_ < kURLTestReuse) {
    auto result = standing_;
    lock.unlock();
    // The standing choice may come from a computation that did not touch.
    if (touch) touchProviders();
    return result;
  }
  auto members = GetProxies(touch);
  const std::string fixed = selected();
  if (!fixed.empty()) {
    for (const auto& p : *members) {
      if (p->AliveForTestUrl(testUrl_) && p->Name() == fixed) {
        fastNode_ = p;
        standing_ = p;
        standingAt_ = now_();
        return p;
      }
    }
  }
  auto best = members->front();
  uint32_t bestDelay = best->LastDelayForTestUrl(testUrl_);
  for (size_t i = 1; i < members->size(); ++i) {
    const auto& p = (*members)[i];
    if (!p->AliveForTestUrl(testUrl_)) continue;
    const uint32_t delay = p->LastDelayForTestUrl(testUrl_);
    if (delay < bestDelay) {
      best = p;
      bestDelay = delay;
    }
  }
  bool replace = !fastNode_;
  if (!replace) {
    const std::string current = fastNode_->Name();
    replace = std::none_of(members->begin(), members->end(),
                           [&](const constant::ProxyPtr& p) { return p->Name() == current; }) ||
              !fastNode_->AliveForTestUrl(testUrl_) ||
              uint32_t{fastNode_->LastDelayForTestUrl(testUrl_)} > bestDelay + uint32_t{tolerance_};
  }
  if (replace) fastNode_ = best;
  standing_ = fastNode_;
  standingAt_ = now_();
  return fastNode_;
}

URLTestGroup::Action URLTestGroup::healthAction() {
  auto group = std::static_pointer_cast<URLTestGroup>(shared_from_this());
  return [group]() { return group->groupHealthCheck(); };
}

Task<void> URLTestGroup::groupHealthCheck() {
  reset();
  co_await healthCheck();
  reset();
}

std::string URLTestGroup::Now() {
  return fast(false)->Name();
}

Task<Status> URLTestGroup::Set(std::string name) {
  const auto proxies = GetProxies(false);  // named: it must outlive the loop
  for (const auto& p : *proxies) {
    if (p->Name() == name) {
      {
        std::lock_guard lock(selectedMu_);
        selected_ = std::move(name);
      }
      reset();
      co_return Status{};
    }
  }
  co_return Fail("proxy not exist");
}

void URLTestGroup::ForceSet(std::string name) {
  {
    std::lock_guard lock(selectedMu_);
    selected_ = std::move(name);
  }
  reset();
}

Task<Result<std::unique_ptr<constant::Conn>>> URLTestGroup::DialContext(
    context::ContextPtr ctx, constant::MetadataPtr metadata) {
  co_return co_await DialThrough(fast(true), std::move(ctx), std::move(metadata), healthAction());
}

Task<Result<std::unique_ptr<constant::PacketConn>>> URLTestGroup::ListenPacketContext(
    context::ContextPtr ctx, constant::MetadataPtr metadata) {
  co_return co_await ListenThrough(fast(true), std::move(ctx), std::move(metadata), healthAction());
}

bool URLTestGroup::SupportUDP() const {
  if (disableUDP_) return false;
  return fast(false)->SupportUDP();
}

bool URLTestGroup::IsL3Protocol(const constant::Metadata& metadata) const {
  return fast(false)->IsL3Protocol(metadata);
}

constant::ProxyPtr URLTestGroup::Unwrap(const constant::Metadata&, bool touch) {
  return fast(touch);
}

Task<Result<DelayMap>> URLTestGroup::URLTest(context::ContextPtr ctx, std::string,
                                             utils::IntRanges<uint16_t> expected) {
  co_return co_await GroupBase::URLTest(std::move(ctx), testUrl_, std::move(expected));
}

Result<constant::JSONFields> URLTestGroup::MarshalFields() const {
  constant::JSONFields fields;
  BaseFields(fields);
  fields.push_back({"expectedStatus", utils::QuoteJSON(expectedStatus_)});
  fields.push_back({"fixed", utils::QuoteJSON(selected())});
  fields.push_back({"now", utils::QuoteJSON(fast(false)->Name())});
  fields.push_back({"testUrl", utils::QuoteJSON(testUrl_)});
  fields.push_back({"type", R"("URLTest")"});
  return fields;
}

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option,
                                                 ProviderList providers,
                                                 const std::vector<urlTestOption>& options) {
  auto parts =
      NewGroupBase(BaseOptionOf(option, constant::AdapterType::URLTest, std::move(providers)));
  if (!parts) return Fail(parts.error());
  auto group = std::make_shared<URLTestGroup>(std::move(*parts), option);
  for (const auto& apply : options) apply(*group);
  return group;
}

}  // namespace tessik::outboundgroup
