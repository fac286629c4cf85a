#include "adapter/outboundgroup/fallback.h"

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/selector.h"
#include "common/utils/json.h"

namespace tessik::outboundgroup {

Fallback::Fallback(GroupBaseParts parts, const GroupCommonOption& option,
                   utils::IntRanges<uint16_t> expected)
    : GroupBase(std::move(parts)),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus),
      expected_(std::move(expected)) {}

constant::ProxyPtr Fallback::findAliveProxy(bool touch) const {
  auto members = GetProxies(touch);
  size_t from = 0;
  {
    std::lock_guard lock(mu_);
    if (!selected_.empty()) {
      if (members != cachedList_ || cachedFor_ != selected_) {
        cachedIndex_ = std::string::npos;
        for (size_t i = 0; i < members->size(); ++i) {
          if ((*members)[i]->Name() == selected_) {
            cachedIndex_ = i;
            break;
          }
        }
        cachedList_ = members;
        cachedFor_ = selected_;
      }
      // With a fix, only the fixed member is looked at; one outside the list means the first.
      if (cachedIndex_ == std::string::npos) return members->front();
      const auto& fixed = (*members)[cachedIndex_];
      if (fixed->AliveForTestUrl(testUrl_)) return fixed;
      // A dead fixed member is dropped for good; this walk goes on after it.
      selected_.clear();
      from = cachedIndex_ + 1;
    }
  }
  for (size_t i = from; i < members->size(); ++i) {
    if ((*members)[i]->AliveForTestUrl(testUrl_)) return (*members)[i];
  }
  return members->front();
}

std::string Fallback::Now() {
  return findAliveProxy(false)->Name();
}

Task<Status> Fallback::Set(std::string name) {
  constant::ProxyPtr member;
  const auto proxies = GetProxies(false);  // named: it must outlive the loop
  for (const auto& p : *proxies) {
    if (p->Name() == name) {
      member = p;
      break;
    }
  }
  if (!member) co_return Fail("proxy not exist");
  {
    std::lock_guard lock(mu_);
    selected_ = name;
  }
  if (!member->AliveForTestUrl(testUrl_)) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), kFallbackSetTestTimeout);
    // The outcome shows in the member's liveness, which the next choice reads.
    (void)co_await member->URLTest(ctx, testUrl_, expected_);
    cancel();
  }
  co_return Status{};
}

void Fallback::ForceSet(std::string name) {
  std::lock_guard lock(mu_);
  selected_ = std::move(name);
}

Task<Result<std::unique_ptr<constant::Conn>>> Fallback::DialContext(
    context::ContextPtr ctx, constant::MetadataPtr metadata) {
  auto group = std::static_pointer_cast<Fallback>(shared_from_this());
  Action action = [group]() { return group->healthCheck(); };
  co_return co_await DialThrough(findAliveProxy(true), std::move(ctx), std::move(metadata),
                                 std::move(action));
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Fallback::ListenPacketContext(
    context::ContextPtr ctx, constant::MetadataPtr metadata) {
  co_return co_await ListenThrough(findAliveProxy(true), std::move(ctx), std::move(metadata), {});
}

bool Fallback::SupportUDP() const {
  if (disableUDP_) return false;
  return findAliveProxy(false)->SupportUDP();
}

bool Fallback::IsL3Protocol(const constant::Metadata& metadata) const {
  return findAliveProxy(false)->IsL3Protocol(metadata);
}

constant::ProxyPtr Fallback::Unwrap(const constant::Metadata&, bool touch) {
  return findAliveProxy(touch);
}

Result<constant::JSONFields> Fallback::MarshalFields() const {
  constant::JSONFields fields;
  BaseFields(fields);
  fields.push_back({"expectedStatus", utils::QuoteJSON(expectedStatus_)});
  // "now" first: its walk may drop a dead fixed member, which "fixed" then shows.
  fields.push_back({"now", utils::QuoteJSON(findAliveProxy(false)->Name())});
  {
    std::lock_guard lock(mu_);
    fields.push_back({"fixed", utils::QuoteJSON(selected_)});
  }
  fields.push_back({"testUrl", utils::QuoteJSON(testUrl_)});
  fields.push_back({"type", R"("Fallback")"});
  return fields;
}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option,
                                              ProviderList providers) {
  auto expected = utils::NewUnsignedRanges<uint16_t>(option.ExpectedStatus);
  if (!expected) return Fail(expected.error());
  auto parts =
      NewGroupBase(BaseOptionOf(option, constant::AdapterType::Fallback, std::move(providers)));
  if (!parts) return Fail(parts.error());
  return std::make_shared<Fallback>(std::move(*parts), option, std::move(*expected));
}

}  // namespace tessik::outboundgroup
