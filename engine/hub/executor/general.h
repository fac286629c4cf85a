#pragma once
// The engine's general settings in force. They live in the packages that use them (tunnel,
// resolver, dialer, keep-alive, HTTP, geo data, ...); `config::General` only carries them:
// `updateGeneral` installs a record, `GetGeneral` reads the live values back, and
// `temporaryUpdateGeneral` installs one for the length of a configuration parse.
//
// The default TLS fingerprint is also kept here as installed, since its package has no getter.
//
// No lock is taken here: installing and restoring are process-wide, so whoever does it holds
// config::ConfigurationMutex(). The values read by connections on other threads are atomics in
// their owners.

#include <functional>
#include <string>

#include "config/general.h"

namespace tessik::executor {

// Installs the settings in the fixed order the engine expects; `logging` only enables the two
// information lines (TCP concurrency, routing mark).
void updateGeneral(const config::General& general, bool logging);

// A new record of the settings in force.
config::General GetGeneral();

// Remembers GetGeneral(), installs `general` (logging off) and returns the action that puts
// the remembered settings back (logging off). Run the action exactly once.
std::function<void()> temporaryUpdateGeneral(const config::General& general);

// The default TLS fingerprint as installed. Any thread.
std::string GlobalClientFingerprint();

}  // namespace tessik::executor
