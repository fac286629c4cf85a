#pragma once
// UUIDs: the process's generator (versions 4 and 6), name-based UUIDs (version 5) and
// `UUIDMap`, which turns any user text into a UUID.
//
// Versions 4 and 6 draw their random bytes from `UnsafeRandRead`, a fast generator chosen
// for speed, not unpredictability. They are identifiers (connections, DNS contexts,
// adapters), never secrets. Keys, nonces, passwords and anything else that must not be
// guessed come from OpenSSL's RAND_bytes, never from here.
// Everything here may be called from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessik::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // Canonical form: 36 lower-case characters with hyphens.
  std::string String() const;
  // String written at the end of `out`.
  void AppendTo(std::string& out) const;
  static constexpr size_t kTextSize = 36;
  // String written into `out`, which has room for kTextSize characters.
  void WriteTo(char* out) const;
  int Version() const { return bytes[6] >> 4; }
  bool operator==(const UUID&) const = default;

  // Accepts, with hexadecimal digits of either case: 32 digits; the 36-character form with
  // hyphens at 8, 13, 18 and 23; either of these in braces; either after "urn:uuid:".
  static Result<UUID> FromString(std::string_view text);
};

// The nil UUID (16 zero bytes), the namespace of `UUIDMap`.
inline constexpr UUID kNilUUID{};

// Random identifier, version 4.
UUID NewUUIDV4();
// Time-ordered identifier, version 6: a 60-bit count of 100 ns since 1582-10-15 (strictly
// increasing within the process), then random bytes.
UUID NewUUIDV6();
// Name-based UUID, version 5 (SHA-1 of namespace and name).
UUID NewUUIDV5(const UUID& nameSpace, std::string_view name);
// The UUID a text denotes, else the version-5 UUID of its bytes under the nil namespace.
UUID UUIDMap(std::string_view text);

// Fills `buffer` from the fast non-cryptographic generator. NOT for keys, nonces or
// secrets: its output is predictable to anyone who sees enough of it.
void UnsafeRandRead(std::span<uint8_t> buffer);
// A number in [0, n) from the same fast generator, for choices and sizes (never secrets).
// n must be above 0.
uint64_t FastIntn(uint64_t n);

}  // namespace tessik::utils
