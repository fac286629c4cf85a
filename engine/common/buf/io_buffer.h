#pragma once
// `IOBuffer`: the byte buffer in which packets and stream chunks travel between connections,
// transports and the relay.
//
//   storage: [0 ............ start ====== end ............ Cap() | rear room held back ]
//            head room         readable      free space
//
// A buffer is a move-only owner of its storage. Managed storage comes from the allocator
// (common/pool) and goes back to it when the buffer is released (explicitly with `Release`,
// or by the destructor). The holders count lets a buffer be shared by pointer: while it is
// above zero, `Release` leaves the storage alone; `DecRef` of the last holder does not free,
// the owner's `Release` does.
//
// Reused storage is not cleared: only bytes inside the readable window are meaningful.
// A buffer belongs to one task at a time; it is not synchronised.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/pool/alloc.h"

namespace tessik::buf {

class IOBuffer {
 public:
  // A buffer without storage.
  IOBuffer() = default;
  ~IOBuffer() {
    refs_ = 0;
    Release();
  }
  IOBuffer(IOBuffer&& other) noexcept { MoveFrom(other); }
  IOBuffer& operator=(IOBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      MoveFrom(other);
    }
    return *this;
  }
  IOBuffer(const IOBuffer&) = delete;
  IOBuffer& operator=(const IOBuffer&) = delete;

  // Managed storage of `capacity` bytes from the default allocator (0 gives no storage; from
  // 65536 bytes on the storage is fresh and unmanaged, freed by this buffer all the same).
  static IOBuffer New(size_t capacity);
  // Unmanaged, empty, over caller storage that must outlive the buffer.
  static IOBuffer Over(std::span<uint8_t> storage);
  // Unmanaged, readable window = exactly `bytes` (must outlive the buffer).
  static IOBuffer View(std::span<uint8_t> bytes);
  // Takes over allocator storage (`slice.cap` bytes), managed, window empty at 0.
  static IOBuffer Adopt(pool::Slice slice);

  bool HasStorage() const { return data_ != nullptr; }
  bool Managed() const { return managed_; }
  int Holders() const { return refs_; }

  // Readable window.
  std::span<uint8_t> Bytes() const { return {data_ + start_, end_ - start_}; }
  size_t Len() const { return end_ - start_; }
  bool IsEmpty() const { return end_ == start_; }
  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  // Usable capacity (storage less the rear room held back).
  size_t Cap() const { return cap_; }
  size_t RawCap() const { return raw_cap_; }
  // Free space behind the window.
  std::span<uint8_t> FreeBytes() const { return {data_ + end_, cap_ - end_}; }
  size_t FreeLen() const { return cap_ - end_; }
  bool IsFull() const { return end_ == cap_; }
  size_t HeadRoom() const { return start_; }

  // Grows the window by `n` bytes of free space (written by the caller); returns them.
  std::span<uint8_t> Extend(size_t n);
  // Grows the window to the front by `n` bytes of head room; returns them.
  std::span<uint8_t> ExtendHeader(size_t n);
  // Copies as much of `bytes` as fits into the free space; returns the count.
  size_t Write(std::span<const uint8_t> bytes);
  size_t WriteString(std::string_view text) {
    return Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
  // Copies out and consumes up to out.size() readable bytes; returns the count.
  size_t Read(std::span<uint8_t> out);
  // Consumes `n` bytes from the front of the window.
  void Advance(size_t n);
  // Keeps only the first `n` readable bytes.
  void Truncate(size_t n);
  // Sets the window to [start, end) (both within Cap()).
  void Resize(size_t start, size_t end);
  // Empties the window and moves it to `start`, keeping head room there.
  void Reset(size_t start = 0) { Resize(start, start); }
  // Holds back `n` bytes at the rear (Cap() shrinks), and gives them back.
  void Reserve(size_t n);
  void OverCap(size_t n);

  void IncRef() { ++refs_; }
  void DecRef() { --refs_; }
  // Gives managed storage back to the allocator (unless holders remain) and leaves the
  // buffer without storage. Safe to call more than once.
  void Release();
  // Drops storage ownership without giving it back (for storage handed on elsewhere).
  pool::Slice Detach();

 private:
  void MoveFrom(IOBuffer& other) noexcept;

  uint8_t* data_ = nullptr;
  size_t raw_cap_ = 0;   // usable storage
  size_t cap_ = 0;       // raw_cap_ less the rear room held back
  size_t pool_cap_ = 0;  // class size of managed storage (what goes back to the allocator)
  size_t start_ = 0;
  size_t end_ = 0;
  int refs_ = 0;
  bool managed_ = false;
  // Fresh storage above the pooled range: owned, freed with std::free, never pooled.
  bool owned_ = false;
};

// `common/buf` entries.
// One packet: 16384 bytes of pooled storage, empty window at 0, managed.
IOBuffer NewPacket();
// An empty buffer of `capacity` bytes (pooled and managed for 1..65535).
IOBuffer NewSize(size_t capacity);
// Empty, unmanaged, over `storage`.
IOBuffer With(std::span<uint8_t> storage);
// Unmanaged, content exactly `bytes`.
IOBuffer As(std::span<uint8_t> bytes);
// Releases each buffer in order.
void ReleaseMulti(std::vector<IOBuffer>& buffers);
// Aborts the process with the first error present (writes into sized buffers cannot fail).
void Must(std::span<const Status> results);

// The allocator that managed buffers take storage from; the process-wide pool allocator
// unless replaced. Replacing it is for start-up only (not synchronised with live buffers,
// which give their storage to whichever allocator is installed when they are released).
pool::Allocator& DefaultAllocator();
void SetDefaultAllocator(pool::Allocator* allocator);

}  // namespace tessik::buf
