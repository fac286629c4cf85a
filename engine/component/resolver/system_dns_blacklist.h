#pragma once
// Nameserver addresses that the system nameserver list must skip (the engine's own TUN DNS
// address, which the system lists while the TUN device is up). Thread-safe.

#include <string>
#include <vector>

namespace tessik::resolver {

void AddSystemDnsBlacklist(const std::vector<std::string>& addresses);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addresses);
// True when any of the texts is in the set.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addresses);

}  // namespace tessik::resolver
