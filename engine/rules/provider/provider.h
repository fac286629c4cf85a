#pragma once
// Rule-set providers: one entry of the configuration's "rule-providers" becomes a named rule
// set kept current from a file (watched), a download (refreshed on an interval) or the
// configuration itself (inline), with a domain, ipcidr or classical body. RULE-SET rules, DNS
// policies and fallback filters match against them.
//
// A provider's body is replaced whole when new content loads; matching reads one whole body,
// old or new. Thread-safe.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/structure/structure.h"
#include "common/utils/callback.h"
#include "common/utils/value.h"
#include "component/http/http.h"
#include "component/resource/fetcher.h"
#include "constant/provider/provider.h"
#include "rules/common/base.h"
#include "rules/provider/strategy.h"

namespace tessik::rules::provider {

// The decoded configuration entry of one rule provider.
struct RuleProviderSchema {
  std::string type;
  std::string behavior;
  std::string path;
  std::string url;
  std::string proxy;
  std::string format;
  int64_t interval = 0;
  int64_t sizeLimit = 0;
  std::vector<std::string> payload;
  http::HeaderMap header;

  static constexpr auto Fields() {
    using S = RuleProviderSchema;
    using structure::Field;
    return structure::Fields(
        Field<&S::type>("type"), Field<&S::behavior>("behavior"), Field<&S::path>("path,omitempty"),
        Field<&S::url>("url,omitempty"), Field<&S::proxy>("proxy,omitempty"),
        Field<&S::format>("format,omitempty"), Field<&S::interval>("interval,omitempty"),
        Field<&S::sizeLimit>("size-limit,omitempty"), Field<&S::payload>("payload,omitempty"),
        Field<&S::header>("header,omitempty"));
  }
};

// Reads a configuration map with the "provider" decoder (keys exactly, else without regard to
// case; numbers and booleans given as text converted). A missing "type" or "behavior" is the
// decoder's unset-fields error.
Result<RuleProviderSchema> DecodeRuleProviderSchema(const utils::Value& map);

// Announced with a provider after its new body is installed (each function in a task of its
// own). The TUN listener registers here.
utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback();

// The download time-out of HTTP rule sets.
inline constexpr std::chrono::seconds kRuleSetTimeout{20};

class RuleSetProvider;
class InlineProvider;

// One provider from its configuration entry. Errors: the decoder's, "unsupported behavior
// type: %s", "unsupported format type: %s", the not-safe-path error of a "file" or "http"
// path outside the home directory and SAFE_PATHS, "unsupported vehicle type: %s".
Result<constant::provider::RuleProviderPtr> ParseRuleProvider(std::string_view name,
                                                              const utils::Value& map,
                                                              common::ParseRuleFunc parse);

// A file or HTTP rule set. The fetcher starts with Initial; dropping the last reference (or
// Close) stops its refresh loop and file watch.
std::shared_ptr<RuleSetProvider> NewRuleSetProvider(
    std::string name, constant::provider::RuleBehavior behavior,
    constant::provider::RuleFormat format, std::chrono::nanoseconds interval,
    std::unique_ptr<constant::provider::Vehicle> vehicle, common::ParseRuleFunc parse,
    std::vector<std::string> payload, resource::Clock clock = resource::Clock::Real());

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name,
                                                  constant::provider::RuleBehavior behavior,
                                                  std::vector<std::string> payload,
                                                  common::ParseRuleFunc parse);

// What both kinds share: the behaviour and the current body.
class BaseRuleProvider : public constant::provider::RuleProvider {
 public:
  constant::provider::RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override;
  Task<bool> Match(constant::Metadata& metadata, constant::RuleMatchHelper& helper) override;
  // The body (a RuleStrategyPtr; empty when there is none). Callers probe it with
  // dynamic_pointer_cast, e.g. for IpCidrSource.
  std::any Strategy() const override;
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Rule;
  }
  RuleStrategyPtr CurrentStrategy() const { return strategy_.load(); }
  // The JSON form: behavior, format, name, ruleCount, type, vehicleType, updatedAt, payload.
  virtual std::string MarshalJSON() const = 0;

 protected:
  explicit BaseRuleProvider(constant::provider::RuleBehavior behavior) : behavior_(behavior) {}
  void Install(RuleStrategyPtr strategy) { strategy_.store(std::move(strategy)); }

 private:
  const constant::provider::RuleBehavior behavior_;
  std::atomic<RuleStrategyPtr> strategy_;
};

class RuleSetProvider final : public BaseRuleProvider,
                              public std::enable_shared_from_this<RuleSetProvider> {
 public:
  ~RuleSetProvider() override;
  Task<Status> Initial() override;
  Task<Status> Update() override;
  std::string Name() const override;
  constant::provider::VehicleType VehicleType() const override;
  std::string MarshalJSON() const override;
  // Loads bytes the caller supplies as if downloaded (written to the provider's file).
  Task<Status> SideUpdate(std::span<const uint8_t> bytes);
  Status Close();

  const resource::Fetcher<RuleStrategyPtr>& Fetcher() const { return *fetcher_; }
  constant::provider::RuleFormat Format() const { return format_; }

 private:
  friend std::shared_ptr<RuleSetProvider> NewRuleSetProvider(
      std::string, constant::provider::RuleBehavior, constant::provider::RuleFormat,
      std::chrono::nanoseconds, std::unique_ptr<constant::provider::Vehicle>, common::ParseRuleFunc,
      std::vector<std::string>, resource::Clock);
  RuleSetProvider(constant::provider::RuleBehavior behavior, constant::provider::RuleFormat format)
      : BaseRuleProvider(behavior), format_(format) {}

  const constant::provider::RuleFormat format_;
  std::unique_ptr<resource::Fetcher<RuleStrategyPtr>> fetcher_;
};

class InlineProvider final : public BaseRuleProvider {
 public:
  InlineProvider(std::string name, constant::provider::RuleBehavior behavior,
                 std::vector<std::string> payload, common::ParseRuleFunc parse);
  Task<Status> Initial() override { co_return Status{}; }
  Task<Status> Update() override;
  std::string Name() const override { return name_; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Inline;
  }
  std::string MarshalJSON() const override;

 private:
  const std::string name_;
  const std::vector<std::string> payload_;
  std::atomic<int64_t> updateAt_;  // nanoseconds since the epoch
};

}  // namespace tessik::rules::provider
