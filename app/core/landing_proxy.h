#pragma once

// Chain ("landing") proxies: the user's own SOCKS5 or HTTP proxy through which every proxy of
// the profile leaves. Stored under "landing_proxy" of the preferences; each entry's user name
// and password live in the credential store, never in that document.

#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "model/json.h"

namespace tessik::app {

class CredentialStore;
class Preferences;

inline constexpr const char* kLandingProxyKey = "landing_proxy";
inline constexpr const char* kDefaultLandingLabel = "落地代理";

struct LandingProxy {
  std::string id;
  std::string label;
  std::string ip;
  std::int64_t port = 1080;
  std::string username;
  std::string password;
  std::string protocol = "socks5";
};

struct LandingProxySettings {
  std::optional<std::string> activeId;
  std::vector<LandingProxy> items;
};

// The stored form: {"activeId", "items": [{"id", "label", "ip", "port", "protocol"}]}.
Json landingProxySettingsToJson(const LandingProxySettings& settings);
// Strict reading of the stored form (credentials as an older document carries them); raises
// on a value of the wrong type.
LandingProxySettings landingProxySettingsFromJson(const Json& json);

struct LandingProxyCredentials {
  std::string username;
  std::string password;
};
std::string landingCredentialKey(const std::string& id);

// Never raises: an absent or unreadable document gives empty settings. Credentials that an
// older document still holds move to the credential store first (and leave the document).
async::Future<LandingProxySettings> loadLandingProxySettings(Preferences& prefs,
                                                             CredentialStore& credentials);
async::Future<void> saveLandingProxySettings(Preferences& prefs, CredentialStore& credentials,
                                             LandingProxySettings settings);

// Routes every proxy of the configuration through the active chain proxy, on a copy. Raises
// when the stored document cannot be read as the injection needs it.
Json injectLandingProxyWith(Json config, const std::optional<std::string>& storedText,
                            const std::optional<LandingProxyCredentials>& stored);
async::Future<Json> injectLandingProxy(Json config, Preferences& prefs,
                                       CredentialStore& credentials);

}  // namespace tessik::app
