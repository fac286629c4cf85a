#include "rules/provider/provider.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/text/unicode.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "rules/provider/parse.h"

namespace tessik::rules::provider {

namespace {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

std::string UpdatedAtText(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return format::Rfc3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

std::string Json(const BaseRuleProvider& p, std::string_view format,
                 std::chrono::system_clock::time_point updatedAt,
                 const std::vector<std::string>* payload) {
  nlohmann::ordered_json j;
  j["behavior"] = constant::provider::String(p.Behavior());
  j["format"] = format;
  j["name"] = p.Name();
  j["ruleCount"] = p.Count();
  j["type"] = constant::provider::String(p.Type());
  j["vehicleType"] = constant::provider::String(p.VehicleType());
  j["updatedAt"] = UpdatedAtText(updatedAt);
  if (payload != nullptr && !payload->empty()) j["payload"] = *payload;
  return j.dump();
}

}  // namespace

Result<RuleProviderSchema> DecodeRuleProviderSchema(const utils::Value& map) {
  static const structure::Decoder decoder({.tag = "provider", .weak = true});
  RuleProviderSchema schema;
  if (auto st = decoder.Decode(map, &schema); !st) return Fail(st.error());
  return schema;
}

utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() {
  static auto* callbacks = new utils::Callback<constant::provider::RuleProviderPtr>();
  return *callbacks;
}

Result<constant::provider::RuleProviderPtr> ParseRuleProvider(std::string_view name,
                                                              const utils::Value& map,
                                                              common::ParseRuleFunc parse) {
  auto schema = DecodeRuleProviderSchema(map);
  if (!schema) return Fail(schema.error());
  auto behavior = constant::provider::ParseBehavior(schema->behavior);
  if (!behavior) return Fail(behavior.error());
  auto format = constant::provider::ParseRuleFormat(schema->format);
  if (!format) return Fail(format.error());

  auto& paths = constant::path();
  std::unique_ptr<constant::provider::Vehicle> vehicle;
  if (schema->type == "file") {
    const std::string path = paths.Resolve(schema->path);
    if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
    vehicle = std::make_unique<resource::FileVehicle>(path);
  } else if (schema->type == "http") {
    // The default place is checked too: a "rules" directory may be a link that leads out.
    const std::string path = schema->path.empty() ? paths.GetPathByHash("rules", schema->url)
                                                  : paths.Resolve(schema->path);
    if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
    vehicle = std::make_unique<resource::HTTPVehicle>(
        schema->url, path, schema->proxy, schema->header, kRuleSetTimeout, schema->sizeLimit);
  } else if (schema->type == "inline") {
    return constant::provider::RuleProviderPtr(
        NewInlineProvider(std::string(name), *behavior, schema->payload, std::move(parse)));
  } else {
    return Fail(Errorf("unsupported vehicle type: {}", schema->type));
  }
  return constant::provider::RuleProviderPtr(NewRuleSetProvider(
      std::string(name), *behavior, *format, std::chrono::seconds(schema->interval),
      std::move(vehicle), std::move(parse), schema->payload));
}

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(
    std::string name, RuleBehavior behavior, RuleFormat format, std::chrono::nanoseconds interval,
    std::unique_ptr<constant::provider::Vehicle> vehicle, common::ParseRuleFunc parse,
    std::vector<std::string> payload, resource::Clock clock) {
  auto provider = std::shared_ptr<RuleSetProvider>(new RuleSetProvider(behavior, format));
  auto strategy = NewStrategy(behavior, parse);
  if (strategy && !payload.empty()) strategy = RulesParseInline(payload, strategy);
  provider->Install(strategy);

  auto parser = [behavior, format,
                 parse](std::span<const uint8_t> bytes) -> Result<RuleStrategyPtr> {
    auto fresh = NewStrategy(behavior, parse);
    if (!fresh) return Fail("invalid behavior");
    return RulesParse(bytes, std::move(fresh), format);
  };
  std::weak_ptr<RuleSetProvider> weak = provider;
  auto onUpdate = [weak](const RuleStrategyPtr& fresh) {
    auto self = weak.lock();
    if (!self) return;
    self->Install(fresh);
    RuleUpdateCallback().Emit(self);
  };
  provider->fetcher_ = std::make_unique<resource::Fetcher<RuleStrategyPtr>>(
      std::move(name), interval, std::move(vehicle), std::move(parser), std::move(onUpdate),
      std::move(clock));
  return provider;
}

int64_t BaseRuleProvider::Count() const {
  auto s = strategy_.load();
  return s ? s->Count() : 0;
}

Task<bool> BaseRuleProvider::Match(constant::Metadata& metadata,
                                   constant::RuleMatchHelper& helper) {
  // Holding the body keeps it alive across a reload that happens while this match waits.
  auto s = strategy_.load();
  if (!s) co_return false;
  co_return co_await s->Match(metadata, helper);
}

std::any BaseRuleProvider::Strategy() const {
  auto s = strategy_.load();
  if (!s) return {};
  return s;
}

RuleSetProvider::~RuleSetProvider() {
  if (fetcher_) fetcher_->Close();
}

Task<Status> RuleSetProvider::Initial() {
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

Task<Status> RuleSetProvider::Update() {
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

Task<Status> RuleSetProvider::SideUpdate(std::span<const uint8_t> bytes) {
  auto r = co_await fetcher_->SideUpdate(bytes);
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

Status RuleSetProvider::Close() {
  return fetcher_->Close();
}

std::string RuleSetProvider::Name() const {
  return fetcher_->Name();
}

constant::provider::VehicleType RuleSetProvider::VehicleType() const {
  return fetcher_->VehicleType();
}

std::string RuleSetProvider::MarshalJSON() const {
  return Json(*this, constant::provider::String(format_), fetcher_->UpdatedAt(), nullptr);
}

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload,
                                                  common::ParseRuleFunc parse) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload),
                                          std::move(parse));
}

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior,
                               std::vector<std::string> payload, common::ParseRuleFunc parse)
    : BaseRuleProvider(behavior), name_(std::move(name)), payload_(std::move(payload)) {
  auto strategy = NewStrategy(behavior, std::move(parse));
  if (strategy) strategy = RulesParseInline(payload_, strategy);
  Install(strategy);
  updateAt_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

Task<Status> InlineProvider::Update() {
  updateAt_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
  co_return Status{};
}

std::string InlineProvider::MarshalJSON() const {
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(updateAt_.load())));
  return Json(*this, "", at, &payload_);
}

}  // namespace tessik::rules::provider
