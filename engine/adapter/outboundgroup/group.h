#pragma once
// How the rest of the engine sees proxy groups. A group is an outbound adapter that picks one
// member proxy per connection; the configuration wraps it in a `Proxy` like any adapter, so
// callers reach these interfaces through `proxy->Adapter()`:
//
//   auto group = std::dynamic_pointer_cast<outboundgroup::ProxyGroup>(proxy->Adapter());
//   auto select = std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter());
//
// All four kinds (select, url-test, fallback, load-balance) are a `ProxyGroup`; all but the
// load-balance group are `SelectAble`. Every operation is thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "common/utils/ranges.h"
#include "constant/adapters.h"
#include "constant/provider/provider.h"
#include "context/context.h"

namespace tessik::outboundgroup {

// Member name to delay in milliseconds.
using DelayMap = std::map<std::string, uint16_t>;

class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;

  // The name of the member the group would use now ("now" of its JSON form). Reading it may
  // drop a fallback group's dead fixed member, as any choice does.
  virtual std::string Now() = 0;
  // The member list ("all"), without marking the providers as used. Never empty: a group whose
  // filters leave nothing answers with the built-in COMPATIBLE.
  virtual std::vector<constant::ProxyPtr> Proxies() = 0;
  // Marks every provider of the group as in use (for lazy health checks).
  virtual void Touch() = 0;
  // Tests every member's delay at once. The url-test group always tests its own URL; the others
  // test `url`. Members whose test fails are left out; when all fail: "get delay: all proxies
  // timeout".
  virtual Task<Result<DelayMap>> URLTest(context::ContextPtr ctx, std::string url,
                                         utils::IntRanges<uint16_t> expected) = 0;
  virtual std::vector<constant::provider::ProxyProviderPtr> Providers() const = 0;
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
};

// Groups whose member can be chosen by name.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Chooses without checking; a name that is no member (the empty name too) makes the group
  // follow its own rule (its first member, or the fastest / first alive member).
  virtual void ForceSet(std::string name) = 0;
  // Chooses a member of the current list; "proxy not exist" otherwise, leaving the choice.
  // A fallback group tests a dead chosen member before returning (up to 5 s).
  virtual Task<Status> Set(std::string name) = 0;
};

}  // namespace tessik::outboundgroup
