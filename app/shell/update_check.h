#pragma once

// Offers a newer version of the app. The description comes from a URL (JSON, possibly Base64 of
// it) or from a DNS name whose TXT record carries it, read over DNS-over-HTTPS; only a strictly
// newer version is offered, and nothing is downloaded or run: the offer's link opens in the
// browser, and only when it is an http(s) link.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/http_service.h"
#include "model/json.h"

namespace tessik::app::shell {

inline constexpr const char* kUpdatePlatform = "linux";
inline constexpr const char* kUpdatePlatformLabel = "Linux";

// -1, 0 or 1; none when a version piece is not a number.
std::optional<int> compareVersions(const std::string& a, const std::string& b);
// The JSON object a payload holds (plain JSON text, Base64 of it, or an object); none otherwise.
std::optional<Json> decodeUpdatePayload(const Json& value);
// The TXT strings of a DNS JSON answer joined (quotes and spaces removed), then decoded.
std::optional<Json> parseUpdateTxtAnswer(const Json& answer);
Json normalizeUpdateDescription(const Json& description, const std::string& releasedText);

struct UpdateOffer {
  std::string version;
  std::string body;
  std::optional<std::string> downloadUrl;
  bool forced = false;
};
// The offer for a normalised description, when its version is newer than `currentVersion`.
std::optional<UpdateOffer> offerFromDescription(const Json& description,
                                                const std::string& currentVersion,
                                                const std::string& availableText);
// Whether the link may be handed to the browser: http or https with a host.
bool isOpenableLink(const std::string& link);

class UpdateChecker {
 public:
  struct Options {
    HttpService* http = nullptr;
    std::string currentVersion;
    // Tried after the remote configuration's "UpdateUrl" and "appUpdate", in order, then
    // `fallbackSource`; each a URL or a DNS name.
    std::vector<std::string> sources;
    // DNS-over-HTTPS resolvers answering the JSON form ("https://host/resolve", ...).
    std::vector<std::string> dohResolvers;
    std::int64_t timeoutMs = 10000;
    // The remote configuration as JSON (loaded first when none is; none when it cannot be).
    std::function<async::Future<std::optional<Json>>()> remoteConfig;
    // The built-in source (a build setting).
    std::string fallbackSource;
  };
  explicit UpdateChecker(Options options) : options_(std::move(options)) {}

  async::Future<std::optional<UpdateOffer>> fetchAppUpdateInfo();
  // The normalised description: the configuration's "UpdateUrl", else its "appUpdate", else
  // the other sources; none when all fail.
  async::Future<std::optional<Json>> fetchUpdateDescription();
  async::Future<std::optional<Json>> fetchUpdateFromSource(std::string source);
  async::Future<std::optional<Json>> lookupUpdateTxt(std::string name);

 private:
  Options options_;
};

}  // namespace tessik::app::shell
