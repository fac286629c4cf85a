#pragma once
// Replacing the running core with the newest build of a release channel. A package installs
// only when the digest file published beside it carries a valid Ed25519 signature by the
// release key and the package matches that digest: the release host says which bytes it
// serves, the key says whether they are ours. The new executable is written beside the
// running one and renamed over it after a backup copy, so every failure leaves the running
// executable in place. The caller restarts the process.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/runtime.h"
#include "common/sync/mutex.h"

namespace tessik::updater {

struct CoreUpdaterSettings {
  // Base address of the release host ("https://host"), no trailing "/". Empty: no updates.
  std::string releaseHost;
  // The release key: the Ed25519 public key's 32 bytes in hexadecimal. Empty: no updates.
  std::string releaseKey;
  // PEM certificates trusted for the host instead of the built-in bundle (tests); empty: the
  // built-in bundle only.
  std::string trustedCAs;
  // The running version and the names' parts; the build's own by default.
  std::string version;
  std::string os = "linux";
  std::string arch = "amd64";
  std::string level = "v1";
};

// The build's settings (its release host and key, empty unless the build set them).
CoreUpdaterSettings BuildCoreUpdaterSettings();

class CoreUpdater {
 public:
  explicit CoreUpdater(CoreUpdaterSettings settings);
  // Whole updates run one at a time.
  Task<Status> Update(std::string currentExePath, std::string channel, bool force);

 private:
  Task<Status> update(const std::string& exePath, const std::string& channel, bool force);

  CoreUpdaterSettings settings_;
  std::shared_ptr<sync::Mutex> mutex_ = std::make_shared<sync::Mutex>();
};

// The process's updater, on the build's settings.
CoreUpdater& DefaultCoreUpdater();

// The channel an update uses: "alpha" or "release" as asked (any case), else "alpha" when the
// running version begins with "alpha", else "release".
std::string ChooseChannel(std::string_view channel, std::string_view runningVersion);

}  // namespace tessik::updater
