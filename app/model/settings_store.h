#pragma once

// Reading and saving the stored settings document ("config" of the preferences).

#include <expected>
#include <functional>
#include <string>

#include "model/settings.h"

namespace tessik::app {

class CredentialStore;
class Preferences;

inline constexpr const char* kConfigKey = "config";

// Writes the document's text under "config"; `done` learns whether the store took it. The
// WebDAV password is never part of it.
void saveConfig(Preferences& prefs, const Config& config, std::function<void(bool)> done = {});

// Reads the stored document (the default one when there is none or it is not JSON) and fills
// in the WebDAV password from the credential store. A password still inside an older document
// is moved to the credential store and the document rewritten at once without it; when the
// credential store cannot take it, it is kept for this run only. A document that cannot be
// read gives its reading error (the caller decides what replaces it).
void loadSettings(Preferences& prefs, CredentialStore& credentials,
                  std::function<void(std::expected<Config, std::string>)> done);

}  // namespace tessik::app
