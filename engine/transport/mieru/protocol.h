#pragma once
// The mieru wire format: keys from the user's name, password and the clock; one
// XChaCha20-Poly1305 cipher per direction whose 24-byte nonce goes out once, in front of the
// direction's first segment, and then counts up by one (big-endian) before every further seal;
// and the 32-byte metadata block that starts every segment:
//
//   session segments (open/close session request/response):
//     type(1) 0(1) minutes(4) session(4) seq(4) status(1) payload length(2) suffix(1) 0(14)
//   data and acknowledgement segments:
//     type(1) 0(1) minutes(4) session(4) seq(4) unacked(4) window(2) fragment(1) prefix(1)
//     payload length(2) suffix(1) 0(7)
//
// A TCP segment is the sealed metadata (48 bytes), the sealed payload (payload length + 16,
// absent when the length is 0) and `suffix` random padding bytes. Multi-byte fields are
// big-endian. A key is PBKDF2-SHA256 (64 rounds, 32 bytes) of SHA-256(password, 0, name) with
// the salt SHA-256 of the Unix time rounded to two minutes (8 bytes); a server tries the slots
// before and after its own too. The last 4 nonce bytes of a client's first segment are a hint
// of the user: SHA-256(name, first 20 nonce bytes), its first 4 bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessik::mieru {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
inline constexpr int64_t kKeySlotSeconds = 120;
// The largest payload one segment carries on a stream.
inline constexpr size_t kMaxStreamPayload = 16 * 1024;

enum class ProtocolType : uint8_t {
  CloseConnRequest = 0,
  CloseConnResponse = 1,
  OpenSessionRequest = 2,
  OpenSessionResponse = 3,
  CloseSessionRequest = 4,
  CloseSessionResponse = 5,
  DataClientToServer = 6,
  DataServerToClient = 7,
  AckClientToServer = 8,
  AckServerToClient = 9,
};

bool IsSessionType(ProtocolType type);
bool IsDataType(ProtocolType type);

struct Metadata {
  ProtocolType type = ProtocolType::OpenSessionRequest;
  uint32_t minutes = 0;  // Unix time in minutes
  uint32_t session = 0;
  uint32_t seq = 0;
  uint8_t status = 0;    // session segments
  uint32_t unacked = 0;  // data segments
  uint16_t window = 0;   // data segments
  uint8_t fragment = 0;  // data segments
  uint8_t prefix = 0;    // data segments
  uint16_t payloadLen = 0;
  uint8_t suffix = 0;

  std::array<uint8_t, kMetadataSize> Encode() const;
  // Fails with "unknown protocol type N".
  static Result<Metadata> Decode(std::span<const uint8_t, kMetadataSize> bytes);
};

using Key = std::array<uint8_t, kKeySize>;

// SHA-256 of the password, a zero byte and the user name.
std::array<uint8_t, 32> HashPassword(std::string_view password, std::string_view username);
// The key of the two-minute slot nearest to `unixSeconds`.
Key KeyAt(std::span<const uint8_t, 32> hashedPassword, int64_t unixSeconds);
// The keys a server accepts at `unixSeconds`: its own slot first, then the one before and after.
std::array<Key, 3> KeysAround(std::span<const uint8_t, 32> hashedPassword, int64_t unixSeconds);
// Writes the user hint into the last 4 bytes of `nonce` from its first 20.
void SetUserHint(std::span<uint8_t, kNonceSize> nonce, std::string_view username);
bool MatchesUserHint(std::span<const uint8_t, kNonceSize> nonce, std::string_view username);

// One direction's cipher with its counting nonce.
class Cipher {
 public:
  explicit Cipher(const Key& key) : key_(key) {}
  // Starts the direction at `nonce`, which the caller sends in front of the first seal.
  void Start(std::span<const uint8_t, kNonceSize> nonce);
  bool Started() const { return started_; }
  // Seals `plain` into `out` (plain.size() + 16 bytes); the first seal after Start uses the
  // start nonce itself, every later one the nonce one higher.
  void Seal(std::span<const uint8_t> plain, uint8_t* out);
  // Opens `sealed` into `out` (sealed.size() - 16 bytes) with the next nonce; false when the
  // tag does not match (the nonce is not advanced then).
  bool Open(std::span<const uint8_t> sealed, uint8_t* out);
  const Key& KeyBytes() const { return key_; }

 private:
  void Advance();
  Key key_;
  std::array<uint8_t, kNonceSize> nonce_{};
  bool started_ = false;
  bool used_ = false;
};

// Fills `out` with random bytes.
void RandomBytes(std::span<uint8_t> out);
uint32_t RandomU32();

// The "traffic-pattern" text: Base64 of the pattern record in protocol-buffer form:
//   1 seed (int32), 2 unlockAll (bool), 3 tcpFragment {1 enable (bool), 2 maxSleepMs (int32)},
//   4 nonce {1 type (enum), 2 applyToAllUDPPacket (bool), 3 minLen (int32), 4 maxLen (int32),
//            5 customHexStrings (repeated string)}.
// This build shapes the TCP fragments and the nonce of a direction's first segment:
//   - tcpFragment: each segment goes out in pieces of random size, with a random wait of up
//     to maxSleepMs (0 to 100) between them;
//   - nonce type PRINTABLE: every nonce byte is printable ASCII, so no user hint is sent;
//     PRINTABLE_SUBSET: the first minLen to maxLen bytes (0 to 20, drawn per nonce);
//     FIXED: the nonce starts with one of customHexStrings (each 1 to 20 bytes), drawn per
//     nonce. The user hint in the last 4 bytes stays for the types other than PRINTABLE.
//   - seed: the shaping the pattern leaves unset is drawn from it, the same for every end and
//     every start with that pattern (a pattern with "unlockAll" but no seed draws from seed 0;
//     one with neither draws nothing, and what it leaves unset stays off). The draw chooses
//     the nonce type (the default or PRINTABLE_SUBSET of a drawn length) and, for UDP, whether
//     every datagram's nonce is shaped (never, unless unlocked);
//   - unlockAll: the draw may also choose what costs speed or server work: TCP fragments with
//     their waits, PRINTABLE nonces (no user hint) and shaping every UDP nonce.
// Fields set explicitly always win over the draw. Check names the first bad value, or the first
// unknown field ("field N is not supported").
enum class NonceType : uint8_t { Default = 0, Printable = 1, PrintableSubset = 2, Fixed = 3 };
struct TrafficPattern {
  std::vector<std::string> features;  // the names of the top-level fields set, in wire order
  std::optional<int32_t> seed;
  bool unlockAll = false;
  bool fragment = false;
  int64_t maxSleepMs = 0;
  int64_t nonceType = 0;  // as sent; Check refuses values outside NonceType
  bool nonceAllUdp = false;
  int64_t nonceMinLen = 0;
  int64_t nonceMaxLen = 0;
  std::vector<std::string> customHex;

  // Shapes a fresh random nonce as the pattern says; false when it then carries no user hint.
  // Call only on a checked pattern.
  bool ShapeNonce(std::span<uint8_t, kNonceSize> nonce) const;
};
Result<TrafficPattern> DecodeTrafficPattern(std::string_view text);
Status CheckTrafficPattern(const TrafficPattern& pattern);
// Both steps with the option's error texts: "failed to decode traffic pattern %q: %w" and
// "invalid traffic pattern %q: %w".
Status ValidateTrafficPattern(std::string_view text);

}  // namespace tessik::mieru
