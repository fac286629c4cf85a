#pragma once
// KIP, the Sudoku key exchange inside the record layer: "kip", a type byte, a big-endian
// 16-bit length and the payload. The client's hello carries an ephemeral X25519 key, the
// server's answer its own; both then rekey the record layer from the shared secret. The same
// framing carries the first message of every session. Also the replay protection of hellos.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/sudoku/protocol.h"

struct evp_pkey_st;

namespace tessik::sudoku {

inline constexpr uint8_t KIPTypeClientHello = 1;
inline constexpr uint8_t KIPTypeServerHello = 2;
inline constexpr uint8_t KIPTypeOpenTCP = 16;
inline constexpr uint8_t KIPTypeStartMux = 17;
inline constexpr uint8_t KIPTypeStartUoT = 18;
inline constexpr uint8_t KIPTypeKeepAlive = 20;

inline constexpr uint32_t kipFeatures = 0x17;
inline constexpr std::chrono::seconds kipMaxClockSkew{60};
inline constexpr std::chrono::seconds kipReplayWindow{60};
inline constexpr size_t kipNonceSetCapacity = 4096;

// "kip protocol error": every framing and hello decoding error wraps it.
const Error& errKIPProtocol();

// The clock hellos are stamped and judged by; tests move it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point kipNow();
void setKIPClockForTest(WallClock clock);

struct KIPMessage {
  uint8_t Type = 0;
  std::vector<uint8_t> Payload;
};

net::Awaitable<Status> WriteKIPMessage(net::Conn* w, uint8_t type,
                                       std::span<const uint8_t> payload);
net::Awaitable<Result<KIPMessage>> ReadKIPMessage(net::Conn* r);

struct KIPClientHello {
  std::chrono::system_clock::time_point Timestamp;
  std::array<uint8_t, 8> UserHash{};
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ClientPub{};
  uint32_t Features = 0;
  uint32_t TableHint = 0;
  bool HasTableHint = false;
  std::vector<uint8_t> EncodePayload() const;
};
Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> payload);

struct KIPServerHello {
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ServerPub{};
  uint32_t SelectedFeats = 0;
  std::vector<uint8_t> EncodePayload() const;
};
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> payload);

std::array<uint8_t, 8> kipUserHashFromKey(std::string_view key);
std::string userHashHex(const std::array<uint8_t, 8>& hash);

Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed,
                                         const std::vector<TablePtr>& candidates,
                                         const KIPClientHello& hello);

struct DirectionalBases {
  std::vector<uint8_t> c2s;
  std::vector<uint8_t> s2c;
};
DirectionalBases derivePSKDirectionalBases(std::string_view seed);
Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed,
                                                       std::span<const uint8_t> shared,
                                                       std::span<const uint8_t> nonce);

// An ephemeral X25519 key pair.
struct X25519Key {
  std::vector<uint8_t> priv;
  std::array<uint8_t, 32> pub{};
  // The key as the generator made it: building it again from `priv` for the exchange would
  // compute the public half a second time (a scalar multiplication per handshake).
  std::shared_ptr<evp_pkey_st> pkey;
};
Result<X25519Key> generateX25519();
Result<std::vector<uint8_t>> x25519SharedSecret(const X25519Key* priv,
                                                std::span<const uint8_t> peerPub);

// A hello stamped now with a fresh nonce and the key's public half.
KIPClientHello newKIPClientHello(const X25519Key& key, uint32_t features, uint32_t tableHint,
                                 bool hasTableHint, const std::array<uint8_t, 8>& userHash);
// Within the allowed clock skew of now, in whole seconds.
bool kipHelloFresh(const KIPClientHello& hello);
// The client's session keys from the server's public key.
Result<DirectionalBases> kipClientSessionBases(std::string_view seed, const X25519Key& key,
                                               std::span<const uint8_t> serverPub,
                                               std::span<const uint8_t> nonce);
// The server's answer to a hello and the session keys it gives.
struct KIPServerAnswer {
  KIPServerHello hello;
  DirectionalBases bases;
};
Result<KIPServerAnswer> answerKIPClientHello(std::string_view seed, const KIPClientHello& hello);

// The nonces of one user key seen within the window.
class nonceSet {
 public:
  explicit nonceSet(size_t maxEntries = kipNonceSetCapacity) : maxEntries_(maxEntries) {}
  bool allow(std::chrono::system_clock::time_point now, std::chrono::seconds span,
             const std::array<uint8_t, 16>& nonce);
  size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  // Nonces are random: their first bytes spread them well enough.
  struct nonceHash {
    size_t operator()(const std::array<uint8_t, 16>& n) const {
      size_t h;
      std::memcpy(&h, n.data(), sizeof h);
      return h;
    }
  };
  using clock = std::chrono::system_clock;
  std::mutex mu_;
  std::unordered_map<std::array<uint8_t, 16>, clock::time_point, nonceHash> entries_;
  // Every nonce with its expiry in the order they came: all expire one window after their
  // arrival, so the expired ones (and the ones to evict when full) are at the front and a
  // handshake never walks the whole set. A nonce seen again after its expiry appears twice;
  // the older record no longer matches the map when it comes to the front.
  std::deque<std::pair<clock::time_point, std::array<uint8_t, 16>>> order_;
  size_t maxEntries_;
};

class handshakeReplayProtector {
 public:
  bool allow(std::string userKey, std::chrono::system_clock::time_point now,
             const std::array<uint8_t, 16>& nonce);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<nonceSet>> sets_;
};

// The one protector of the process, for every server handshake.
handshakeReplayProtector& kipReplayProtector();

}  // namespace tessik::sudoku
