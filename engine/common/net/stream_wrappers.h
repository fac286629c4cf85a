#pragma once
// Stream wrappers, each adding one capability and forwarding the rest (wrapper contract of
// conn.h):
//   BufferedConn  a 4096-byte read buffer in front of a connection, so the first bytes can be
//                 peeked (protocol sniffing) without being consumed; `Peeked` records whether
//                 anybody looked.
//   CachedConn    delivers bytes received out of band first, then reads on.
//   EarlyConn     reads the server's response lazily, on the first read, so data can be
//                 written before the handshake answer arrives.
//   RefConn       keeps a referent alive as long as the connection.
// One reader at a time; writes may come from another coroutine of the same worker.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/pool/alloc.h"
#include "common/sync/mutex.h"

namespace tessik::net {

// "bufio: buffer full": a peek larger than the reader's buffer.
const Error& ErrBufferFull();

// A buffered reader over a connection (which it does not own).
class BufReader {
 public:
  explicit BufReader(Conn* source, size_t size = 4096);
  ~BufReader();
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  void SetSource(Conn* source) { source_ = source; }
  // Buffered bytes first; a large read with nothing buffered goes straight to the source.
  Awaitable<Result<size_t>> Read(std::span<uint8_t> out);
  Awaitable<Result<uint8_t>> ReadByte();
  Status UnreadByte();
  // The next n bytes without consuming them, reading from the source as needed. Fails when n
  // exceeds the buffer (ErrBufferFull()) or the source fails first (what did arrive stays
  // buffered: see BufferedBytes()).
  Awaitable<Result<std::span<const uint8_t>>> Peek(size_t n);
  // Skips n bytes, reading as needed; returns how many were skipped before any error.
  Awaitable<Result<size_t>> Discard(size_t n);
  // Skips what of the next n bytes is buffered, without reading; returns how many.
  size_t DiscardBuffered(size_t n);
  size_t Buffered() const { return w_ - r_; }
  std::span<const uint8_t> BufferedBytes() const { return {buf_.data + r_, w_ - r_}; }
  size_t Size() const { return size_; }
  // Whether it holds its buffer now: taken once the source has bytes (a socket source is waited
  // on first), given back when everything read into it was consumed by a read, so a connection
  // that only waits holds none.
  bool HoldsBuffer() const { return buf_.data != nullptr; }
  // Appends bytes behind the unread ones (compacting when needed); false when they do not fit.
  bool AppendData(std::span<const uint8_t> bytes);
  // Marks every buffered byte as consumed.
  void ConsumeBuffered() { r_ = w_; }
  // Test and parser access to the positions.
  size_t ReadPos() const { return r_; }
  size_t WritePos() const { return w_; }
  void SetPositionsForTest(size_t r, size_t w) {
    Acquire();
    r_ = r;
    w_ = w;
  }

 private:
  // One read from the source into the free tail (compacting first); records an error.
  Awaitable<void> Fill();
  std::optional<Error> TakeError();
  void Acquire();
  void ReleaseIfDrained();

  Conn* source_;
  size_t size_;
  pool::ScopedSlice storage_;
  pool::Slice buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  int last_byte_ = -1;
  std::optional<Error> err_;
};

class BufferedConn final : public ConnWrapper {
 public:
  // A new BufferedConn with a fresh 4096-byte reader; a BufferedConn is returned unchanged.
  static std::unique_ptr<Conn> New(std::unique_ptr<Conn> conn);
  BufferedConn(std::unique_ptr<Conn> conn, std::shared_ptr<BufReader> reader, bool peeked);

  Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override;
  Awaitable<Result<uint8_t>> ReadByte();
  Status UnreadByte();
  Awaitable<Result<std::span<const uint8_t>>> Peek(size_t n);
  // The buffered bytes as a peek at them (empty when none are), without reading.
  std::span<const uint8_t> PeekBuffered();
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  size_t Buffered() const { return reader_ ? reader_->Buffered() : 0; }
  Awaitable<Result<size_t>> Discard(size_t n);
  // The reader itself, for parsers; nullptr once dropped.
  const std::shared_ptr<BufReader>& Reader() const { return reader_; }
  bool AppendData(std::span<const uint8_t> bytes);

  // The unread bytes as a view of the reader's storage: write it out before reading through
  // this wrapper again. With nothing unread the reader is dropped for good.
  buf::IOBuffer ReadCached() override;
  bool ReaderReplaceable() const override { return !reader_ || reader_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }
  // Writes are the wrapped connection's: a gathered one stays gathered.
  Awaitable<Result<size_t>> WriteV(std::span<const std::span<const uint8_t>> parts) override {
    return inner_->WriteV(parts);
  }

 private:
  std::shared_ptr<BufReader> reader_;
  bool peeked_;
};

std::unique_ptr<Conn> NewBufferedConn(std::unique_ptr<Conn> conn);
// `conn` unchanged when `reader` is absent or empty, or when `conn` is a BufferedConn over
// this very reader; otherwise a BufferedConn over `reader` and `conn`, peeked.
std::unique_ptr<Conn> WarpConnWithBioReader(std::unique_ptr<Conn> conn,
                                            std::shared_ptr<BufReader> reader);

class CachedConn final : public ConnWrapper {
 public:
  CachedConn(std::unique_ptr<Conn> conn, std::vector<uint8_t> data);
  Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  // The cache first, as Read gives it; then the wrapped connection's own buffer form.
  Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return offset_ < data_.size() ? Conn::ReadBuffer(buffer) : inner_->ReadBuffer(buffer);
  }
  buf::IOBuffer ReadCached() override;
  bool ReaderReplaceable() const override { return data_.empty(); }
  bool WriterReplaceable() const override { return true; }
  Awaitable<Result<size_t>> WriteV(std::span<const std::span<const uint8_t>> parts) override {
    return inner_->WriteV(parts);
  }

 private:
  std::vector<uint8_t> data_;
  size_t offset_ = 0;
  // Storage of the last ReadCached view, kept until the copy has written it.
  std::vector<uint8_t> handed_;
};

std::unique_ptr<Conn> NewCachedConn(std::unique_ptr<Conn> conn, std::vector<uint8_t> data);

// The response function of an EarlyConn: reads (and checks) the server's handshake answer.
using ResponseFunc = std::function<Awaitable<Status>()>;

class EarlyConnWrapper final : public ConnWrapper, public PossiblyReplaceableReader {
 public:
  EarlyConnWrapper(std::unique_ptr<Conn> conn, ResponseFunc response);
  // Runs the response function once, whoever calls first (the others wait for it); returns
  // its stored result on every call.
  Awaitable<Status> Response();
  bool Success() const { return done_ && !res_err_; }
  Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool WriterReplaceable() const override { return true; }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }

 private:
  ResponseFunc res_func_;
  sync::Mutex res_once_;
  bool done_ = false;
  std::optional<Error> res_err_;
};

std::unique_ptr<Conn> NewEarlyConn(std::unique_ptr<Conn> conn, ResponseFunc response);

class RefConn final : public ConnWrapper {
 public:
  RefConn(std::unique_ptr<Conn> conn, std::shared_ptr<void> ref)
      : ConnWrapper(std::move(conn)), ref_(std::move(ref)) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<void> ref_;
};

std::unique_ptr<Conn> NewRefConn(std::unique_ptr<Conn> conn, std::shared_ptr<void> ref);

// An address with a chosen network name and text over the real address.
inline Addr NewCustomAddr(std::string network, std::string text, Addr raw) {
  return Addr::Custom(std::move(network), std::move(text), std::move(raw));
}

}  // namespace tessik::net
