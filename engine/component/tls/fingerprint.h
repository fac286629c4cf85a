#pragma once
// Browser fingerprints of TLS clients: the table of names users configure
// ("client-fingerprint"), the process-wide default name, and the hello identity a name stands
// for. The fingerprinting client itself is in mimic.h.
// Every function is safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/tls/engine/hello.h"

namespace tessik::tls {

using HelloIdentity = engine::HelloIdentity;
using RandomizedWeights = engine::RandomizedWeights;

// The identity for a name, and whether one was found. An empty name means the global
// fingerprint; "none" and unknown names give none (the caller then uses the ordinary client).
std::pair<HelloIdentity, bool> GetFingerprint(std::string_view name);
// The process-wide default name ("global-client-fingerprint").
void SetGlobalFingerprint(std::string_view name);

// The table, in its order (for tests and documentation).
std::vector<std::pair<std::string, HelloIdentity>> FingerprintTable();
// The weights of the "randomized" entry.
RandomizedWeights RandomizedFingerprintWeights();

// The pick of "random" among weighted names, from a number uniform in [0, 12).
std::string_view RandomFingerprintName(unsigned pick);

}  // namespace tessik::tls
