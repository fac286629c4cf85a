#pragma once
// ECH keys for tests: a fresh key pair with its config list (version 0xfe0d, X25519,
// HKDF-SHA256 with AES-128-GCM) and the key record a server of the engine takes.

#include <cstdint>
#include <string>
#include <vector>

#include "component/tls/settings.h"

namespace tessik::testing {

struct EchKeys {
  std::vector<uint8_t> configList;
  std::vector<tls::EncryptedClientHelloKey> keys;
};

EchKeys MakeEchKeys(const std::string& publicName);

// The first key as an "ech-key" setting takes it: one "ECH KEYS" PEM block.
std::string EchKeysPem(const EchKeys& keys);

}  // namespace tessik::testing
