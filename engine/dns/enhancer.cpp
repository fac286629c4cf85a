#include "dns/enhancer.h"

#include <vector>

namespace tessik::dns {

namespace {

bool IsFakeOf(const fakeip::Pool* pool, const net::IpAddr& ip) {
  if (!pool) return false;
  net::IpAddr v = ip.Unmap();
  return pool->IPNet().Contains(v) && v != pool->Gateway() && v != pool->Broadcast();
}

bool IsBroadcastOf(const fakeip::Pool* pool, const net::IpAddr& ip) {
  return pool && ip.Unmap().WithZone({}) == pool->Broadcast();
}

}  // namespace

ResolverEnhancer::ResolverEnhancer(const EnhancerOption& option)
    : mode_(option.EnhancedMode), useHosts_(option.UseHosts) {
  if (mode_ == constant::DNSMode::Normal) return;
  fakeIPPool_ = option.Pool;
  if (option.IPv6) fakeIPPool6_ = option.Pool6;
  fakeIPSkipper_ =
      option.FakeIPSkipper ? option.FakeIPSkipper : std::make_shared<const fakeip::Skipper>();
  fakeIPTTL_ = option.FakeIPTTL <= 0 ? 1u : uint32_t(option.FakeIPTTL);
  mapping_ = std::make_shared<Mapping>(lru::WithSize(4096));
}

ResolverEnhancerPtr NewEnhancer(const EnhancerOption& option) {
  return std::make_shared<ResolverEnhancer>(option);
}

bool ResolverEnhancer::FakeIPEnabled() const {
  return mode_ == constant::DNSMode::FakeIP;
}

bool ResolverEnhancer::MappingEnabled() const {
  return mode_ == constant::DNSMode::FakeIP || mode_ == constant::DNSMode::Mapping;
}

bool ResolverEnhancer::IsFakeIP(const net::IpAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  return IsFakeOf(fakeIPPool_.get(), ip) || IsFakeOf(fakeIPPool6_.get(), ip);
}

bool ResolverEnhancer::IsFakeBroadcastIP(const net::IpAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  return IsBroadcastOf(fakeIPPool_.get(), ip) || IsBroadcastOf(fakeIPPool6_.get(), ip);
}

bool ResolverEnhancer::IsExistFakeIP(const net::IpAddr& ip) {
  if (!IsFakeIP(ip)) return false;
  return (fakeIPPool_ && fakeIPPool_->Exist(ip)) || (fakeIPPool6_ && fakeIPPool6_->Exist(ip));
}

std::optional<std::string> ResolverEnhancer::FindHostByIP(const net::IpAddr& ip) {
  if (fakeIPPool_) {
    if (auto host = fakeIPPool_->LookBack(ip)) return host;
  }
  if (fakeIPPool6_) {
    if (auto host = fakeIPPool6_->LookBack(ip)) return host;
  }
  if (mapping_) {
    // Mapped addresses stay known past their TTL: clients keep using an address long after
    // its record expired, and the name is still the one they asked for.
    auto [host, found] = mapping_->Get(ip.Unmap().WithZone({}));
    if (found) return host;
  }
  return std::nullopt;
}

void ResolverEnhancer::InsertHostByIP(const net::IpAddr& ip, std::string_view host) {
  if (mapping_) {
    mapping_->SetWithExpire(ip.Unmap().WithZone({}), std::string(host),
                            std::chrono::system_clock::now() + std::chrono::seconds(10));
  }
}

Status ResolverEnhancer::FlushFakeIP() {
  std::vector<Error> errors;
  if (fakeIPPool_) {
    if (auto st = fakeIPPool_->FlushFakeIP(); !st) errors.push_back(st.error());
  }
  if (fakeIPPool6_) {
    if (auto st = fakeIPPool6_->FlushFakeIP(); !st) errors.push_back(st.error());
  }
  if (auto joined = Error::Join(errors)) return Fail(*joined);
  return {};
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fakeIPPool_) fakeIPPool_->StoreState();
  if (fakeIPPool6_) fakeIPPool6_->StoreState();
}

void ResolverEnhancer::PatchFrom(ResolverEnhancer& previous) {
  if (&previous == this) return;
  if (mapping_ && previous.mapping_) previous.mapping_->CloneTo(*mapping_);
  if (fakeIPPool_ && previous.fakeIPPool_ && fakeIPPool_ != previous.fakeIPPool_) {
    fakeIPPool_->CloneFrom(*previous.fakeIPPool_);
  }
  if (fakeIPPool6_ && previous.fakeIPPool6_ && fakeIPPool6_ != previous.fakeIPPool6_) {
    fakeIPPool6_->CloneFrom(*previous.fakeIPPool6_);
  }
}

}  // namespace tessik::dns
