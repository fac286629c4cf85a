#pragma once
// `ResolverEnhancer`: what the DNS server hands out besides real answers. It owns the fake-IP
// pools with their skipper and the mapping of real addresses (seen in answers) back to the
// names that were asked for. The tunnel, the TUN inbound and the rules ask it whether an
// address is fake and which name stands behind an address.
//
// Thread-safe: the fields never change after construction and `PatchFrom`; the pools and the
// mapping cache lock themselves.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/lru/lru_cache.h"
#include "common/net/addr.h"
#include "component/fakeip/pool.h"
#include "component/fakeip/skipper.h"
#include "component/resolver/enhancer.h"
#include "constant/dns.h"

namespace tessik::dns {

// Real address to the name it was asked under.
using Mapping = lru::LruCache<net::IpAddr, std::string, net::IpAddrHash>;
using MappingPtr = std::shared_ptr<Mapping>;

struct EnhancerOption {
  bool IPv6 = false;  // the general and the DNS "ipv6" switches both on
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::shared_ptr<fakeip::Pool> Pool;
  std::shared_ptr<fakeip::Pool> Pool6;
  std::shared_ptr<const fakeip::Skipper> FakeIPSkipper;
  int FakeIPTTL = 1;  // seconds; 0 or less means 1
  bool UseHosts = false;
};

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  explicit ResolverEnhancer(const EnhancerOption& option);

  bool FakeIPEnabled() const override;
  bool MappingEnabled() const override;
  bool IsFakeIP(const net::IpAddr& ip) const override;
  bool IsFakeBroadcastIP(const net::IpAddr& ip) const override;
  bool IsExistFakeIP(const net::IpAddr& ip) override;
  std::optional<std::string> FindHostByIP(const net::IpAddr& ip) override;
  void InsertHostByIP(const net::IpAddr& ip, std::string_view host) override;
  Status FlushFakeIP() override;
  void StoreFakePoolState() override;

  // Carries the mapping and the memory pools' assignments over from the enhancer it replaces.
  void PatchFrom(ResolverEnhancer& previous);

  constant::DNSMode Mode() const { return mode_; }
  const std::shared_ptr<fakeip::Pool>& FakeIPPool() const { return fakeIPPool_; }
  const std::shared_ptr<fakeip::Pool>& FakeIPPool6() const { return fakeIPPool6_; }
  const std::shared_ptr<const fakeip::Skipper>& FakeIPSkipper() const { return fakeIPSkipper_; }
  uint32_t FakeIPTTL() const { return fakeIPTTL_; }
  const MappingPtr& GetMapping() const { return mapping_; }
  bool UseHosts() const { return useHosts_; }

 private:
  constant::DNSMode mode_;
  std::shared_ptr<fakeip::Pool> fakeIPPool_;
  std::shared_ptr<fakeip::Pool> fakeIPPool6_;
  std::shared_ptr<const fakeip::Skipper> fakeIPSkipper_;
  uint32_t fakeIPTTL_ = 1;
  MappingPtr mapping_;
  bool useHosts_ = false;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

// NewEnhancer of the DNS settings (see EnhancerOption).
ResolverEnhancerPtr NewEnhancer(const EnhancerOption& option);

}  // namespace tessik::dns
