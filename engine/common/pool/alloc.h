#pragma once
// The process-wide byte-buffer allocator: eleven power-of-two size classes from 64 to 65536
// bytes, each a thread-safe cache of fixed-size blocks. Every packet read, every step of a
// stream copy and most protocol frames take their storage here instead of from malloc.
//
// A handed-out buffer is a `Slice`: start of storage, length (what the caller asked for) and
// capacity (the class size). Reused blocks are NOT cleared: a block may carry its previous
// user's bytes, so never send bytes of a pooled buffer that were not written first.
//
// All functions may be called from any thread and never block for long.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessik::pool {

// A view of allocator storage; plain data, no ownership (the caller `Put`s it back).
struct Slice {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t cap = 0;

  std::span<uint8_t> Span() const { return {data, len}; }
  // The whole storage up to the capacity (the bytes past `len` are usable too).
  std::span<uint8_t> Full() const { return {data, cap}; }
  bool Empty() const { return len == 0; }
};

inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 65536;
inline constexpr int kClassCount = 11;

class Allocator {
 public:
  virtual ~Allocator() = default;
  // `size` bytes (length = size, capacity = class size); sizes above 65536 are fresh storage
  // outside the pools. A negative size is a broken precondition and aborts the process.
  virtual Slice Get(int64_t size) = 0;
  // Gives storage back by its capacity. Storage must come from `Get` or from std::malloc /
  // std::calloc (it may be freed with std::free), start unchanged, given back at most once.
  virtual Status Put(Slice buffer) = 0;
};

// A new allocator with its own pools (tests; the process uses `Default()`).
std::unique_ptr<Allocator> NewAllocator();
// The process-wide allocator; exists before anything can ask for a buffer.
Allocator& Default();

// `Get` / `Put` of the process-wide allocator.
Slice Get(int64_t size);
Status Put(Slice buffer);

// The class index of a size in [1, 65536]: 0 up to 64 bytes, else ceil(log2(size)) - 6.
int ClassIndex(size_t size);

// Number of blocks made fresh (not reused) by every allocator of this process since start,
// pooled classes only. Tests assert that it stays flat across a warmed-up transfer.
uint64_t FreshAllocations();

// A pooled buffer owned by a scope: taken in the constructor, given back in the destructor.
class ScopedSlice {
 public:
  ScopedSlice() = default;
  explicit ScopedSlice(size_t size) : slice_(Get(static_cast<int64_t>(size))) {}
  ~ScopedSlice() { Reset(); }
  ScopedSlice(ScopedSlice&& other) noexcept : slice_(other.slice_) { other.slice_ = {}; }
  ScopedSlice& operator=(ScopedSlice&& other) noexcept {
    if (this != &other) {
      Reset();
      slice_ = other.slice_;
      other.slice_ = {};
    }
    return *this;
  }
  ScopedSlice(const ScopedSlice&) = delete;
  ScopedSlice& operator=(const ScopedSlice&) = delete;

  std::span<uint8_t> Span() const { return slice_.Span(); }
  uint8_t* data() const { return slice_.data; }
  size_t size() const { return slice_.len; }
  const Slice& Raw() const { return slice_; }
  // Hands the storage to the caller, who then `Put`s it.
  Slice Release() {
    Slice s = slice_;
    slice_ = {};
    return s;
  }
  void Reset() {
    if (slice_.cap != 0) (void)Put(slice_);
    slice_ = {};
  }

 private:
  Slice slice_;
};

// Growable byte buffer: a byte vector with a read position, for assembling headers whose
// size is known only while writing them.
class ByteBuffer {
 public:
  void Write(std::span<const uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
  }
  void WriteByte(uint8_t b) { data_.push_back(b); }
  void WriteString(std::string_view s) { data_.insert(data_.end(), s.begin(), s.end()); }
  // Unread bytes.
  std::span<const uint8_t> Bytes() const { return {data_.data() + read_, data_.size() - read_}; }
  size_t Len() const { return data_.size() - read_; }
  // Consumes up to out.size() bytes; returns how many.
  size_t Read(std::span<uint8_t> out);
  // Empties the buffer while its storage stays allocated.
  void Reset() {
    data_.clear();
    read_ = 0;
  }
  std::vector<uint8_t>& Storage() { return data_; }

 private:
  std::vector<uint8_t> data_;
  size_t read_ = 0;
};

// A growable buffer from its pool (empty), and its return (emptied, storage kept).
std::unique_ptr<ByteBuffer> GetBuffer();
void PutBuffer(std::unique_ptr<ByteBuffer> buffer);

}  // namespace tessik::pool
