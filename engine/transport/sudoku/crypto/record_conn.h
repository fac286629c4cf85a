#pragma once
// The Sudoku record layer: authenticated records inside the obfuscated stream. Each record
// carries its key epoch and sequence number in clear (they are also the AEAD nonce and
// associated data); the sender moves to a new epoch key after every 32 MiB; the receiver
// accepts the first record anywhere and then only the next sequence number, or any sequence
// of an epoch up to 8 ahead. Method "none" passes the bytes through.
// Also the pre-shared key's helpers: the public point of a private key given in hex.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/net/read_waiter.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/sudoku/codec_conn.h"

namespace tessik::sudoku::crypto {

// Plaintext bytes after which the sender bumps its epoch.
inline constexpr int64_t kEpochLength = 32 * 1024 * 1024;
// The largest plaintext of one record (both ciphers have 16-byte tags).
inline constexpr size_t kMaxRecordPlaintext = 65535 - 12 - 16;
// The room of a read waiter's chunk, which gathers the whole records at hand: two of a sender
// that seals 32 KiB chunks (four cost the reader more in cache misses than the fewer writes
// saved).
inline constexpr size_t kReadWaiterChunk = 2 * net::kStreamChunkSize + 4096;

struct recordKeys {
  std::vector<uint8_t> baseSend;
  std::vector<uint8_t> baseRecv;
};

// A read waiter so that a copy from it waits for the socket while idle without a chunk of
// its own: idle connections are many, and each would otherwise keep one.
class RecordConn : public CodecConn, public net::StreamReadWaiter {
 public:
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  bool InitializeReadWaiter(const net::ReadWaitOptions& options) override {
    readOptions_ = options;
    return false;
  }
  net::Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override;
  std::optional<net::Awaitable<Status>> WaitIdle() override { return waitIdle(); }
  std::optional<net::Awaitable<Status>> waitIdle() override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  bool ReaderReplaceable() const override { return method_ == "none"; }
  bool WriterReplaceable() const override { return method_ == "none"; }

  // New base keys of both directions; counting and the position check start over. Called
  // between records only (the handshake does so with no read or write pending).
  Status Rekey(std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey);

  // What tests look at.
  uint32_t sendEpoch() const { return sendEpoch_; }
  uint64_t sendSeq() const { return sendSeq_; }

  explicit RecordConn(std::unique_ptr<net::Conn> inner, std::string method);

 private:
  friend Result<std::unique_ptr<RecordConn>> NewRecordConn(std::unique_ptr<net::Conn>, std::string,
                                                           std::span<const uint8_t>,
                                                           std::span<const uint8_t>);
  Status resetTrafficState();
  Result<std::unique_ptr<::tessik::shadowaead::Aead>> newAEADFor(const std::vector<uint8_t>& base,
                                                                 uint32_t epoch) const;
  Status validateRecvPosition(uint32_t epoch, uint64_t seq) const;
  Status maybeBumpSendEpochLocked(size_t chunk);

  std::string method_;
  recordKeys keys_;
  std::unique_ptr<::tessik::shadowaead::Aead> sendAEAD_;
  uint32_t sendAEADEpoch_ = 0;
  std::unique_ptr<::tessik::shadowaead::Aead> recvAEAD_;
  uint32_t recvAEADEpoch_ = 0;
  uint32_t sendEpoch_ = 0;
  uint64_t sendSeq_ = 0;
  int64_t sendBytes_ = 0;
  uint32_t sendEpochUpdates_ = 0;
  uint32_t recvEpoch_ = 0;
  uint64_t recvSeq_ = 0;
  bool recvInitialized_ = false;
  std::vector<uint8_t> readBuf_;
  size_t readOff_ = 0;
  std::vector<uint8_t> writeFrame_;
  std::vector<uint8_t> readFrame_;
  net::ReadWaitOptions readOptions_;
};

Result<std::unique_ptr<RecordConn>> NewRecordConn(std::unique_ptr<net::Conn> conn,
                                                  std::string method,
                                                  std::span<const uint8_t> sendKey,
                                                  std::span<const uint8_t> recvKey);

// An edwards25519 point in its 32-byte compressed encoding.
using Point = std::array<uint8_t, 32>;
Result<Point> RecoverPublicKey(std::string_view hex);
std::string EncodePoint(const Point& point);

}  // namespace tessik::sudoku::crypto
