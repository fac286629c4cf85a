#pragma once
// The Shadowsocks AEAD stream. Each direction starts with the sender's random salt (a write
// of its own) and goes on as chunks:
//
//   [length, 2 bytes big-endian, sealed: 2 + 16] [payload, 1..16383 bytes, sealed: L + 16]
//
// sealed with one AEAD instance per direction whose 12- or 24-byte nonce starts at zero and
// counts up (little-endian) after every seal or open. A received length keeps its low 14
// bits; a length of 0 (the "zero chunk") is the error ErrZeroChunk().
//
// Reading goes through one pooled read-ahead buffer that is taken when bytes arrive and given
// back as soon as everything in it is delivered, so an idle connection holds no buffer. A
// chunk opens straight into the caller's buffer when it fits; `ReadBuffer` and the read
// waiter hand out every whole chunk that is already in. Writing seals into a pooled buffer
// and hands whole chunks (never part of one) to the connection beneath.
//
// After an authentication failure or a zero chunk the read side keeps failing with that
// error: its nonce no longer matches the peer's. Read and write may run in two coroutines at
// once; two reads (or two writes) may not.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "common/net/read_waiter.h"
#include "common/pool/alloc.h"
#include "transport/shadowsocks/cipher_conn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace tessik::net {
class BufferedConn;
class SocketReadiness;
class TcpConn;
}  // namespace tessik::net

namespace tessik::shadowaead {

// The sealing half of a stream.
class Writer {
 public:
  static constexpr size_t kMaxSalt = 64;
  // `salt` (at most kMaxSalt bytes) goes out in front of the first chunk, in the same write.
  Writer(net::Conn& out, std::unique_ptr<Aead> aead, std::span<const uint8_t> salt);
  // Seals `bytes` as chunks of at most 16383 bytes; no bytes send one zero chunk. Returns
  // bytes.size() once every chunk is written.
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes);
  // Sends what `source` gives until its end, one chunk per non-empty read; returns the count.
  net::Awaitable<Result<int64_t>> ReadFrom(net::Conn& source);

 private:
  // Seals one chunk of `payload` (1..16383 bytes, or none for the zero chunk) into `out`,
  // which must hold payload.size() + 34 bytes (18 without payload); returns the bytes used.
  Result<size_t> SealChunk(uint8_t* out, std::span<const uint8_t> payload);
  // Writes all of `bytes`; what a TCP socket beneath takes at once goes to it directly.
  net::Awaitable<Status> Send(std::span<const uint8_t> bytes);

  net::Conn* out_;
  net::TcpConn* socket_;  // out_ when it is a TCP socket
  std::unique_ptr<Aead> aead_;
  std::array<uint8_t, kMaxNonceSize> nonce_{};
  std::array<uint8_t, kMaxSalt> salt_{};
  size_t saltLen_ = 0;  // not sent yet
  bool first_ = true;
};

// The opening half of a stream, salt included: it reads the peer's salt first and makes its
// AEAD instance from it with the method's `Decrypter`.
class Reader {
 public:
  Reader(net::Conn& in, const Cipher& method);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // At most one chunk's payload, possibly in parts over several calls.
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out);
  // Into the free space of `buffer`: the next chunk (waiting for it), then every further
  // whole chunk already received that fits.
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer);
  // Waits for the next chunk, then hands it (and the whole ones after it) out in a fresh
  // buffer with the given room around it.
  net::Awaitable<Result<buf::IOBuffer>> ReadNewBuffer(const net::ReadWaitOptions& room);
  // The wait of an idle reader for its socket, which ReadNewBuffer then needs not repeat;
  // nothing when bytes are at hand or no socket can tell.
  std::optional<net::Awaitable<Status>> WaitIdle();
  // True once the salt was read and the AEAD instance made.
  bool Ready() const { return aead_ != nullptr; }
  // A peer that reuses the stream for several requests ends each with a zero chunk: reading
  // goes on after it (nonces still match). Any other failure stays.
  void ResumeAfterZeroChunk();

 private:
  // ReadNewBuffer once bytes are there.
  net::Awaitable<Result<buf::IOBuffer>> ReadNewBufferReady(const net::ReadWaitOptions& room);
  // Waits until a chunk's payload (or undelivered plaintext) is at hand.
  net::Awaitable<Status> Await();
  // Returns once `socket` has bytes; while it has none, the opening context is parked.
  net::Awaitable<Status> WaitIdle(net::SocketReadiness& socket);
  // That wait, or nothing when `socket` has bytes (or an end, or an error) already.
  std::optional<net::Awaitable<Status>> IdleWait(net::SocketReadiness& socket);
  // Makes `rx_` hold at least `need` unread bytes.
  net::Awaitable<Status> Fill(size_t need);
  // Opens the next length when its 18 bytes are in; true when the payload of a chunk of
  // known length is complete.
  Result<bool> ChunkComplete();
  // Opens the complete chunk into `out`.
  Status OpenPayload(uint8_t* out);
  // Copies out undelivered plaintext.
  size_t TakePending(std::span<uint8_t> out);
  // Whole chunks already received, opened behind buffer's window while they fit.
  void DeliverMore(buf::IOBuffer& buffer);
  size_t Buffered() const { return rxEnd_ - rxStart_; }
  void ReleaseIfDrained();
  std::unexpected<Error> Stick(Error err);
  // The socket that tells when `in_` has bytes to read, if any.
  net::SocketReadiness* Readiness() const;

  net::Conn* in_;
  // The socket under `in_`, when it can tell readiness: the read-ahead is taken only once
  // bytes are there.
  net::SocketReadiness* socket_;
  // `in_`, when it holds bytes read ahead of a socket (and is not one itself).
  net::BufferedConn* buffered_;
  // The socket was just seen readable: the next fill need not ask again.
  bool readable_ = false;
  const Cipher* method_;
  std::unique_ptr<Aead> aead_;
  std::array<uint8_t, kMaxNonceSize> nonce_{};
  pool::Slice rx_;
  size_t rxStart_ = 0;
  size_t rxEnd_ = 0;
  // Payload length of the chunk whose length is open and whose payload is not (-1: none).
  int chunkLen_ = -1;
  // Opened plaintext not yet delivered, in rx_.
  size_t pendingStart_ = 0;
  size_t pendingEnd_ = 0;
  // Authentication failure or zero chunk: every later read fails with it.
  std::optional<Error> failed_;
};

// The stream wrapper: owns the connection beneath and shares the method object.
class Conn final : public shadowsocks::CipherConn, public net::Headroom {
 public:
  Conn(std::unique_ptr<net::Conn> inner, std::shared_ptr<const Cipher> method);
  ~Conn() override;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override;
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  // Encrypts everything `source` gives until its end (no error at the end).
  net::Awaitable<Result<int64_t>> ReadFrom(net::Conn& source);

  net::Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override;
  std::optional<net::Awaitable<Status>> WaitIdle() override { return reader_.WaitIdle(); }

  const Cipher& Method() const { return *method_; }
  void ResumeAfterZeroChunk() { reader_.ResumeAfterZeroChunk(); }

  // A relay's reads are sized to whole chunks: a copy buffer's last two bytes would otherwise
  // travel in a chunk of their own, two more seals for the writer and two more opens for the
  // server on every buffer.
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return net::kStreamChunkSize % kMaxPayload; }

 private:
  // Sends the salt and makes the writer, on the first write.
  net::Awaitable<Status> StartWriter();

  std::shared_ptr<const Cipher> method_;
  Reader reader_;
  std::optional<Writer> writer_;
};

}  // namespace tessik::shadowaead
