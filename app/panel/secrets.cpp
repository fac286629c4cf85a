#include "panel/secrets.h"

#include "model/app_log.h"

namespace tessik::app::panel {
namespace {

// Said once per run: a desktop without a Secret Service would otherwise repeat it per read.
void reportUnavailable(const std::string& error) {
  static bool said = false;
  if (said) return;
  said = true;
  logApp("the credential store cannot be read (" + error + "); signed-in values start empty",
         AppLogLevel::warning);
}

}  // namespace

async::Future<std::string> readSecret(CredentialStore& store, std::string key) {
  async::Promise<std::string> out;
  store.read(key, [out](CredentialStore::ReadResult r) {
    if (!r) {
      reportUnavailable(r.error());
      out.set(std::string());
    } else {
      out.set(r->value_or(std::string()));
    }
  });
  return out.future();
}

async::Future<bool> writeSecret(CredentialStore& store, std::string key, std::string value) {
  if (value.empty()) return removeSecret(store, std::move(key));
  async::Promise<bool> out;
  store.write(key, value, [out, key](CredentialStore::WriteResult r) {
    if (!r)
      logApp("the credential store did not keep \"" + key + "\": " + r.error(),
             AppLogLevel::warning);
    out.set(r.has_value());
  });
  return out.future();
}

async::Future<bool> removeSecret(CredentialStore& store, std::string key) {
  async::Promise<bool> out;
  store.remove(key, [out, key](CredentialStore::WriteResult r) {
    if (!r)
      logApp("the credential store did not remove \"" + key + "\": " + r.error(),
             AppLogLevel::warning);
    out.set(r.has_value());
  });
  return out.future();
}

}  // namespace tessik::app::panel
