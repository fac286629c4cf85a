// The stream buffers and the waiting primitive of the QUIC layer.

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
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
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

void SendBuffer::Append(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    size_t used = (head_ + size_) % kChunk;
    if (used == 0 && head_ + size_ == chunks_.size() * kChunk) {
      chunks_.emplace_back(kChunk);
    }
    size_t n = std::min(bytes.size(), kChunk - used);
    std::memcpy(chunks_.back().data() + used, bytes.data(), n);
    size_ += n;
    bytes = bytes.subspan(n);
  }
}

std::span<const uint8_t> SendBuffer::Slice(uint64_t offset, uint64_t length) const {
  size_t at = head_ + static_cast<size_t>(offset - base);
  size_t inChunk = at % kChunk;
  size_t n = static_cast<size_t>(std::min<uint64_t>(length, kChunk - inChunk));
  n = std::min<size_t>(n, static_cast<size_t>(End() - offset));
  if (n == 0) return {};
  return {chunks_[at / kChunk].data() + inChunk, n};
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
  size_t n = static_cast<size_t>(std::min<uint64_t>(done - base, size_));
  base += n;
  size_ -= n;
  head_ += n;
  acked.DropBelow(base);
  while (head_ >= kChunk || (size_ == 0 && !chunks_.empty())) {
    chunks_.pop_front();
    head_ = head_ >= kChunk ? head_ - kChunk : 0;
  }
}

}  // namespace tessik::quic::detail
