#include "transport/sudoku/obfs/sudoku/conn.h"

namespace tessik::sudoku {

namespace {

constexpr size_t kRawReadSize = 32768;

const Error& errMapMiss() {
  static const Error& e = *new Error(Error::Sentinel("INVALID_SUDOKU_MAP_MISS"));
  return e;
}

// The 24 orders of four items, lexicographic.
const std::array<std::array<uint8_t, 4>, 24>& hintOrders() {
  static const auto orders = [] {
    std::array<std::array<uint8_t, 4>, 24> out{};
    std::array<uint8_t, 4> p = {0, 1, 2, 3};
    size_t i = 0;
    do out[i++] = p;
    while (std::next_permutation(p.begin(), p.end()));
    return out;
  }();
  return orders;
}

}  // namespace

size_t pendingBuffer::take(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), size());
  std::memcpy(out.data(), data.data() + off, n);
  off += n;
  if (off == data.size()) {
    data.clear();
    off = 0;
  }
  return n;
}

uint64_t pickPaddingThreshold(randomSource* rng, int paddingMin, int paddingMax) {
  if (rng == nullptr) return 0;
  int lo = std::max(paddingMin, 0);
  int hi = std::max(paddingMax, lo);
  lo = std::min(lo, 100);
  hi = std::min(hi, 100);
  const uint64_t minT = (uint64_t(lo) << 32) / 100;
  const uint64_t maxT = (uint64_t(hi) << 32) / 100;
  if (maxT > minT) return minT + ((uint64_t{rng->Uint32()} * (maxT - minT)) >> 32);
  return minT;
}

bool shouldPad(randomSource& rng, uint64_t threshold) {
  if (threshold == 0) return false;
  if (threshold >= (uint64_t{1} << 32)) return true;
  return rng.Uint32() < threshold;
}

Conn::Conn(std::unique_ptr<net::Conn> inner, std::shared_ptr<const Table> table, int paddingMin,
           int paddingMax, bool record)
    : CodecConn(std::move(inner)),
      table_(std::move(table)),
      rawBuf_(kRawReadSize),
      rng_(newSeededRand()) {
  pendingData_.data.reserve(4096);
  writeBuf_.reserve(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_.get(), paddingMin, paddingMax);
  if (record) {
    recorder_ = std::make_unique<std::vector<uint8_t>>();
    recording_ = true;
  }
}

net::Awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  const size_t need = 6 * p.size() + 1;
  if (writeBuf_.capacity() < need) writeBuf_.reserve(need);
  writeBuf_.clear();
  const auto& pool = table_->PaddingPool;
  const int poolSize = static_cast<int>(pool.size());
  sudokuRand& rng = *rng_;
  const auto& orders = hintOrders();
  for (uint8_t b : p) {
    if (shouldPad(rng, paddingThreshold_)) writeBuf_.push_back(pool[rng.Intn(poolSize)]);
    const auto& encodings = table_->EncodeTable[b];
    const Encoding& e = encodings[rng.Intn(static_cast<int>(encodings.size()))];
    const auto& order = orders[rng.Intn(24)];
    for (int j = 0; j < 4; ++j) {
      if (shouldPad(rng, paddingThreshold_)) writeBuf_.push_back(pool[rng.Intn(poolSize)]);
      writeBuf_.push_back(e[order[j]]);
    }
  }
  if (shouldPad(rng, paddingThreshold_)) writeBuf_.push_back(pool[rng.Intn(poolSize)]);
  auto sent = co_await inner_->Write(writeBuf_);
  if (!sent) co_return Fail(sent.error());
  co_return p.size();
}

