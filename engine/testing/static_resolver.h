#pragma once
// A resolver for tests that answers every name with the same addresses (the family-specific
// lookups with those of the family), counting the lookups.

#include <atomic>
#include <utility>

#include "component/resolver/resolver.h"

namespace tessik::testing {

class StaticResolver final : public resolver::Resolver {
 public:
  explicit StaticResolver(resolver::IpList ips) : ips_(std::move(ips)) {}
  Task<Result<resolver::IpList>> LookupIP(context::ContextPtr, std::string) override {
    ++lookups;
    if (ips_.empty()) co_return Fail(Error::New("no such host"));
    co_return ips_;
  }
  Task<Result<resolver::IpList>> LookupIPv4(context::ContextPtr, std::string) override {
    ++lookups;
    co_return Only(true);
  }
  Task<Result<resolver::IpList>> LookupIPv6(context::ContextPtr, std::string) override {
    ++lookups;
    co_return Only(false);
  }
  std::atomic<int> lookups{0};

 private:
  Result<resolver::IpList> Only(bool v4) {
    resolver::IpList out;
    for (const auto& ip : ips_) {
      if (ip.Unmap().Is4() == v4) out.push_back(ip);
    }
    if (out.empty()) return Fail(Error::New("no such host"));
    return out;
  }
  resolver::IpList ips_;
};

}  // namespace tessik::testing
