// The stream buffers and the waiting primitive of the QUIC layer.

#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "component/quic/conn_impl.h"

namespace tessik::quic::detail {

Task<bool> Signal::Wait(net::Deadline deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline == net::kNoDeadline ? asio::steady_timer::time_point::max() : deadline);
  // Unlisted also when the coroutine is destroyed while it waits (its worker stopped).
  struct Listed {
    std::vector<asio::steady_timer*>& list;
    asio::steady_timer* timer;
    ~Listed() { std::erase(list, timer); }
  } listed{waiters_, &timer};
  waiters_.push_back(&timer);
  auto [ec] = co_await PooledDirect{[&](auto&& token) {
    return timer.async_wait(std::forward<decltype(token)>(token));
  }};
  co_return ec == asio::error::operation_aborted;
}

const Error& ErrWaitCancelled() {
  static const Error& e = *new Error(Error::Sentinel("quic: wait canceled"));
  return e;
}

// A woken waiter leaves the list at once, so that a second notification before it runs wakes
// the next one.
void Signal::Notify() {
  // A cancelled timer's waiter runs later, never here: the list is walked and emptied in place
  // and keeps its storage for the next waits.
  for (auto* t : waiters_) t->cancel();
  waiters_.clear();
}

void Signal::NotifyFirst(size_t n) {
  n = std::min(n, waiters_.size());
  for (size_t i = 0; i < n; ++i) waiters_[i]->cancel();
  waiters_.erase(waiters_.begin(), waiters_.begin() + static_cast<std::ptrdiff_t>(n));
}

void RecvBuffer::Insert(uint64_t offset, std::span<const uint8_t> data) {
  uint64_t end = offset + data.size();
  if (end > highest) highest = end;
  uint64_t contiguous = ContiguousEnd();
  if (end <= contiguous) return;
  if (offset > contiguous) {
    auto& slot = pending[offset];
    if (slot.size() < data.size()) slot.assign(data.begin(), data.end());
    return;
  }
  size_t skip = static_cast<size_t>(contiguous - offset);
  if (readyStart > 0 && readyStart >= ready.size() / 2) {
    ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(readyStart));
    readyStart = 0;
  }
  ready.insert(ready.end(), data.begin() + static_cast<std::ptrdiff_t>(skip), data.end());
  // Later pieces that now follow on.
  while (!pending.empty()) {
    auto it = pending.begin();
    uint64_t c = ContiguousEnd();
    if (it->first > c) break;
    uint64_t e = it->first + it->second.size();
    if (e > c) {
      size_t s = static_cast<size_t>(c - it->first);
      ready.insert(ready.end(), it->second.begin() + static_cast<std::ptrdiff_t>(s),
                   it->second.end());
    }
    pending.erase(it);
  }
}

size_t RecvBuffer::Take(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), Available());
  if (n == 0) return 0;
  std::memcpy(out.data(), ready.data() + readyStart, n);
  readyStart += n;
  readOffset += n;
  if (readyStart == ready.size()) {
    ready.clear();
    readyStart = 0;
  }
  return n;
}

size_t RecvBuffer::PeekInto(std::span<uint8_t> out) const {
  size_t n = std::min(out.size(), Available());
  if (n > 0) std::memcpy(out.data(), ready.data() + readyStart, n);
  return n;
}

bool SendBuffer::Keeps(const buf::IOBuffer& block) {
  return block.Managed() && block.Holders() == 0 && block.Len() >= kMinKeptBlock &&
         2 * block.Len() >= block.RawCap();
}

void SendBuffer::Push(buf::IOBuffer bytes) {
  if (tail_ - head_ == ring_.size()) {
    std::vector<Block> bigger(ring_.empty() ? 4 : 2 * ring_.size());
    for (uint64_t i = head_; i < tail_; ++i) {
      bigger[i & (bigger.size() - 1)] = std::move(At(i));
    }
    ring_ = std::move(bigger);
  }
  Block& b = At(tail_++);
  b.offset = end_;
  end_ += bytes.Len();
  b.bytes = std::move(bytes);
}

void SendBuffer::Append(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (head_ == tail_ || At(tail_ - 1).bytes.FreeLen() == 0) {
      // Sized to what the stream has queued: a busy one copies into the largest blocks, one
      // that sends a little now and then holds little.
      size_t want = std::max<size_t>(bytes.size(), Unacked());
      want = std::clamp<size_t>(std::bit_ceil(want), 4096, kChunk);
      Push(buf::IOBuffer::Adopt(buf::DefaultAllocator().Get(static_cast<int64_t>(want))));
    }
    size_t n = At(tail_ - 1).bytes.Write(bytes);
    end_ += n;
    bytes = bytes.subspan(n);
  }
}

void SendBuffer::AppendBlock(buf::IOBuffer block) {
  if (block.IsEmpty()) return;
  // Bytes that fit behind the last block are copied there rather than kept in a block of
  // their own.
  const bool fits = head_ != tail_ && At(tail_ - 1).bytes.FreeLen() >= block.Len();
  if (!Keeps(block) || (fits && block.Len() < kMinKeptBlock * 4)) {
    Append(block.Bytes());
    block.Release();
    return;
  }
  Push(std::move(block));
}

uint64_t SendBuffer::Find(uint64_t offset) const {
  uint64_t i = hint_;
  if (i >= head_ && i < tail_ && At(i).offset <= offset) {
    // New bytes go out in order: the block of the last slice, or the one after it.
    if (offset - At(i).offset < At(i).bytes.Len()) return i;
    if (++i < tail_ && offset - At(i).offset < At(i).bytes.Len()) return hint_ = i;
  }
  uint64_t lo = head_, hi = tail_;  // the last block that starts at or before `offset`
  while (hi - lo > 1) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (At(mid).offset <= offset) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hint_ = lo;
}

std::span<const uint8_t> SendBuffer::Slice(uint64_t offset, uint64_t length) const {
  if (offset < base || offset >= end_ || length == 0) return {};
  const Block& b = At(Find(offset));
  auto bytes = b.bytes.Bytes().subspan(static_cast<size_t>(offset - b.offset));
  return bytes.first(static_cast<size_t>(std::min<uint64_t>(length, bytes.size())));
}

void SendBuffer::Ack(uint64_t offset, uint64_t length) {
  lost.Remove(offset, offset + length);
  if (offset + length <= base) return;  // again, or already dropped
  uint64_t done = 0;
  if (offset <= base && acked.Empty()) {
    // Acknowledged in order, the usual case: no range to keep.
    done = offset + length;
  } else {
    acked.Insert(offset, offset + length);
    done = acked.ContiguousEnd(base);
  }
  if (done <= base) return;
  base = std::min(done, end_);
  acked.DropBelow(base);
  // Blocks wholly acknowledged go back (the last one too, room behind it and all).
  while (head_ != tail_ && At(head_).offset + At(head_).bytes.Len() <= base) {
    At(head_++).bytes.Release();
  }
}

}  // namespace tessik::quic::detail
