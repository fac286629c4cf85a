#pragma once
// The network stack of the TUN inbound.

#include <cstdint>
#include <string_view>

#include "common/enum_format.h"
#include "common/error.h"

namespace tessik::constant {

enum class TUNStack : int64_t {
  GVisor = 0,
  System = 1,
  Mixed = 2,
};
// "gVisor", "System", "Mixed"; any other value "unknown".
std::string_view String(TUNStack stack);
inline std::string_view MarshalText(TUNStack stack) {
  return String(stack);
}
// Case-insensitive "gvisor", "system", "mixed"; anything else fails with "invalid tun stack".
Status UnmarshalText(std::string_view text, TUNStack& out);

}  // namespace tessik::constant
