#pragma once

// Removing profiles with what belongs to them, and the clean-up of subscription profiles that
// duplicate the service's own one (id 999999).
//
// Threads: the event loop's thread.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "core/async.h"
#include "core/http_service.h"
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

// What a subscription's server answered: the profile and its usage header, when sent.
struct ProfileDownload {
  std::string body;
  std::optional<std::string> subscriptionUserinfo;
};
// A GET of the URL: the body of a 200 answer with its "subscription-userinfo" header, else the
// failure as text.
async::Future<std::expected<ProfileDownload, std::string>> downloadProfile(HttpService& http,
                                                                           std::string url);

struct ProfileUpdate {
  state::Container* container = nullptr;
  AppPaths* paths = nullptr;
  // The download of the URL (`downloadProfile`), or the failure as text.
  std::function<async::Future<std::expected<ProfileDownload, std::string>>(std::string url)>
      download;
  // The core's check of a configuration file: "" when it is valid, else the reason.
  std::function<async::Future<std::string>(std::string path)> validate;
  // Stores the updated record (and applies it when it is the current profile).
  std::function<void(const Profile&)> store;
};
// Downloads the profile from its URL; the file is replaced only by a download the core accepts,
// so a failed or hostile answer leaves the profile as it was. An accepted one also brings the
// subscription's traffic and expiry from its header (zeros when it sent none or nonsense). The
// updating flag is set while it runs and cleared in every case; a failure reaches the caller.
async::Future<void> updateProfileFromUrl(ProfileUpdate update, Profile profile);

}  // namespace tessik::app::shell
