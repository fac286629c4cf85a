#pragma once
// Shadowsocks 2022: keys given as Base64 (no password derivation), per-session subkeys from
// BLAKE3 over key and salt, time-stamped request and response headers, replay protection, and
// UDP sessions with packet counters.
//
//   TCP request   salt | identity headers (AES methods, one per identity key) |
//                 sealed fixed header (type 0, timestamp, length of the next) |
//                 sealed variable header (address, padding length, padding, initial payload) |
//                 chunks (sealed 2-byte length, sealed payload of up to 65535 bytes)
//   TCP response  salt | sealed fixed header (type 1, timestamp, request salt, length of the
//                 first chunk) | sealed first chunk | chunks as above
//   UDP (AES)     AES-ECB(session id, packet id) | identity headers | body sealed with the
//                 session's subkey under the separate header's last 12 bytes
//   UDP (ChaCha)  24-byte nonce | body with session id and packet id in front, sealed with
//                 XChaCha under the key itself
//
// Lengths and timestamps are big-endian; the stream nonce counts up little-endian. A method
// object is immutable but for the server's replay memory, which it guards itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace tessik::ss2022 {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kSessionSubkeyContext = "shadowsocks 2022 session subkey";
inline constexpr std::string_view kIdentitySubkeyContext = "shadowsocks 2022 identity subkey";
// How far a peer's timestamp may be from our clock.
inline constexpr std::chrono::seconds kMaxTimeDifference{30};
// How long a server remembers a salt (twice the timestamp window: an older one fails the
// timestamp check anyway).
inline constexpr std::chrono::seconds kSaltMemory{60};
// How long a UDP session lives without a datagram.
inline constexpr std::chrono::seconds kUdpSessionTimeout{300};
inline constexpr size_t kMaxChunk = 0xFFFF;
inline constexpr size_t kMaxPadding = 900;

enum class Role { kClient, kServer };

// True for the six 2022 method names.
bool IsMethod(std::string_view name);

// "bad timestamp", "bad header type", "salt not unique", "bad request salt": the stream and
// packet checks that a peer failed.
const Error& ErrBadTimestamp();
const Error& ErrBadHeaderType();
const Error& ErrSaltNotUnique();
const Error& ErrBadRequestSalt();
const Error& ErrPacketReplayed();
const Error& ErrBadSession();

class Method final : public shadowsocks::core::Cipher, public std::enable_shared_from_this<Method> {
 public:
  // The client takes "iPSK:...:uPSK" (identity keys only for the AES methods), the server one
  // key. Keys are standard Base64 of exactly the method's key length; a fault names the key by
  // its place and length, never its text. `clock` defaults to the NTP-corrected clock.
  static Result<std::shared_ptr<const Method>> New(std::string_view name, std::string_view password,
                                                   Role role, Clock clock = {});

  std::unique_ptr<net::EnhancePacketConn> PacketConn(
      std::unique_ptr<net::EnhancePacketConn> pc) const override;
  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn) const override;
  // Datagrams carry session state: the server opens them through a `UdpServer`.
  Result<std::span<uint8_t>> OpenDatagram(std::span<uint8_t> datagram) const override;
  Result<std::span<uint8_t>> SealDatagram(std::span<uint8_t> dst,
                                          std::span<const uint8_t> payload) const override;

  const std::string& Name() const { return name_; }
  Role GetRole() const { return role_; }
  size_t KeySize() const { return keySize_; }
  bool UsesAes() const { return aes_; }
  // Every key, identity keys first; the last is the user's.
  const std::vector<std::vector<uint8_t>>& Keys() const { return keys_; }
  const std::vector<uint8_t>& UserKey() const { return keys_.back(); }
  std::chrono::system_clock::time_point Now() const;
  // Seconds since the epoch on our clock.
  uint64_t Timestamp() const;
  // True when `ts` is within the window of our clock.
  bool FreshTimestamp(uint64_t ts) const;

  // The stream or UDP AEAD keyed with the subkey of `key` and `salt` (a session id for UDP).
  Result<std::unique_ptr<shadowaead::Aead>> SessionAead(std::span<const uint8_t> key,
                                                        std::span<const uint8_t> salt) const;
  // XChaCha of the ChaCha methods' datagrams (8 rounds for the chacha8 method).
  Result<std::unique_ptr<shadowaead::Aead>> PacketXAead() const;
  // The identity headers of a TCP request with `salt` (none without identity keys).
  Status WriteIdentityHeaders(std::span<uint8_t> out, std::span<const uint8_t> salt) const;
  // The identity headers of a datagram with the plaintext separate header `separate`.
  Status WritePacketIdentityHeaders(std::span<uint8_t> out,
                                    std::span<const uint8_t, 16> separate) const;
  size_t IdentityHeadersSize() const { return (keys_.size() - 1) * 16; }
  // One AES block under `key`, encrypted or decrypted (the UDP separate header).
  static Status AesBlock(std::span<const uint8_t> key, std::span<const uint8_t, 16> in,
                         std::span<uint8_t, 16> out, bool encrypt);
  // Records a request salt; false when it was seen within the memory time.
  bool RememberSalt(std::span<const uint8_t> salt) const;

 private:
  Method() = default;

  enum class Aead { kAesGcm, kAesCcm, kChacha20, kChacha8 };

  std::string name_;
  Role role_ = Role::kClient;
  size_t keySize_ = 0;
  Aead aead_ = Aead::kAesGcm;
  bool aes_ = false;
  std::vector<std::vector<uint8_t>> keys_;
  // blake3(key)[0..16] of every key but the first, for the identity headers.
  std::vector<std::array<uint8_t, 16>> keyHashes_;
  Clock clock_;

  struct SaltMemory {
    std::mutex mu;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> seen;
    std::chrono::steady_clock::time_point lastSweep{};
  };
  std::unique_ptr<SaltMemory> salts_ = std::make_unique<SaltMemory>();
};

// The server's UDP sessions of one socket: opens datagrams, checks each session's packet
// counter against replays, and seals the replies of a session. Thread-safe.
class UdpServer {
 public:
  struct Session;
  struct Opened {
    std::shared_ptr<Session> session;
    // The destination address and payload, a part of the datagram.
    std::span<uint8_t> plain;
  };

  explicit UdpServer(std::shared_ptr<const Method> method) : method_(std::move(method)) {}
  ~UdpServer();

  Result<Opened> Open(std::span<uint8_t> datagram);
  // `plain` (the source address and payload) sealed into `dst` as a reply of `session`.
  Result<std::span<uint8_t>> Seal(Session& session, std::span<uint8_t> dst,
                                  std::span<const uint8_t> plain);
  // The room a reply needs around its plaintext.
  size_t Overhead() const;
  size_t SessionCount();

 private:
  void Sweep(std::chrono::steady_clock::time_point now);

  std::shared_ptr<const Method> method_;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Session>> sessions_;
  // The ChaCha methods' datagram AEAD, keyed with the key itself.
  std::unique_ptr<shadowaead::Aead> xaead_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

// Packet-id replay filter: a sliding window of the newest ids seen.
class ReplayWindow {
 public:
  // True (and the id recorded) when `id` is new and not too old.
  bool Check(uint64_t id);

 private:
  static constexpr uint64_t kWindow = 1024;
  uint64_t newest_ = 0;
  bool any_ = false;
  std::array<uint64_t, kWindow / 64> bits_{};
};

}  // namespace tessik::ss2022
