#pragma once
// VLESS encryption ("mlkem768x25519plus"): an end-to-end encrypted stream beneath VLESS for
// servers reached without TLS. The client knows the server's keys in advance (X25519 public
// keys or ML-KEM-768 encapsulation keys, each answered by one relay in its hello), both sides
// agree a forward-secret key by a fresh ML-KEM-768 and X25519 exchange, and the server hands out
// a ticket with which later connections skip the exchange (0-RTT).
//
// After the handshake both directions carry records that look like TLS application data:
//
//   0x17 0x03 0x03 | sealed length BE16 (17..17000) | plaintext (<= 8192) + 16-byte tag
//
// each sealed under the sender's AEAD with the next big-endian nonce and the header as
// additional data; an AEAD whose counter ran out is replaced by one keyed from its last record.
// XOR mode "random" also masks every record header with an AES-CTR stream.
//
// Instances are shared by every connection of an outbound or listener and are safe from any
// thread; a connection belongs to the worker of its stream.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/secure_layer.h"

namespace tessik::vless::encryption {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kMaxPlaintext = 8192;
inline constexpr size_t kMinSealed = 17;
inline constexpr size_t kMaxSealed = 17000;

// "invalid header"
const Error& ErrInvalidHeader();
// "new handshake needed": the server rejected a 0-RTT connection's ticket.
const Error& ErrNewHandshakeNeeded();
// "replay detected"
const Error& ErrReplayDetected();
// "expired ticket"
const Error& ErrExpiredTicket();

// The nonce-counting AEAD: AES-256-GCM or ChaCha20-Poly1305 under a key derived with BLAKE3.
class AEAD {
 public:
  // The key is BLAKE3's derivation of `key` under the context string `context`.
  static std::unique_ptr<AEAD> New(std::span<const uint8_t> context, std::span<const uint8_t> key,
                                   bool useAES);
  ~AEAD();

  // `inOut` holds the plaintext and 16 bytes of room for the tag behind it. Without `nonce` the
  // counter first moves on and its new value is used.
  Status Seal(std::span<uint8_t> inOut, std::span<const uint8_t> aad,
              const std::array<uint8_t, 12>* nonce = nullptr) {
    return Crypt(true, inOut, aad, nonce);
  }
  // `inOut` holds the sealed bytes; the plaintext is the first size - 16 of them afterwards.
  Status Open(std::span<uint8_t> inOut, std::span<const uint8_t> aad,
              const std::array<uint8_t, 12>* nonce = nullptr) {
    return Crypt(false, inOut, aad, nonce);
  }
  bool CounterExhausted() const;

  std::array<uint8_t, 12> Nonce{};

 private:
  struct Impl;
  explicit AEAD(std::unique_ptr<Impl> impl);
  void IncreaseNonce();
  Status Crypt(bool seal, std::span<uint8_t> inOut, std::span<const uint8_t> aad,
               const std::array<uint8_t, 12>* nonce);
  std::unique_ptr<Impl> impl_;
};

// AES-256-CTR under BLAKE3's derivation of `key` with the context "VLESS".
class CTR {
 public:
  static std::unique_ptr<CTR> New(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv);
  ~CTR();
  void XORKeyStream(std::span<uint8_t> inOut);

