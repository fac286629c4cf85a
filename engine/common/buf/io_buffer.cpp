#include "common/buf/io_buffer.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace tessik::buf {

namespace {
std::atomic<pool::Allocator*> g_allocator{nullptr};
}  // namespace

pool::Allocator& DefaultAllocator() {
  pool::Allocator* a = g_allocator.load(std::memory_order_acquire);
  return a != nullptr ? *a : pool::Default();
}

void SetDefaultAllocator(pool::Allocator* allocator) {
  g_allocator.store(allocator, std::memory_order_release);
}

IOBuffer IOBuffer::New(size_t capacity) {
  IOBuffer b;
  if (capacity == 0) return b;
  if (capacity >= pool::kMaxClassSize) {
    b.data_ = static_cast<uint8_t*>(std::calloc(1, capacity));
    if (b.data_ == nullptr) {
      std::fputs("buffer: out of memory\n", stderr);
      std::abort();
    }
    b.owned_ = true;
  } else {
    pool::Slice s = DefaultAllocator().Get(static_cast<int64_t>(capacity));
    b.data_ = s.data;
    b.managed_ = true;
    // The whole class block is given back on release; only `capacity` bytes are usable.
    b.pool_cap_ = s.cap;
  }
  b.raw_cap_ = capacity;
  b.cap_ = capacity;
  return b;
}

IOBuffer IOBuffer::Over(std::span<uint8_t> storage) {
  IOBuffer b;
  b.data_ = storage.data();
  b.raw_cap_ = b.cap_ = storage.size();
  return b;
}

IOBuffer IOBuffer::View(std::span<uint8_t> bytes) {
  IOBuffer b = Over(bytes);
  b.end_ = bytes.size();
  return b;
}

IOBuffer IOBuffer::Adopt(pool::Slice slice) {
  IOBuffer b;
  if (slice.cap == 0) return b;
  b.data_ = slice.data;
  b.raw_cap_ = b.cap_ = slice.cap;
  b.pool_cap_ = slice.cap;
  b.managed_ = true;
  return b;
}

std::span<uint8_t> IOBuffer::Extend(size_t n) {
  assert(n <= FreeLen());
  std::span<uint8_t> out{data_ + end_, n};
  end_ += n;
  return out;
}

std::span<uint8_t> IOBuffer::ExtendHeader(size_t n) {
  assert(n <= start_);
  start_ -= n;
  return {data_ + start_, n};
}

size_t IOBuffer::Write(std::span<const uint8_t> bytes) {
  size_t n = std::min(bytes.size(), FreeLen());
  if (n > 0) std::memcpy(data_ + end_, bytes.data(), n);
  end_ += n;
  return n;
}

size_t IOBuffer::Read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), Len());
  if (n > 0) std::memcpy(out.data(), data_ + start_, n);
  start_ += n;
  return n;
}

void IOBuffer::Advance(size_t n) {
  assert(n <= Len());
  start_ += n;
}

void IOBuffer::Truncate(size_t n) {
  assert(n <= Len());
  end_ = start_ + n;
}

void IOBuffer::Resize(size_t start, size_t end) {
  assert(start <= end && end <= cap_);
  start_ = start;
  end_ = end;
}

void IOBuffer::Reserve(size_t n) {
  assert(n <= cap_ - end_);
  cap_ -= n;
}

void IOBuffer::OverCap(size_t n) {
  assert(cap_ + n <= raw_cap_);
  cap_ += n;
}

void IOBuffer::Release() {
  if (refs_ > 0) return;
  if (data_ != nullptr) {
    if (managed_) {
      (void)DefaultAllocator().Put(pool::Slice{data_, 0, pool_cap_});
    } else if (owned_) {
      std::free(data_);
    }
  }
  data_ = nullptr;
  raw_cap_ = cap_ = start_ = end_ = pool_cap_ = 0;
  managed_ = owned_ = false;
}

pool::Slice IOBuffer::Detach() {
  pool::Slice s{data_, Len(), managed_ ? pool_cap_ : raw_cap_};
  data_ = nullptr;
  raw_cap_ = cap_ = start_ = end_ = pool_cap_ = 0;
  managed_ = owned_ = false;
  refs_ = 0;
  return s;
}

void IOBuffer::MoveFrom(IOBuffer& other) noexcept {
  data_ = other.data_;
  raw_cap_ = other.raw_cap_;
  cap_ = other.cap_;
  pool_cap_ = other.pool_cap_;
  start_ = other.start_;
  end_ = other.end_;
  refs_ = other.refs_;
  managed_ = other.managed_;
  owned_ = other.owned_;
  other.data_ = nullptr;
  other.raw_cap_ = other.cap_ = other.pool_cap_ = other.start_ = other.end_ = 0;
  other.refs_ = 0;
  other.managed_ = other.owned_ = false;
}

IOBuffer NewPacket() {
  return IOBuffer::New(16384);
}
IOBuffer NewSize(size_t capacity) {
  return IOBuffer::New(capacity);
}
IOBuffer With(std::span<uint8_t> storage) {
  return IOBuffer::Over(storage);
}
IOBuffer As(std::span<uint8_t> bytes) {
  return IOBuffer::View(bytes);
}

void ReleaseMulti(std::vector<IOBuffer>& buffers) {
  for (auto& b : buffers) b.Release();
}

void Must(std::span<const Status> results) {
  for (const auto& r : results) {
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      std::abort();
    }
  }
}

}  // namespace tessik::buf
