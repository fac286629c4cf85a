#pragma once
// The VMess payload stream of one direction: chunks of a 16-bit length and a sealed (or
// checked, or bare) payload, as the security type and the request options decide. Both sides
// use the same code with the keys of their direction: a client writes with the request key
// and IV and reads with the response key and IV. Internal to transport/vmess.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/vmess/vmess.h"
#include "transport/vmess/vmess_crypto.h"

namespace tessik::vmess::detail {

// The largest payload a stream puts into one chunk.
inline constexpr size_t kMaxChunkPayload = 16 * 1024;

// What one direction's chunk layer is.
struct ChunkSpec {
  uint8_t security = SecurityNone;
  uint8_t option = 0;
  bool packet = false;  // datagrams: one per chunk
  bool seal = true;     // the writing side (AES-128-CFB runs the other way when reading)
  crypto::Bytes16 key{};
  crypto::Bytes16 iv{};

  bool Chunked() const { return (option & OptionChunkStream) != 0; }
};

// Shared by writer and reader: the ciphers, the masks, the nonce counters.
class ChunkCodec {
 public:
  // `cfb`: the AES-128-CFB stream to continue (the legacy response header runs on the same
  // stream as the body); none: a fresh one from the key and IV.
  static Result<std::unique_ptr<ChunkCodec>> New(const ChunkSpec& spec,
                                                 std::unique_ptr<crypto::CfbStream> cfb = nullptr);
  ~ChunkCodec();

  bool Chunked() const { return spec_.Chunked(); }
  // Bytes of the length field (2, or 18 with the authenticated length).
  size_t SizeBytes() const { return authLength_ ? 2 + crypto::Aead::kOverhead : 2; }
  // Bytes a payload gains inside its chunk besides padding (the tag or checksum).
  size_t Overhead() const;
  // The most a chunk adds to its payload: length field, overhead and padding.
  size_t MaxExpansion() const { return SizeBytes() + Overhead() + (padding_ ? 64 : 0); }

  // --- writing

  // The bytes that `payload` becomes: several chunks for a long stream write, exactly one for
  // a datagram (ErrPacketTooLarge() when it does not fit). `out` holds at least
  // Bound(payload.size()) bytes; returns how many were written.
  Result<size_t> Seal(std::span<const uint8_t> payload, uint8_t* out);
  size_t Bound(size_t n) const;
  // The end-of-stream chunk (an empty payload) into `out` (Bound(0) bytes).
  Result<size_t> SealEnd(uint8_t* out);

  // --- reading

  struct Size {
    size_t total = 0;    // bytes after the length field
    size_t padding = 0;  // of those, random padding at the end
  };
  // Decodes a length field of SizeBytes() bytes (decrypted in place for AES-128-CFB).
  Result<Size> OpenSize(std::span<uint8_t> field);
  // Opens the `total` bytes after the length field into `out` (which may be where the bytes
  // are, and holds at least PayloadSize(size) bytes). Returns the payload length.
  Result<size_t> Open(std::span<uint8_t> chunk, const Size& size, uint8_t* out);
  // Payload bytes of a chunk of this size (0 marks the end of a stream).
  size_t PayloadSize(const Size& size) const;

 private:
  explicit ChunkCodec(const ChunkSpec& spec) : spec_(spec) {}
  Status SealOne(std::span<const uint8_t> payload, uint8_t* out, size_t& used);
  std::array<uint8_t, 12> NextNonce(uint16_t& counter) const;
  // The ciphers and the mask stream are made for the first chunk: a connection that stays idle
  // (most of a pool of waiting ones) then holds no cipher context and no mask state.
  Status Prepare();

  ChunkSpec spec_;
  std::optional<crypto::Aead::Kind> aeadKind_;  // set for the AEAD securities
  bool authLength_ = false;                     // the length is sealed too (AEAD only)
  std::unique_ptr<crypto::Aead> aead_;
  std::unique_ptr<crypto::Aead> lengthAead_;
  std::unique_ptr<crypto::CfbStream> cfb_;
  bool masking_ = false;
  std::unique_ptr<crypto::Shake128> shake_;
  bool padding_ = false;
  uint16_t counter_ = 0;
  uint16_t lengthCounter_ = 0;
};

// How a client connection reads the server's side: the response header's form and keys, and
// the chunk layer after it.
struct ReadSpec {
  // The server's side: no response header to read, the request's chunks come at once.
  bool server = false;
  bool aead = true;
  crypto::Bytes16 responseKey{};
  crypto::Bytes16 responseIV{};
  uint8_t responseV = 0;
  ChunkSpec chunk;
};

// The client connection over `inner`: `header` goes out with the first write (or never, when
// empty), payload through `writer` (none: as it is), and reads as `read` says.
std::unique_ptr<net::Conn> NewClientConn(std::unique_ptr<net::Conn> inner,
                                         std::vector<uint8_t> header,
                                         std::unique_ptr<ChunkCodec> writer, ReadSpec read);

}  // namespace tessik::vmess::detail
