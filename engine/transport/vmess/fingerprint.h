#pragma once
// Where the TLS stages of this package ask for a client-hello fingerprint. The browser-like TLS
// client is not part of the engine yet, so no name finds one and every dial takes the standard
// client: REALITY then fails before any byte, ECH meets the standard client's refusal. When
// that client lands, `FindFingerprint` asks its `GetFingerprint` and the callers' fingerprinted
// branches hand the stream to it.
// Internal to transport/vmess.

#include <optional>
#include <string>
#include <string_view>

namespace tessik::vmess::detail {

// A fingerprint the browser-like client can imitate.
struct Fingerprint {
  std::string name;
};

// The fingerprint named by `name` ("" the engine-wide setting, "none" none).
std::optional<Fingerprint> FindFingerprint(std::string_view name);

}  // namespace tessik::vmess::detail