 private:
  struct Impl;
  explicit CTR(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

void EncodeHeader(std::span<uint8_t, 5> header, size_t length);
// The length field when the bytes begin 0x17 0x03 0x03 (else 0), and "invalid header: [..]" for
// any other start or a length outside 17..17000.
std::pair<size_t, Status> DecodeHeader(std::span<const uint8_t, 5> header);
std::array<uint8_t, 2> EncodeLength(size_t length);
size_t DecodeLength(std::span<const uint8_t> bytes);

// [probability in percent, minimum, maximum]
using PaddingTriple = std::array<int64_t, 3>;
Status ParsePadding(std::string_view text, std::vector<PaddingTriple>& lens,
                    std::vector<PaddingTriple>& gaps);
struct DrawnPadding {
  size_t length = 0;
  std::vector<size_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
DrawnPadding CreatPadding(const std::vector<PaddingTriple>& lens,
                          const std::vector<PaddingTriple>& gaps);
// Uniform from the smaller to just below the larger; `a` when both are equal.
int64_t RandBetween(int64_t a, int64_t b);

class ClientInstance;

// Masks the record headers of both directions (XOR mode "random").
class XorConn final : public net::ConnWrapper {
 public:
  XorConn(std::unique_ptr<net::Conn> raw, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCTR,
          size_t outSkip, size_t inSkip);
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }

  std::unique_ptr<CTR> PeerCTR;

 private:
  static void Walk(std::span<uint8_t> bytes, CTR* ctr, size_t& skip, std::array<uint8_t, 5>& header,
                   size_t& headerLen, bool unmask);
  std::unique_ptr<CTR> ctr_;
  size_t outSkip_;
  size_t inSkip_;
  std::array<uint8_t, 5> outHeader_{};
  size_t outHeaderLen_ = 0;
  std::array<uint8_t, 5> inHeader_{};
  size_t inHeaderLen_ = 0;
  Bytes scratch_;
};

// The encrypted stream beneath VLESS; it owns the stream beneath (raw, or an XorConn over it).
class CommonConn final : public net::ConnWrapper, public tls::SecureLayer {
 public:
  CommonConn(std::unique_ptr<net::Conn> conn, bool useAES);
  ~CommonConn() override;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }
  buf::IOBuffer ReadCached() override { return {}; }

  // SecureLayer: records are read whole, so nothing waits undecrypted.
  net::Conn* RawConn() const override { return inner_.get(); }
  bool SecureHandshakeComplete() const override { return true; }
  bool IsTLS() const override { return false; }
  uint16_t SecureVersion() const override { return 0; }
  Result<std::vector<uint8_t>> TakeDecrypted() override;
  Result<std::vector<uint8_t>> TakeUndecrypted() override { return std::vector<uint8_t>{}; }

  // Puts an XorConn beneath, between this connection and its stream.
  void PutXorBeneath(std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCTR, size_t outSkip,
                     size_t inSkip);

  bool UseAES;
  std::shared_ptr<ClientInstance> Client;
  Bytes UnitedKey;
  std::optional<Bytes> PreWrite;
  std::unique_ptr<AEAD> Aead;
  std::unique_ptr<AEAD> PeerAead;
  std::optional<Bytes> PeerPadding;

 private:
  Bytes rawInput_;
  Bytes input_;
  size_t inputPos_ = 0;
};

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  Status Init(const std::vector<Bytes>& nfsPKeysBytes, uint32_t xorMode, uint32_t seconds,
              std::string_view padding);
  // Runs the handshake on `conn` (taken; closed on failure by its owner being destroyed).
  net::Awaitable<Result<std::unique_ptr<CommonConn>>> Handshake(std::unique_ptr<net::Conn> conn);

  struct Key {
    bool x25519 = false;
    Bytes bytes;
  };
  std::vector<Key> NfsPKeys;
  std::vector<std::array<uint8_t, 32>> Hash32s;
  size_t RelaysLength = 0;
  uint32_t XorMode = 0;
  uint32_t Seconds = 0;
  std::vector<PaddingTriple> PaddingLens, PaddingGaps;
  // AES-256-GCM when the processor has AES and carry-less multiplication instructions.
  bool UseAES = true;

  std::shared_mutex RWLock;
  std::chrono::steady_clock::time_point Expire{};
  Bytes PfsKey;
  Bytes Ticket;
};

class ServerInstance {
 public:
  ~ServerInstance();
  Status Init(const std::vector<Bytes>& nfsSKeysBytes, uint32_t xorMode, int64_t secondsFrom,
              int64_t secondsTo, std::string_view padding);
  // Runs the handshake on `conn` (taken). With `collector`, the bytes read before the first
  // sealed length opened are appended to it, and it is emptied once that length opens.
  net::Awaitable<Result<std::unique_ptr<CommonConn>>> Handshake(
      std::unique_ptr<net::Conn> conn, std::vector<uint8_t>* collector = nullptr);
  void Close();

  struct Key {
    bool x25519 = false;
    Bytes secret;  // X25519 private key, or the ML-KEM-768 decapsulation key
  };
  std::vector<Key> NfsSKeys;
  std::vector<Bytes> NfsPKeysBytes;
  std::vector<std::array<uint8_t, 32>> Hash32s;
  size_t RelaysLength = 0;
  uint32_t XorMode = 0;
  int64_t SecondsFrom = 0, SecondsTo = 0;
  std::vector<PaddingTriple> PaddingLens, PaddingGaps;
  // Unix seconds; replaceable so that tests can move the clock.
  std::function<int64_t()> UnixNow;

  // Drops the sessions whose minute has come (run at most once a minute, from handshakes).
  void Cleanup();
  size_t SessionCount();

 private:
  struct Session {
    Bytes pfsKey;
    std::mutex mu;
    std::set<std::array<uint8_t, 32>> nfsKeys;
  };
  std::shared_mutex rwLock_;
  bool closed_ = false;
  bool tickets_ = false;
  int64_t lastCleanup_ = 0;
  std::map<int64_t, std::array<uint8_t, 16>> lasts_;
  std::vector<std::array<uint8_t, 16>> ticketList_;
  std::map<std::array<uint8_t, 16>, std::shared_ptr<Session>> sessions_;
};

// "none" or empty: no instance and no error.
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view text);
Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view text);

}  // namespace tessik::vless::encryption