net::Awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buffer) {
  if (pendingData_.size() > 0) co_return pendingData_.take(buffer);
  if (failed_) co_return Fail(*failed_);
  const auto& hintTable = table_->layout->hintTable;
  for (;;) {
    auto got = co_await inner_->Read(rawBuf_);
    if (!got) {
      if (pendingData_.size() > 0) co_return pendingData_.take(buffer);
      co_return Fail(got.error());
    }
    const size_t n = *got;
    if (n > 0 && recording_.load(std::memory_order_acquire)) {
      std::lock_guard lock(recordLock_);
      if (recording_ && recorder_)
        recorder_->insert(recorder_->end(), rawBuf_.begin(), rawBuf_.begin() + n);
    }
    for (size_t i = 0; i < n; ++i) {
      const uint8_t x = rawBuf_[i];
      if (!hintTable[x]) continue;
      hintBuf_[hintCount_++] = x;
      if (hintCount_ < 4) continue;
      hintCount_ = 0;
      const int v =
          table_->Decode(packHintsToKey(hintBuf_[0], hintBuf_[1], hintBuf_[2], hintBuf_[3]));
      if (v < 0) {
        // The stream is out of step: bytes decoded before the miss are dropped with it.
        failed_ = errMapMiss();
        co_return Fail(*failed_);
      }
      auto& d = pendingData_.data;
      if (d.size() == d.capacity() && pendingData_.off > 0) {
        d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(pendingData_.off));
        pendingData_.off = 0;
      }
      d.push_back(static_cast<uint8_t>(v));
    }
    if (pendingData_.size() > 0) co_return pendingData_.take(buffer);
  }
}

void Conn::StopRecording() {
  std::lock_guard lock(recordLock_);
  recording_ = false;
  recorder_.reset();
}

std::vector<uint8_t> Conn::GetBufferedAndRecorded() {
  // Raw bytes are decoded as soon as they are read, so nothing sits read-ahead beyond what
  // the recorder holds.
  std::lock_guard lock(recordLock_);
  if (!recorder_) return {};
  return *recorder_;
}

PackedConn::PackedConn(std::unique_ptr<net::Conn> inner, std::shared_ptr<const Table> table,
                       int paddingMin, int paddingMax)
    : CodecConn(std::move(inner)),
      table_(std::move(table)),
      layout_(table_->layout.get()),
      rawBuf_(kRawReadSize),
      rng_(newSeededRand()) {
  pendingData_.data.reserve(4096);
  writeBuf_.reserve(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_.get(), paddingMin, paddingMax);
  padMarker_ = layout_->padMarker;
  for (uint8_t b : table_->PaddingPool) {
    if (b != padMarker_) padPool_.push_back(b);
  }
}

void PackedConn::maybePad() {
  if (shouldPad(*rng_, paddingThreshold_)) {
    writeBuf_.push_back(padPool_[rng_->Intn(static_cast<int>(padPool_.size()))]);
  }
}

void PackedConn::push(uint8_t b) {
  bitBuf_ = (bitBuf_ << 8) | b;
  bitCount_ += 8;
  while (bitCount_ >= 6) {
    bitCount_ -= 6;
    maybePad();
    emit(static_cast<uint32_t>(bitBuf_ >> bitCount_));
    bitBuf_ &= (uint64_t{1} << bitCount_) - 1;
  }
}

void PackedConn::finishGroup() {
  emit(static_cast<uint32_t>(bitBuf_ << (6 - bitCount_)));
  writeBuf_.push_back(padMarker_);
  bitBuf_ = 0;
  bitCount_ = 0;
}

