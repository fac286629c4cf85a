#pragma once
// DATA that arrived before its stream's reader asked for it, left where the connection read it
// when it can be: a read buffer that a stream still holds bytes of is not read into again (the
// connection reads into another one), so each such byte is copied once, into the reader's
// buffer, instead of into the stream first and out again. Bytes outside the connection's
// current buffer, short ones, and those arriving while every buffer is held are copied.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace tessik::h2 {

using ReadChunk = std::vector<uint8_t>;

// The connection's read buffers. Touched only by its reading loop (and the callbacks of the
// session it feeds); streams hold buffers by reference count, from any thread.
class ReadBuffers {
 public:
  // At most `max` buffers are held at once: bounds what a stream's short unread bytes can pin.
  explicit ReadBuffers(size_t chunk, size_t max = 8) : chunk_(chunk), max_(max) {}

  // The buffer for the next read: one no stream holds bytes of, or a new one while fewer than
  // the most exist; else the spare one, whose bytes streams copy.
  std::span<uint8_t> Next() {
    current_ = nullptr;
    for (auto& b : pool_) {
      // Only this pool and the streams hold buffers, and only this loop hands them out: a count
      // of one cannot grow meanwhile.
      if (b.use_count() == 1) {
        current_ = b;
        break;
      }
    }
    if (!current_ && pool_.size() < max_) {
      current_ = pool_.emplace_back(std::make_shared<ReadChunk>(chunk_));
    }
    if (!current_) {
      spare_.resize(chunk_);
      return spare_;
    }
    return *current_;
  }
  // Every buffer holds bytes a stream has not read yet, so Next() would hand out the spare one
  // and each byte read into it is copied once more. A reading loop yields before then: the
  // readers on its own worker (a relay there takes a tunnel's bytes) run meanwhile and mostly
  // free a buffer; without that the loop reads on while the socket has bytes, up to the whole
  // stream window, and only the first few buffers' worth is left in place.
  bool AllHeld() const {
    if (pool_.size() < max_) return false;
    for (const auto& b : pool_) {
      if (b.use_count() == 1) return false;
    }
    return true;
  }
  // The buffer of the last Next(); null for the spare one.
  const std::shared_ptr<ReadChunk>& Current() const { return current_; }

 private:
  size_t chunk_;
  size_t max_;
  std::vector<std::shared_ptr<ReadChunk>> pool_;
  std::shared_ptr<ReadChunk> current_;
  std::vector<uint8_t> spare_;
};

// One stream's received, unread bytes, in order. Guarded by the connection's mutex.
class Received {
 public:
  // Appends `data`, held in `chunk` (the connection's current read buffer, may be null) when it
  // lies there and is long enough to be worth a buffer.
  void Add(const std::shared_ptr<ReadChunk>& chunk, const uint8_t* data, size_t len) {
    if (len == 0) return;
    size_ += len;
    if (chunk && len >= kMinHeld && data >= chunk->data() &&
        data + len <= chunk->data() + chunk->size()) {
      pieces_.push_back({chunk, static_cast<size_t>(data - chunk->data()), len, false});
      return;
    }
    if (pieces_.empty() || !pieces_.back().owned) {
      pieces_.push_back({std::make_shared<ReadChunk>(), 0, 0, true});
    }
    Piece& tail = pieces_.back();
    tail.buf->insert(tail.buf->end(), data, data + len);
    tail.len += len;
  }

  // Moves up to out.size() bytes into `out`; returns how many.
  size_t TakeInto(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size() && !pieces_.empty()) {
      Piece& p = pieces_.front();
      size_t n = std::min(out.size() - done, p.len);
      std::memcpy(out.data() + done, p.buf->data() + p.off, n);
      done += n;
      p.off += n;
      p.len -= n;
      if (p.len == 0) pieces_.pop_front();
    }
    size_ -= done;
    return done;
  }

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear() {
    pieces_.clear();
    size_ = 0;
  }

 private:
  // Shorter bytes are copied: they would pin a whole read buffer.
  static constexpr size_t kMinHeld = 2048;
  struct Piece {
    std::shared_ptr<ReadChunk> buf;
    size_t off = 0;
    size_t len = 0;
    bool owned = false;  // a copy of its own, that later short bytes are appended to
  };
  std::deque<Piece> pieces_;
  size_t size_ = 0;
};

}  // namespace tessik::h2
