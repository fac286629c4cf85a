#include "component/resolver/system_dns_blacklist.h"

#include <mutex>
#include <set>

namespace tessik::resolver {

namespace {

struct Blacklist {
  std::mutex mu;  // guards set for each whole operation
  std::set<std::string> set;
};

Blacklist& Instance() {
  static Blacklist list;
  return list;
}

}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& addresses) {
  auto& list = Instance();
  std::lock_guard lock(list.mu);
  list.set.insert(addresses.begin(), addresses.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addresses) {
  auto& list = Instance();
  std::lock_guard lock(list.mu);
  for (const auto& a : addresses) list.set.erase(a);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& addresses) {
  auto& list = Instance();
  std::lock_guard lock(list.mu);
  for (const auto& a : addresses) {
    if (list.set.contains(a)) return true;
  }
  return false;
}

}  // namespace tessik::resolver
