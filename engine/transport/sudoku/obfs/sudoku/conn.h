#pragma once
// The Sudoku obfuscated stream (Conn: every byte as four hints of its grid, in random order,
// with padding mixed in) and the packed downlink (PackedConn: the bytes as 6-bit groups, three
// bytes in four wire bytes). Both wrap a stream connection; readers skip every byte their
// layout does not mark as a hint or group byte.
// The engine's connections allow one pending read and one pending write at a time, so a
// Write's encoding always goes out in one piece without a lock of its own.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/net/conn.h"
#include "transport/sudoku/codec_conn.h"
#include "transport/sudoku/obfs/sudoku/table.h"

namespace tessik::sudoku {

// Decoded bytes not yet returned. Its room is not cleared first: the decoders write every byte
// they hand out, and clearing a large read's room cost a pass over it.
struct pendingBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t cap = 0;
  size_t off = 0;
  size_t end = 0;
  size_t size() const { return end - off; }
  std::span<const uint8_t> bytes() const { return {data.get() + off, size()}; }
  // Room for `n` bytes after those held (moved to the front first).
  uint8_t* room(size_t n);
  // The room is filled up to `last`.
  void commit(const uint8_t* last) { end = static_cast<size_t>(last - data.get()); }
  // Copies what fits into `out`; empties itself when all is taken.
  size_t take(std::span<uint8_t> out);
};

// Room for one read of the stream beneath. A read straight from the socket goes into the
// thread's scratch, large since a payload byte is four or more wire bytes on the hint paths and
// each read costs a system call and its wake-ups; the connection holds none of it, since the
// bytes are decoded before the reader waits again. A read through other layers may wait, so it
// goes into the connection's own smaller buffer, made at its first such read (the read writes
// what it hands over) and let go once the socket is reached directly: a server's first reads
// go through the bytes its handshake took ahead, and the connection may then idle for long.
class rawBuffer {
 public:
  static constexpr size_t kScratchSize = 262144;
  static constexpr size_t kOwnSize = 32768;
  static std::span<uint8_t> scratch();
  std::span<uint8_t> room() {
    if (!data_) data_ = std::make_unique_for_overwrite<uint8_t[]>(kOwnSize);
    return {data_.get(), kOwnSize};
  }
  void release() { data_.reset(); }

 private:
  std::unique_ptr<uint8_t[]> data_;
};

// The five pad chances of a byte drawn at once: the 32 sets of chances taken, each with its
// probability rate^k (1 - rate)^(5 - k), as an alias table (a column's own set below its
// threshold, else its alias), so 24 bits of one draw name the set: 5 pick the column, 19 the
// side.
struct padPlan {
  static constexpr int kSideBits = 19;
  std::array<uint32_t, 32> keep{};
  std::array<uint8_t, 32> alias{};
  // Without a branch: the side is random, a branch on it would miss often.
  uint8_t pick(uint32_t bits) const {
    const uint32_t column = (bits >> kSideBits) & 31;
    const uint32_t own = 0u - uint32_t((bits & ((1u << kSideBits) - 1)) < keep[column]);
    return static_cast<uint8_t>((column & own) | (alias[column] & ~own));
  }
};

// The plan of a rate in 65536ths, as the pad coins take it.
padPlan makePadPlan(uint64_t rate);

// The padding rate of a connection, drawn once between min % and max %.
uint64_t pickPaddingThreshold(randomSource* rng, int paddingMin, int paddingMax);
bool shouldPad(randomSource& rng, uint64_t threshold);
// Every byte of p as one of its encodings, hints in a random order, padding mixed in; into out
// (reused, at least 6 x length + 1 of room).
void encodeSudokuPayload(std::vector<uint8_t>& out, const Table& table, sudokuRand& rng,
                         uint64_t threshold, std::span<const uint8_t> p);
// The same without vector instructions (what machines without SSSE3 run). Without padding both
// give the same bytes from the same draws; with padding the vector writer draws otherwise, to
// the same distribution.
void encodeSudokuPayloadScalar(std::vector<uint8_t>& out, const Table& table, sudokuRand& rng,
                               uint64_t threshold, std::span<const uint8_t> p);

