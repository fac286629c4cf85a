#pragma once
// The WireGuard handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s) and its primitives: BLAKE2s
// hashing, keyed MACs and the HMAC-based key derivation, X25519, ChaCha20-Poly1305 for the
// handshake and the data messages, XChaCha20-Poly1305 for cookies, and the TAI64N timestamps
// that make initiations non-replayable. Message layouts are little-endian as on the wire.
//
// Pure functions and plain records: no locks, no I/O. The device (device.h) owns the state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessik::wireguard {

using Key = std::array<uint8_t, 32>;
using Hash = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Timestamp = std::array<uint8_t, 12>;

inline constexpr uint32_t kMessageInitiation = 1;
inline constexpr uint32_t kMessageResponse = 2;
inline constexpr uint32_t kMessageCookieReply = 3;
inline constexpr uint32_t kMessageTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
// Type and reserved bytes, receiver index, counter.
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTagSize = 16;

Hash Blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
Mac KeyedMac(std::span<const uint8_t> key, std::span<const uint8_t> input);
// KDF of one, two or three outputs from chaining key `key` and `input`.
void Kdf(const Hash& key, std::span<const uint8_t> input, Hash* t1, Hash* t2 = nullptr,
         Hash* t3 = nullptr);

Key GeneratePrivate();
Key PublicOf(const Key& priv);
// False for a result of all zeros (a low-order point).
bool Dh(const Key& priv, const Key& pub, Key& out);

// ChaCha20-Poly1305 with the 64-bit counter as nonce; `out` gets input plus 16 bytes.
void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain,
          std::span<const uint8_t> ad, uint8_t* out);
// `out` gets sealed minus 16 bytes; false when the tag does not match.
bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed,
          std::span<const uint8_t> ad, uint8_t* out);

Timestamp Tai64n();

inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t LoadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLe32(p)) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The keys of one side of a finished handshake.
struct SessionKeys {
  Key send{};
  Key receive{};
};

// What an initiator keeps between its initiation and the response.
struct InitiatorState {
  Hash chain{};
  Hash hash{};
  Key ephemeral{};
  uint32_t localIndex = 0;
};

// The static identities a handshake is made between.
struct Identity {
  Key privateKey{};
  Key publicKey{};
};

// Precomputed per remote static key: the MAC1 key and the cookie key of messages sent to it.
struct PeerKeys {
  Key remoteStatic{};
  Key presharedKey{};
  Hash mac1Key{};
  Hash cookieKey{};
  static PeerKeys For(const Key& remoteStatic, const Key& psk);
};

// MAC1 and MAC2 of a handshake message of `size` bytes ending in the two MACs; MAC2 is zero
// unless a cookie is given.
void WriteMacs(std::span<uint8_t> msg, const Hash& mac1Key, const std::optional<Mac>& cookie,
               Mac* mac1Out);
bool CheckMac1(std::span<const uint8_t> msg, const Hash& mac1Key);
bool CheckMac2(std::span<const uint8_t> msg, const Mac& cookie);

// Writes a 148-byte initiation (MACs left zero) to `peer` from `self`.
void CreateInitiation(const Identity& self, const PeerKeys& peer, uint32_t localIndex,
                      std::span<uint8_t, kInitiationSize> msg, InitiatorState& state);

// A responder's view of an initiation it verified.
struct ConsumedInitiation {
  Key initiatorStatic{};
  Timestamp timestamp{};
  uint32_t senderIndex = 0;
  Hash chain{};
  Hash hash{};
  Key initiatorEphemeral{};
};
// Decrypts the static key and timestamp of an initiation to `self`; nullopt when it does not
// decrypt (MACs are checked by the caller).
std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& self,
                                                    std::span<const uint8_t> msg);

// Writes a 92-byte response (MACs left zero) and derives the responder's keys.
void CreateResponse(const ConsumedInitiation& init, const PeerKeys& peer, uint32_t localIndex,
                    std::span<uint8_t, kResponseSize> msg, SessionKeys& keys);

// Checks a response against the initiator's state and derives the initiator's keys.
bool ConsumeResponse(const Identity& self, const PeerKeys& peer, const InitiatorState& state,
                     std::span<const uint8_t> msg, SessionKeys& keys);

// A cookie reply to a message whose MAC1 is `mac1`: the cookie is `cookie`, sealed with the
// replying side's cookie key.
void CreateCookieReply(const Hash& cookieKey, uint32_t receiverIndex, const Mac& mac1,
                       const Mac& cookie, std::span<uint8_t, kCookieReplySize> msg);
std::optional<Mac> ConsumeCookieReply(const Hash& cookieKey, const Mac& lastMac1,
                                      std::span<const uint8_t> msg);

// The anti-replay window of a receiving key: counters up to 2048 behind the highest are
// tracked.
class ReplayWindow {
 public:
  // True (and recorded) when `counter` was not seen and is not too old.
  bool Accept(uint64_t counter);

 private:
  static constexpr uint64_t kBits = 2048;
  std::array<uint64_t, kBits / 64> bits_{};
  uint64_t highest_ = 0;
  bool any_ = false;
};

}  // namespace tessik::wireguard
