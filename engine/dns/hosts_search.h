#pragma once
// The hosts step's view of a hosts table.

#include <memory>

#include "dns/middleware.h"

namespace tessik::resolver {
class Hosts;
}

namespace tessik::dns {

// Searches `hosts` (none: nothing is ever found).
HostsSearch HostsSearchOf(std::shared_ptr<const resolver::Hosts> hosts);

}  // namespace tessik::dns
