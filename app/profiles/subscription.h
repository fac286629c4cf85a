#pragma once

// Subscription profiles from a URL or a file: the download (the subscription User-Agent, a
// deadline for the whole answer, a cap on its size), the checks before the core sees it, and
// adding, updating and re-fetching profiles. Nothing is stored before the core's
// "validateConfig" accepts the file: a failed or hostile answer leaves no row and no file, and
// an update meeting one leaves the stored file as it was.
//
// Threads: the event loop's thread.

#include <QNetworkAccessManager>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/app_paths.h"
#include "core/async.h"
#include "model/id_generator.h"
#include "model/profile.h"
#include "model/state.h"
#include "shell/profile_helpers.h"

namespace tessik::app::profiles {

inline constexpr std::int64_t kMaxProfileBytes = 32LL << 20;
inline constexpr std::int64_t kDownloadDeadlineMs = 30000;

struct SubscriptionFetch {
  std::string body;
  std::optional<std::string> subscriptionUserinfo;
  // From "content-disposition": a label only; the file is always profiles/<id>.yaml.
  std::optional<std::string> label;
};

// The file name of a "content-disposition" header (filename*=UTF-8''..., percent-decoded,
// before filename=...), without directories and without a ".yaml"/".yml" ending; none when it
// names nothing usable.
std::optional<std::string> labelFromContentDisposition(const std::string& header);

// Why the text cannot be a subscription URL (empty, not http or https, no host), or "".
std::string subscriptionUrlProblem(const std::string& url);

// Why the bytes cannot be a profile before the core looks at them (empty, a web page, binary
// data), or "".
std::string profileTextProblem(std::string_view body);

// The User-Agent of subscription downloads: the engine's global-ua override when set, else
// the app's own.
std::string subscriptionUserAgent(const std::optional<std::string>& globalUa,
                                  const std::string& appVersion);

class SubscriptionClient {
 public:
  struct Options {
    std::string userAgent;
    std::int64_t maxBytes = kMaxProfileBytes;
    std::int64_t deadlineMs = kDownloadDeadlineMs;
  };
  explicit SubscriptionClient(Options options);
  void setUserAgent(std::string ua) { options_.userAgent = std::move(ua); }

  // A GET of the URL, at most a few redirects; the body of a 200 answer with its headers'
  // label and usage, else the failure as text. Never through the proxy: the subscription must
  // load while the proxy is down.
  async::Future<std::expected<SubscriptionFetch, std::string>> fetch(std::string url);

 private:
  Options options_;
  QNetworkAccessManager manager_;
};

struct ProfileServices {
  state::Container* container = nullptr;
  AppPaths* paths = nullptr;
  SubscriptionClient* client = nullptr;
  IdGenerator* ids = nullptr;
  // The core's check of a configuration file: "" when valid, else the reason.
  std::function<async::Future<std::string>(std::string path)> validate;
  // A new profile (becomes the current one when there is none).
  std::function<void(const Profile&)> add;
  // An updated profile (applied when it is the current one).
  std::function<void(const Profile&)> store;
};

// Each raises std::runtime_error with a message for the user on failure.
async::Future<Profile> addProfileFromUrl(ProfileServices s, std::string url, std::string label);
async::Future<Profile> addProfileFromFile(ProfileServices s, std::string path, std::string label);
async::Future<void> updateProfile(ProfileServices s, Profile profile);
// The profile's file is missing and it has a URL: downloads it again and yields the updated
// profile; otherwise none.
async::Future<std::optional<Profile>> ensureProfileFile(ProfileServices s, Profile profile);

// The adapter of the shell's update path.
shell::ProfileUpdate profileUpdateOf(const ProfileServices& s);

}  // namespace tessik::app::profiles
