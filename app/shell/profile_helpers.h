#pragma once

// Removing profiles with what belongs to them, and the clean-up of subscription profiles that
// duplicate the service's own one (id 999999).
//
// Threads: the event loop's thread.

#include <functional>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "core/async.h"
#include "model/profile.h"
#include "model/state.h"

namespace tessik::app::shell {

inline constexpr Int kServiceSubscriptionProfileId = 999999;

// The profiles that duplicate the service's subscription: another profile whose URL has the same
// host and path (the query, which carries a token, may differ). None without that profile.
std::vector<Int> duplicateSubscriptionIds(const std::vector<Profile>& profiles);

struct ProfileRemoval {
  state::Container* container = nullptr;
  AppPaths* paths = nullptr;
  // Asks the core to delete a directory (its providers live there); the reply is not read.
  std::function<async::Future<std::string>(std::string)> deleteOnCore;
  // Stops the proxy (the last profile went).
  std::function<void()> stopProxy;
};
// The profile leaves the list and the database, its file and providers go, and the current
// profile moves to the first one left (or to none, stopping the proxy).
async::Future<void> removeProfileWithFiles(ProfileRemoval removal, Int id);
void removeDuplicateProfiles(const ProfileRemoval& removal);

}  // namespace tessik::app::shell
