#pragma once
// The engine's general settings in force. They live in the packages that use them (tunnel,
// resolver, dialer, keep-alive, HTTP, geo data, ...); `config::General` only carries them:
// `updateGeneral` installs a record, `GetGeneral` reads the live values back, and
// `temporaryUpdateGeneral` installs one for the length of a configuration parse.
//
// Settings whose owning package is not part of the engine yet (inbound fast open and
// multipath TCP, the adapters' unified delay, the global TLS fingerprint) are held here as
// installed; their owners read them through the getters below until they hold them
// themselves.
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

// The held settings of owners not yet in the engine. Any thread.
bool InboundTfo();
bool InboundMPTCP();
bool UnifiedDelay();
std::string GlobalClientFingerprint();

}  // namespace tessik::executor