net::Awaitable<Result<size_t>> PackedConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  const size_t need = 3 * p.size() / 2 + 32;
  if (writeBuf_.capacity() < need) writeBuf_.reserve(need);
  writeBuf_.clear();
  sudokuRand& rng = *rng_;
  const int poolSize = static_cast<int>(padPool_.size());
  // The first bytes are broken up by padding whatever the rate, so the start of a downlink
  // never shows a bare run of group bytes.
  writeBuf_.push_back(padPool_[rng.Intn(poolSize)]);
  if (rng.Intn(2) == 1) writeBuf_.push_back(padPool_[rng.Intn(poolSize)]);
  int k = rng.Intn(2) + 1;
  size_t i = 0;
  const size_t prefix = std::min<size_t>(p.size(), 14);
  for (int since = 0; i < prefix; ++i) {
    push(p[i]);
    if (++since == k) {
      writeBuf_.push_back(padPool_[rng.Intn(poolSize)]);
      k = rng.Intn(2) + 1;
      since = 0;
    }
  }
  for (; bitCount_ > 0 && i < p.size(); ++i) push(p[i]);
  const auto& enc = layout_->encodeGroup;
  if (paddingThreshold_ == 0) {
    // The common case without padding: four group bytes per three input bytes.
    const size_t start = writeBuf_.size();
    const size_t triples = (p.size() - i) / 3;
    writeBuf_.resize(start + triples * 4);
    uint8_t* out = writeBuf_.data() + start;
    for (size_t t = 0; t < triples; ++t, i += 3, out += 4) {
      const uint8_t a = p[i], b = p[i + 1], c = p[i + 2];
      out[0] = enc[a >> 2];
      out[1] = enc[((a << 4) & 0x3F) | (b >> 4)];
      out[2] = enc[((b << 2) & 0x3F) | (c >> 6)];
      out[3] = enc[c & 0x3F];
    }
  } else {
    for (; p.size() - i >= 3; i += 3) {
      const uint8_t a = p[i], b = p[i + 1], c = p[i + 2];
      maybePad();
      emit(a >> 2);
      maybePad();
      emit(((a << 4) & 0x3F) | (b >> 4));
      maybePad();
      emit(((b << 2) & 0x3F) | (c >> 6));
      maybePad();
      emit(c & 0x3F);
    }
  }
  for (; i < p.size(); ++i) push(p[i]);
  if (bitCount_ > 0) {
    maybePad();
    finishGroup();
  }
  maybePad();
  auto sent = co_await inner_->Write(writeBuf_);
  if (!sent) co_return Fail(sent.error());
  co_return p.size();
}

net::Awaitable<Status> PackedConn::Flush() {
  writeBuf_.clear();
  if (bitCount_ > 0) finishGroup();
  maybePad();
  if (writeBuf_.empty()) co_return Status{};
  auto sent = co_await inner_->Write(writeBuf_);
  if (!sent) co_return Fail(sent.error());
  co_return Status{};
}

net::Awaitable<Result<size_t>> PackedConn::Read(std::span<uint8_t> buffer) {
  if (pendingData_.size() > 0) co_return pendingData_.take(buffer);
  if (failed_) co_return Fail(*failed_);
  const auto& hintTable = layout_->hintTable;
  const auto& groupValid = layout_->groupValid;
  const auto& decode = layout_->decodeGroup;
  for (;;) {
    auto got = co_await inner_->Read(rawBuf_);
    if (!got) {
      readBitBuf_ = 0;
      readBits_ = 0;
      if (pendingData_.size() > 0) co_return pendingData_.take(buffer);
      co_return Fail(got.error());
    }
    auto& d = pendingData_.data;
    for (size_t i = 0; i < *got; ++i) {
      const uint8_t x = rawBuf_[i];
      if (hintTable[x]) {
        if (!groupValid[x]) {
          failed_ = errMapMiss();
          co_return Fail(*failed_);
        }
        readBitBuf_ = (readBitBuf_ << 6) | decode[x];
        readBits_ += 6;
        if (readBits_ >= 8) {
          readBits_ -= 8;
          if (d.size() == d.capacity() && pendingData_.off > 0) {
            d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(pendingData_.off));
            pendingData_.off = 0;
          }
          d.push_back(static_cast<uint8_t>(readBitBuf_ >> readBits_));
          readBitBuf_ &= (uint64_t{1} << readBits_) - 1;
        }
      } else if (x == padMarker_) {
        readBitBuf_ = 0;
        readBits_ = 0;
      }
    }
    if (pendingData_.size() > 0) co_return pendingData_.take(buffer);
  }
}

std::unique_ptr<Conn> NewConn(std::unique_ptr<net::Conn> inner, std::shared_ptr<const Table> table,
                              int paddingMin, int paddingMax, bool record) {
  return std::make_unique<Conn>(std::move(inner), std::move(table), paddingMin, paddingMax, record);
}

std::unique_ptr<PackedConn> NewPackedConn(std::unique_ptr<net::Conn> inner,
                                          std::shared_ptr<const Table> table, int paddingMin,
                                          int paddingMax) {
  return std::make_unique<PackedConn>(std::move(inner), std::move(table), paddingMin, paddingMax);
}

}  // namespace tessik::sudoku
