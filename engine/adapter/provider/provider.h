#pragma once
// Proxy providers: the sources of proxies that groups draw their members from.
//  - `ProxySetProvider` ("file" and "http"): a list read from a file or downloaded and cached
//    in a file, kept current by a resource fetcher; an HTTP one also records the traffic and
//    expiry figures the subscription server reports.
//  - `InlineProvider` ("inline"): the list written in the provider's own "payload".
//  - `CompatibleProvider`: a fixed list, a group's own "proxies" or the configuration's
//    "default".
// Every provider owns a health check. A provider is closed (its loop and fetcher stopped) by
// Close or when its last owner lets it go.
//
// Thread-safe: groups read Proxies/Version on every dial under a shared lock; the fetcher
// replaces the list under the exclusive one and never changes a handed-out list in place.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/provider/healthcheck.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/utils/value.h"
#include "component/resource/fetcher.h"
#include "constant/adapters.h"
#include "constant/provider/provider.h"

namespace tessik::cachefile {
class CacheFile;
}

namespace tessik::provider {

using ProxyList = std::vector<constant::ProxyPtr>;
using Parser = std::function<Result<ProxyList>(std::span<const uint8_t>)>;

// The traffic and expiry a subscription server reports in its "subscription-userinfo" header.
struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;

  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};
// Reads "upload=1; download=2; total=3; expire=4" (case and blanks ignored); a value that is
// no number is skipped with a warning. Always gives a record, all zero when nothing was read.
SubscriptionInfo NewSubscriptionInfo(std::string_view text);
// {"Upload":..,"Download":..,"Total":..,"Expire":..}
void to_json(nlohmann::ordered_json& j, const SubscriptionInfo& info);

// What the three kinds share.
class baseProvider : public constant::provider::ProxyProvider {
 public:
  baseProvider(std::string name, std::shared_ptr<provider::HealthCheck> healthCheck);
  ~baseProvider() override;

  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  int64_t Count() const override;
  Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return healthCheck_->url(); }
  ProxyList Proxies() const override;
  void Touch() override { healthCheck_->touch(); }
  uint32_t Version() const override;
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                               std::string filter, uint32_t interval) override;
  // Starts the periodic health check when it has an interval.
  Task<Status> Initial() override;

  // The provider's entry in the provider list: "name", "type", "vehicleType", "proxies",
  // "testUrl", "expectedStatus", "updatedAt" (and "subscriptionInfo" when known), in that order.
  // HTML-safe, like the proxies' own texts.
  virtual Result<std::string> MarshalJSON() const;
  // MarshalJSON's text appended to `out`, the proxies' kept texts spliced in rather than parsed
  // back into a document; `out` is left as it was on failure.
  Status AppendJSON(std::string& out) const;
  // When the list was last loaded or updated; the zero time for a compatible provider.
  virtual std::chrono::system_clock::time_point UpdatedAt() const = 0;
  // Stops the health check (and the fetcher). Always succeeds; idempotent.
  virtual Status Close();

  const std::shared_ptr<provider::HealthCheck>& GetHealthCheck() const { return healthCheck_; }

 protected:
  virtual void AddJSON(nlohmann::ordered_json& json) const;
  // Replaces the list; `bump` adds one to the version (loads after the first).
  void setProxies(ProxyList proxies, bool bump);

 private:
  const std::string name_;
  const std::shared_ptr<provider::HealthCheck> healthCheck_;
  mutable std::shared_mutex mu_;  // guards proxies_ and version_
  std::shared_ptr<const ProxyList> proxies_;
  uint32_t version_ = 0;
};
using ProviderPtr = std::shared_ptr<baseProvider>;

class ProxySetProvider final : public baseProvider {
 public:
  // Use NewProxySetProvider.
  ProxySetProvider(std::string name, std::shared_ptr<provider::HealthCheck> healthCheck);
  ~ProxySetProvider() override;

  // Loads the list (cache file or download), then restores the stored subscription figures
  // and closes the connections that still run through this provider's old proxies.
  Task<Status> Initial() override;
  Task<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override;
  std::chrono::system_clock::time_point UpdatedAt() const override;
  Status Close() override;

  // Loads bytes the app supplies as if the vehicle had delivered them.
  Task<Status> SideUpdate(std::span<const uint8_t> bytes);
  // The fetcher's file: the proxy file, or the cache file of a download.
  std::string Path() const;
  const constant::provider::Vehicle& Vehicle() const;
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;

 protected:
  void AddJSON(nlohmann::ordered_json& json) const override;

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
      std::string, std::chrono::seconds, const utils::Value*, Parser,
      std::unique_ptr<constant::provider::Vehicle>, std::shared_ptr<provider::HealthCheck>,
      resource::Clock, cachefile::CacheFile*);
  void onSubscription(std::string_view header);

  std::unique_ptr<resource::Fetcher<ProxyList>> fetcher_;
  cachefile::CacheFile* cache_ = nullptr;
  mutable std::mutex subMu_;  // guards subscriptionInfo_
  std::optional<SubscriptionInfo> subscriptionInfo_;
};

class InlineProvider final : public baseProvider {
 public:
  InlineProvider(std::string name, std::shared_ptr<provider::HealthCheck> healthCheck);
  Task<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Inline;
  }
  std::chrono::system_clock::time_point UpdatedAt() const override;

 private:
  friend Result<std::shared_ptr<InlineProvider>> NewInlineProvider(
      std::string, const utils::Value&, Parser, std::shared_ptr<provider::HealthCheck>);
  std::atomic<int64_t> updateAt_{0};  // system-clock nanoseconds
};

class CompatibleProvider final : public baseProvider {
 public:
  CompatibleProvider(std::string name, ProxyList proxies,
                     std::shared_ptr<provider::HealthCheck> healthCheck);
  Task<Status> Update() override { co_return Status{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Compatible;
  }
  std::chrono::system_clock::time_point UpdatedAt() const override { return {}; }
};

// One "proxy-providers" entry. `ErrNotSafePath` for a path outside the home directory and
// SAFE_PATHS; "unsupport vehicle type: <type>" for an unknown type.
Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(std::string_view name,
                                                                const utils::Value& mapping);

// "provider need one proxy at least" for an empty list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(
    std::string name, ProxyList proxies, std::shared_ptr<HealthCheck> healthCheck);

// `payload` (a list of proxy maps, may be null) stands until the first load. The clock and the
// cache file (subscription figures) may be replaced by tests; null is the process's.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::chrono::seconds interval, const utils::Value* payload, Parser parser,
    std::unique_ptr<constant::provider::Vehicle> vehicle, std::shared_ptr<HealthCheck> healthCheck,
    resource::Clock clock = resource::Clock::Real(), cachefile::CacheFile* cache = nullptr);

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          const utils::Value& payload,
                                                          Parser parser,
                                                          std::shared_ptr<HealthCheck> healthCheck);

// Turns a "proxies" document (or a share-link list) into proxies, filtered and overridden.
// `override` is the provider's "override" map (null when absent).
Result<Parser> NewProxiesParser(std::string providerName, std::string filter,
                                std::string excludeFilter, std::string excludeType,
                                std::string dialerProxy, const utils::Value* override);

}  // namespace tessik::provider
