#pragma once
// A proxy provider whose list the test replaces (each replacement moves its version, as a
// download does), of any vehicle kind; it counts touches and health checks.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "constant/provider/provider.h"

namespace tessik::testing {

class StubProvider final : public constant::provider::ProxyProvider {
 public:
  StubProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
               constant::provider::VehicleType type = constant::provider::VehicleType::HTTP)
      : name_(std::move(name)), type_(type), proxies_(std::move(proxies)) {}

  void SetProxies(std::vector<constant::ProxyPtr> proxies) {
    std::lock_guard lock(mu_);
    proxies_ = std::move(proxies);
    ++version_;
  }
  std::atomic<int> touches{0};
  std::atomic<int> checks{0};

  Task<Status> Initial() override { co_return Status{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  Task<Status> Update() override { co_return Status{}; }
  constant::provider::VehicleType VehicleType() const override { return type_; }
  int64_t Count() const override {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(proxies_.size());
  }
  Task<void> HealthCheck() override {
    ++checks;
    co_return;
  }
  std::string HealthCheckURL() const override { return url; }
  std::vector<constant::ProxyPtr> Proxies() const override {
    std::lock_guard lock(mu_);
    return proxies_;
  }
  void Touch() override { ++touches; }
  uint32_t Version() const override {
    std::lock_guard lock(mu_);
    return version_;
  }
  void RegisterHealthCheckTask(std::string registered, utils::IntRanges<uint16_t>, std::string,
                               uint32_t) override {
    std::lock_guard lock(mu_);
    registeredUrls.push_back(std::move(registered));
  }

  std::string url;
  std::vector<std::string> registeredUrls;  // guarded by mu_ while groups register

 private:
  const std::string name_;
  const constant::provider::VehicleType type_;
  mutable std::mutex mu_;  // guards proxies_, version_ and registeredUrls
  std::vector<constant::ProxyPtr> proxies_;
  uint32_t version_ = 0;
};

}  // namespace tessik::testing
