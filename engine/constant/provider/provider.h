#pragma once
// What a provider is: a named source of proxies or of a rule set, loaded from a file, over
// HTTP, from the configuration itself or (for proxies) from the configuration's proxies. The
// kinds with their texts, the readers of a rule set's behaviour and format, and the interfaces
// through which the tunnel, the groups, the rule-set rules and the controller use providers.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_format.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/utils/hash.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/rule.h"

namespace tessik::constant::provider {

enum class ProviderType : int64_t { Proxy = 0, Rule = 1 };
// "Proxy", "Rule"; any other value "Unknown".
std::string_view String(ProviderType type);

enum class VehicleType : int64_t {
  File = 0,
  HTTP = 1,
  Compatible = 2,  // made from the configuration's own proxies (a group's member list)
  Inline = 3,      // the content stands in the configuration
};
// "File", "HTTP", "Compatible", "Inline"; any other value "Unknown".
std::string_view String(VehicleType type);

enum class RuleBehavior : int64_t { Domain = 0, IPCIDR = 1, Classical = 2 };
// "Domain", "IPCIDR", "Classical"; any other value "Unknown".
std::string_view String(RuleBehavior behavior);
// The one-byte code stored in compressed rule sets: 0, 1, 2; any other value 255.
uint8_t Byte(RuleBehavior behavior);
// Exactly "domain", "ipcidr" or "classical"; anything else (also another case) fails with
// "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view text);

enum class RuleFormat : int64_t { YamlRule = 0, TextRule = 1, ZqxRule = 2 };
// "YamlRule", "TextRule", "ZqxRule"; any other value "Unknown".
std::string_view String(RuleFormat format);
// "" or "yaml", "text", "zqx" (no case folding); anything else fails with
// "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

// Common to proxy and rule providers.
class Provider {
 public:
  virtual ~Provider() = default;
  // The first load; a proxy provider also starts its periodic health check when configured.
  virtual Task<Status> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Fetches the content now and applies it when it changed.
  virtual Task<Status> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  // The number of proxies now held.
  virtual int64_t Count() const = 0;
  // Runs the health check (a latency test of every proxy) now.
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  // The proxies now held, in their order.
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Marks the provider as used now; a lazy provider skips a periodic check when it was not
  // touched within the last interval.
  virtual void Touch() = 0;
  // Goes up by one whenever the list of proxies is replaced.
  virtual uint32_t Version() const = 0;
  // A group that uses the provider registers its own test URL, the HTTP statuses it accepts,
  // the filter of proxy names it tests and its test interval (seconds).
  virtual void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                                       std::string filter, uint32_t interval) = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  // The number of entries.
  virtual int64_t Count() const = 0;
  // Whether the connection matches any entry; the metadata may be completed through the helper.
  virtual Task<bool> Match(Metadata& metadata, RuleMatchHelper& helper) = 0;
  // The matcher behind the provider (a domain set, an address set or a list of classical
  // rules), for users that need more than Match.
  virtual std::any Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// The source of a provider's content.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  // The local file that holds (or caches) the content.
  virtual std::string Path() const = 0;
  // The proxy an HTTP vehicle downloads through; empty for direct.
  virtual std::string Proxy() const = 0;
  virtual VehicleType Type() const = 0;
  // Where the content comes from (the download URL of an HTTP vehicle).
  virtual std::string Url() const = 0;
  // Stores content to Path().
  virtual Task<Status> Write(std::span<const uint8_t> content) = 0;
  struct ReadResult {
    // None when the source sent nothing because the content did not change (an HTTP 304);
    // an empty buffer is content.
    std::optional<std::vector<uint8_t>> content;
    // MD5 of `content` (the previous digest when nothing was sent).
    utils::HashType hash;
  };
  // Reads the content; an HTTP vehicle uses `previous` with the stored entity tag to ask the
  // server for changed content only.
  virtual Task<Result<ReadResult>> Read(context::ContextPtr ctx, utils::HashType previous) = 0;
};

// What a provider may ask of the tunnel.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // RuleUpdateCallback joins this interface together with the callback-list type.
};

}  // namespace tessik::constant::provider
