#pragma once

// The credential store's calls as futures. Reads never fail: an absent or unreadable entry
// is the empty text (a missing Secret Service must not stop the start); writes and removals
// answer whether they took.

#include <string>

#include "core/async.h"
#include "model/credential_store.h"

namespace tessik::app::panel {

async::Future<std::string> readSecret(CredentialStore& store, std::string key);
// Writing the empty text removes the entry.
async::Future<bool> writeSecret(CredentialStore& store, std::string key, std::string value);
async::Future<bool> removeSecret(CredentialStore& store, std::string key);

}  // namespace tessik::app::panel
