#pragma once

// Small shared routines of the views: traffic with its unit, running time, the private-address
// test of the log masking, the colour mix of the derived colours, and the map helper of the
// per-build caches.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/core_messages.h"
#include "model/view_states.h"

namespace tessik::app::shell {

// At most four divisions by 1024: 1024 TB and more stay in TB. One decimal, trailing zeros cut.
TrafficShow formatTraffic(double bytes);
// HH:MM:SS; 100 hours and more show "99:59:59".
std::string formatDuration(std::int64_t milliseconds);
// A subscription's usage as its card shows it: the traffic used (upload and download) of the
// total, and the expiry as the local date (yyyy-MM-dd). None when the subscription's server
// reported nothing at all.
struct SubscriptionUsage {
  TrafficShow used;
  std::optional<TrafficShow> total;       // none: no limit given
  std::optional<std::string> expiryDate;  // none: it does not expire
  bool expired = false;
};
std::optional<SubscriptionUsage> subscriptionUsage(const SubscriptionInfo& info,
                                                   std::int64_t nowEpochSeconds);

// 10/8, 127/8, 172.16/12, 192.168/16 by the first two pieces; four pieces required.
bool isPrivateIpv4(std::string_view text);

struct Argb {
  double a = 1, r = 0, g = 0, b = 0;  // each 0..1
  friend bool operator==(const Argb&, const Argb&) = default;
};
// Each component moved from `base` towards `target` by `weight`, clamped to 0..1.
Argb mixTowards(const Argb& base, const Argb& target, double weight);

// The value under `key`; computed and stored when absent or none.
template <class K, class V, class F>
V getOrPut(std::map<K, std::optional<V>>& map, const K& key, F compute) {
  auto& slot = map[key];
  if (!slot) slot = compute();
  return *slot;
}

}  // namespace tessik::app::shell
