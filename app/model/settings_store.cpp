#include "model/settings_store.h"

#include "model/app_log.h"
#include "model/credential_store.h"
#include "model/preferences.h"

namespace tessik::app {

void saveConfig(Preferences& prefs, const Config& config, std::function<void(bool)> done) {
  prefs.setString(kConfigKey, configText(config), std::move(done));
}

void loadSettings(Preferences& prefs, CredentialStore& credentials,
                  std::function<void(std::expected<Config, std::string>)> done) {
  std::optional<Json> doc;
  if (auto text = prefs.getString(kConfigKey)) {
    doc = parseJson(*text);
    if (doc && !doc->is_object()) doc.reset();
  }
  Config config;
  try {
    config = Config::load(doc ? &*doc : nullptr);
  } catch (const ReadError& e) {
    done(std::unexpected(std::string(e.what())));
    return;
  }
  if (!config.davProps) {
    done(std::move(config));
    return;
  }
  if (!config.davProps->password.empty()) {
    // An older document still holds the password: move it out now, not at some later save.
    const std::string password = config.davProps->password;
    credentials.write(
        webdavPasswordEntry, password,
        [&prefs, config, done = std::move(done)](CredentialStore::WriteResult written) mutable {
          if (!written) {
            logApp("WebDAV password kept for this run only: " + written.error(),
                   AppLogLevel::warning);
          }
          saveConfig(prefs, config);
          done(std::move(config));
        });
    return;
  }
  credentials.read(webdavPasswordEntry, [config, done = std::move(done)](
                                            CredentialStore::ReadResult secret) mutable {
    if (secret) {
      config.davProps->password = secret->value_or("");
    } else {
      logApp("WebDAV password not available: " + secret.error(), AppLogLevel::warning);
    }
    done(std::move(config));
  });
}

}  // namespace tessik::app