class Conn : public CodecConn {
 public:
  Conn(std::unique_ptr<net::Conn> inner, std::shared_ptr<const Table> table, int paddingMin,
       int paddingMax, bool record);

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  std::optional<net::Awaitable<Status>> waitIdle() override;
  std::span<const uint8_t> heldNow(size_t want) override;

  void StopRecording();
  // Every raw byte received while recording, for a fallback to replay.
  std::vector<uint8_t> GetBufferedAndRecorded();

 private:
  std::shared_ptr<const Table> table_;
  std::unique_ptr<std::vector<uint8_t>> recorder_;
  std::atomic<bool> recording_{false};
  std::mutex recordLock_;
  rawBuffer rawBuf_;
  pendingBuffer pendingData_;
  std::array<uint8_t, 4> hintBuf_{};
  int hintCount_ = 0;
  std::optional<Error> failed_;  // a lookup miss: the stream is out of step for good
  std::optional<Error> readFailed_;  // met by heldNow: the next read's, once nothing is held
  bool backlog_ = false;             // the last read of the socket filled the scratch
  std::vector<uint8_t> writeBuf_;
  std::unique_ptr<sudokuRand> rng_;
  uint64_t paddingThreshold_ = 0;
  padPlan padPlan_;
  socketBeneath socket_;
};

class PackedConn : public CodecConn {
 public:
  PackedConn(std::unique_ptr<net::Conn> inner, std::shared_ptr<const Table> table, int paddingMin,
             int paddingMax);

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  std::optional<net::Awaitable<Status>> waitIdle() override;
  std::span<const uint8_t> heldNow(size_t want) override;
  // Sends the bits of an unfinished group (never any after a Write) and maybe one pad byte.
  net::Awaitable<Status> Flush();

 private:
  void maybePad();
  void emit(uint32_t group) { writeBuf_.push_back(layout_->encodeGroup[group & 0x3F]); }
  void push(uint8_t b);
  void finishGroup();

  // The wire bytes of one write. Its room is not cleared first: the encoder writes every byte
  // it sends, and clearing a large write's room cost a pass over it.
  struct encodeBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0;
    size_t len = 0;
    void reserve(size_t n);
    void push_back(uint8_t b) {
      if (len == cap) reserve(cap * 2 + 64);
      data[len++] = b;
    }
    // `n` more bytes at the end, for the caller to write.
    uint8_t* grow(size_t n) {
      reserve(len + n);
      len += n;
      return data.get() + len - n;
    }
    void clear() { len = 0; }
    bool empty() const { return len == 0; }
    std::span<const uint8_t> bytes() const { return {data.get(), len}; }
  };

  std::shared_ptr<const Table> table_;
  const ByteLayout* layout_;
  rawBuffer rawBuf_;
  pendingBuffer pendingData_;
  encodeBuffer writeBuf_;
  uint64_t bitBuf_ = 0;
  int bitCount_ = 0;
  uint64_t readBitBuf_ = 0;
  int readBits_ = 0;
  std::optional<Error> failed_;
  std::optional<Error> readFailed_;  // met by heldNow: the next read's, once nothing is held
  bool backlog_ = false;             // the last read of the socket filled the scratch
  std::unique_ptr<sudokuRand> rng_;
  uint64_t paddingThreshold_ = 0;
  uint8_t padMarker_ = 0;
  std::vector<uint8_t> padPool_;
  std::array<uint8_t, 256> byteClass_{};
  socketBeneath socket_;

 public:
  // What each wire byte is to the reader: a group value (0-63) or one of these.
  static constexpr uint8_t kClassMarker = 64, kClassSkip = 65, kClassInvalid = 66;
};

std::unique_ptr<Conn> NewConn(std::unique_ptr<net::Conn> inner, std::shared_ptr<const Table> table,
                              int paddingMin, int paddingMax, bool record);
std::unique_ptr<PackedConn> NewPackedConn(std::unique_ptr<net::Conn> inner,
                                          std::shared_ptr<const Table> table, int paddingMin,
                                          int paddingMax);

}  // namespace tessik::sudoku
