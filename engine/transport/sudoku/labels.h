#pragma once
// Fixed byte strings the Sudoku transport mixes into hashes, MACs and key derivations. They
// are this client's and this server's own: both ends must hold the same bytes, so they live
// here once and every layer takes them from this header.

#include <string_view>

namespace tessik::sudoku {

// Joined in front of the key and modes whose hash fingerprints a table pair (17 bytes).
inline constexpr std::string_view kTableFingerprintLabel = "tessik-sudoku-tbl";
// Prefix of the HMAC input that derives the key of one record epoch (14 bytes).
inline constexpr std::string_view kRecordEpochLabel = "tessik-rec-key";
// Key of the HMAC that makes the HTTP mask tunnel's tokens (24 bytes).
inline constexpr std::string_view kTunnelTokenLabel = "tessik-sudoku-tunnel-tok";

static_assert(kTableFingerprintLabel.size() == 17);
static_assert(kRecordEpochLabel.size() == 14);
static_assert(kTunnelTokenLabel.size() == 24);

}  // namespace tessik::sudoku

namespace tessik::sudoku {

// HKDF info labels of the record layer's base keys: the pre-shared pair from the seed alone
// (14 bytes each), the session pair after the key exchange (18 bytes each).
inline constexpr std::string_view kPSKClientToServerLabel = "tessik-psk-c2s";
inline constexpr std::string_view kPSKServerToClientLabel = "tessik-psk-s2c";
inline constexpr std::string_view kSessionClientToServerLabel = "tessik-session-c2s";
inline constexpr std::string_view kSessionServerToClientLabel = "tessik-session-s2c";

static_assert(kPSKClientToServerLabel.size() == 14 && kPSKServerToClientLabel.size() == 14);
static_assert(kSessionClientToServerLabel.size() == 18 && kSessionServerToClientLabel.size() == 18);

}  // namespace tessik::sudoku
