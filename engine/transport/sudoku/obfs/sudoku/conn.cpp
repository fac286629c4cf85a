#include "transport/sudoku/obfs/sudoku/conn.h"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include "common/net/socket_conn.h"

namespace tessik::sudoku {

namespace {

const Error& errMapMiss() {
  static const Error& e = *new Error(Error::Sentinel("INVALID_SUDOKU_MAP_MISS"));
  return e;
}

// A lookup miss puts the stream out of step for good: every later read fails the same way.
const Error& failForGood(std::optional<Error>& failed) {
  failed = errMapMiss();
  return *failed;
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

// The most bytes n raw bytes can decode to, with `held` hints carried in.
size_t hintOutputBound(size_t n, int held) {
  return (n + static_cast<size_t>(held)) / 4 + 1;
}

// For the padded hint reader: which bytes of 16 are hints, as a bit mask, given the
// layout's mask test and at most one hint byte that fails it (ascii's 0x0A).
struct hintClassifier {
  bool usable = false;  // false: the layout needs its hint table byte by byte
  uint8_t mask = 0, value = 0;
  bool hasExtra = false;
  uint8_t extra = 0;
};

hintClassifier classifierOf(const ByteLayout& layout) {
  hintClassifier c{true, layout.hintMask, layout.hintValue};
  int extras = 0;
  for (int b = 0; b < 256; ++b) {
    const bool passes = (b & layout.hintMask) == layout.hintValue;
    if (passes && !layout.hintTable[b]) return {};
    if (!passes && layout.hintTable[b]) {
      c.hasExtra = true;
      c.extra = static_cast<uint8_t>(b);
      ++extras;
    }
  }
  if (extras > 1) return {};
  return c;
}

// For each 8-bit lane mask: the lanes set, in order, as byte indices, and how many.
struct compactTables {
  std::array<uint64_t, 256> order{};
  std::array<uint8_t, 256> count{};
};
const compactTables& compaction() {
  static const auto t = [] {
    compactTables out;
    for (int m = 0; m < 256; ++m) {
      uint64_t order = 0;
      int k = 0;
      for (int lane = 0; lane < 8; ++lane) {
        if (m & (1 << lane)) order |= uint64_t(lane) << (8 * k++);
      }
      out.order[m] = order;
      out.count[m] = static_cast<uint8_t>(k);
    }
    return out;
  }();
  return t;
}

// Gathers the hints of raw[0, n) sixteen bytes at a time, dropping padding with one byte
// shuffle per eight lanes instead of a step per byte; into g at j (room for j + n + 8).
// Returns how many raw bytes it took (a multiple of 16).
[[gnu::target("ssse3")]] size_t gatherHintsSsse3(const hintClassifier& c, const uint8_t* raw,
                                                 size_t n, uint8_t* g, size_t& j) {
  const compactTables& t = compaction();
  const __m128i mask = _mm_set1_epi8(static_cast<char>(c.mask));
  const __m128i value = _mm_set1_epi8(static_cast<char>(c.value));
  const __m128i extra = _mm_set1_epi8(static_cast<char>(c.extra));
  const __m128i high = _mm_set1_epi8(8);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
    __m128i hit = _mm_cmpeq_epi8(_mm_and_si128(v, mask), value);
    if (c.hasExtra) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, extra));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (m == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(g + j), v);
      j += 16;
      continue;
    }
    const unsigned lo = m & 0xFF, hi = m >> 8;
    const __m128i order = _mm_add_epi8(
        _mm_set_epi64x(static_cast<int64_t>(t.order[hi]), static_cast<int64_t>(t.order[lo])),
        _mm_unpacklo_epi64(_mm_setzero_si128(), high));
    const __m128i packed = _mm_shuffle_epi8(v, order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(g + j), packed);
    j += t.count[lo];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(g + j), _mm_unpackhi_epi64(packed, packed));
    j += t.count[hi];
  }
  return i;
}

// The hint reader's loop, out of the coroutine for the reason given at decodeGroups. Hints
// are first gathered without branches (padding is skipped by the length step alone), then
// decoded four at a time into out (room for hintOutputBound). Returns the end of the bytes
// written, or nullptr on a group that no byte value has.
uint8_t* decodeHints(const Table& table, const uint8_t* raw, size_t n,
                     std::array<uint8_t, 4>& hints, int& count, uint8_t* out) {
  const ByteLayout& layout = *table.layout;
  const auto& hintTable = layout.hintTable;
  // Eight bytes that all pass the layout's mask test are eight hints, copied in one move: at
  // padding 0 nearly every word is. Layouts whose mask test also passes a byte that is no hint
  // take the byte loop alone (a mask of 0 against a value of 1 never passes).
  static constexpr uint64_t kLanes = 0x0101010101010101ULL;
  const bool exact = [&] {
    for (int b = 0; b < 256; ++b)
      if ((b & layout.hintMask) == layout.hintValue && !hintTable[b]) return false;
    return true;
  }();
  const uint64_t mask8 = exact ? kLanes * layout.hintMask : 0;
  const uint64_t value8 = exact ? kLanes * layout.hintValue : 1;
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  const hintClassifier classifier = ssse3 ? classifierOf(layout) : hintClassifier{};
  constexpr size_t kBlock = 1024;
  std::array<uint8_t, kBlock + 8> gathered;
  std::array<uint64_t, (kBlock + 8) / 4> keys;
  std::array<uint32_t, (kBlock + 8) / 4> slots;
  size_t held = static_cast<size_t>(count);
  std::copy_n(hints.begin(), held, gathered.begin());
  for (size_t base = 0; base < n; base += kBlock) {
    const size_t m = std::min(kBlock, n - base);
    size_t j = held;
    size_t i =
        classifier.usable ? gatherHintsSsse3(classifier, raw + base, m, gathered.data(), j) : 0;
    for (; i + 8 <= m; i += 8) {
      uint64_t word;
      std::memcpy(&word, raw + base + i, 8);
      if (((word & mask8) ^ value8) == 0) {
        std::memcpy(gathered.data() + j, &word, 8);
        j += 8;
        continue;
      }
      for (size_t k = 0; k < 8; ++k) {
        const uint8_t x = raw[base + i + k];
        gathered[j] = x;
        j += hintTable[x];
      }
    }
    for (; i < m; ++i) {
      const uint8_t x = raw[base + i];
      gathered[j] = x;
      j += hintTable[x];
    }
    const size_t whole = j / 4 * 4;
    // The sets' slots first, then their values: the second pass is loads from the large
    // table alone, which the core can then keep many of in flight (a step doing both waited
    // on one cache miss at a time).
    const size_t sets = whole / 4;
    for (size_t k = 0; k < sets; ++k) {
      const uint8_t* h = gathered.data() + 4 * k;
      keys[k] = table.HintSetKey(h[0], h[1], h[2], h[3]);
      slots[k] = table.SlotOf(keys[k]);
    }
    bool miss = false;
    for (size_t k = 0; k < sets; ++k) {
      const int v = table.ValueAt(keys[k], slots[k]);
      miss |= v < 0;
      *out++ = static_cast<uint8_t>(v);
    }
    if (miss) return nullptr;
    held = j - whole;
    std::copy_n(gathered.begin() + whole, held, gathered.begin());
  }
  std::copy_n(gathered.begin(), held, hints.begin());
  count = static_cast<int>(held);
  return out;
}

// The packed reader's hot loop, kept out of the coroutine: its byte stores could alias the
// coroutine frame's variables and force a reload of each on every byte. On a group boundary it
// takes eight wire bytes at a time while all are groups (the stream without padding), as six
// bytes stored in one eight-byte write: out needs kGroupSlack bytes of room beyond the most
// these groups can make. Returns the end of the bytes written, or nullptr on a byte without a
// group value. Aligned so that its loop sits the same way in every build: where an edit
// elsewhere in this file left it moved its rate by 5-8 %.
constexpr size_t kGroupSlack = 8;
[[gnu::aligned(64)]] uint8_t* decodeGroups(const ByteLayout& layout, const uint8_t* cls,
                                           const uint8_t* raw, size_t n, uint8_t* out,
                                           uint64_t& bitsState, int& countState) {
  const auto& lane = layout.groupLanes;
  auto four = [&](const uint8_t* q) {
    return lane[0][q[0]] | lane[1][q[1]] | lane[2][q[2]] | lane[3][q[3]];
  };
  uint64_t bits = bitsState;
  int count = countState;
  size_t i = 0;
  while (i < n) {
    if (count == 0) {
      for (; i + 8 <= n; i += 8, out += 6) {
        const uint32_t a = four(raw + i), b = four(raw + i + 4);
        if ((a | b) >> 31) break;
        const uint64_t w = __builtin_bswap64((uint64_t{a} << 40) | (uint64_t{b} << 16));
        std::memcpy(out, &w, 8);
      }
      if (i + 4 <= n) {
        const uint32_t v = four(raw + i);
        if ((v >> 31) == 0) {
          out[0] = static_cast<uint8_t>(v >> 16);
          out[1] = static_cast<uint8_t>(v >> 8);
          out[2] = static_cast<uint8_t>(v);
          out += 3;
          i += 4;
          continue;
        }
      }
      if (i >= n) break;
    }
    const uint8_t c = cls[raw[i++]];
    if (c < 64) {
      bits = (bits << 6) | c;
      count += 6;
      if (count >= 8) {
        count -= 8;
        *out++ = static_cast<uint8_t>(bits >> count);
        bits &= (uint64_t{1} << count) - 1;
      }
    } else if (c == PackedConn::kClassMarker) {
      bits = 0;
      count = 0;
    } else if (c == PackedConn::kClassInvalid) {
      return nullptr;
    }
  }
  bitsState = bits;
  countState = count;
  return out;
}

// Four group bytes per three input bytes, without padding, two table lookups per three bytes
// (the writer's hot path on the packed downlink); out has room for triples * 4.
void encodeTriples(const ByteLayout& layout, const uint8_t* in, size_t triples, uint8_t* out) {
  static_assert(std::endian::native == std::endian::little);
  const uint16_t* pair = layout.encodePair.data();
  auto triple = [](const uint8_t* q) {
    return (uint32_t{q[0]} << 16) | (uint32_t{q[1]} << 8) | q[2];
  };
  size_t t = 0;
  for (; t + 2 <= triples; t += 2, in += 6, out += 8) {
    const uint32_t v0 = triple(in), v1 = triple(in + 3);
    const uint64_t w = uint64_t{pair[v0 >> 12]} | (uint64_t{pair[v0 & 0xFFF]} << 16) |
                       (uint64_t{pair[v1 >> 12]} << 32) | (uint64_t{pair[v1 & 0xFFF]} << 48);
    std::memcpy(out, &w, 8);
  }
  if (t < triples) {
    const uint32_t v = triple(in);
    const uint32_t w = pair[v >> 12] | (uint32_t{pair[v & 0xFFF]} << 16);
    std::memcpy(out, &w, 4);
  }
}

// One read of the stream beneath for a decoder. From the socket beneath straight into the
// thread's scratch, when there is a socket and it has bytes, after one wait for it if need be;
// otherwise through the layers below into the connection's own buffer. The bytes are valid
// until the caller next waits, which it does only after decoding them.
net::Awaitable<Result<std::span<const uint8_t>>> readRaw(socketBeneath& socket, net::Conn* inner,
                                                         rawBuffer& own) {
  for (bool waited = false;;) {
    net::TcpConn* tcp = socket.reader(inner);
    if (tcp == nullptr) break;
    // The previous read's bytes are decoded by now.
    own.release();
    const std::span<uint8_t> scratch = rawBuffer::scratch();
    auto got = tcp->ReadNow(scratch);
    if (!got) co_return Fail(got.error());
    if (*got > 0) co_return std::span<const uint8_t>(scratch.first(*got));
    // Nothing after a wait that said readable: let the layers below wait instead.
    if (waited) break;
    waited = true;
    if (auto ready = co_await tcp->WaitReadableAfterAgain(); !ready) co_return Fail(ready.error());
  }
  const std::span<uint8_t> raw = own.room();
  auto got = co_await inner->Read(raw);
  if (!got) co_return Fail(got.error());
  co_return std::span<const uint8_t>(raw.first(*got));
}

// One read of the socket beneath without waiting, for heldNow: its bytes (valid as readRaw's), or
// none when there is no socket, it has none now or no read may start (a deadline passed: the next
// read finds out for itself, under the deadline then set); a failure of the socket is kept in
// `failed` for the next read to report.
// Only while the socket is backlogged (its last read filled the scratch, which it does again
// then): a reader that keeps up with its sender would only make more and smaller reads.
std::span<const uint8_t> readRawNow(socketBeneath& socket, net::Conn* inner, rawBuffer& own,
                                    std::optional<Error>& failed, bool& backlog) {
  net::TcpConn* tcp = backlog ? socket.reader(inner) : nullptr;
  if (tcp == nullptr || !tcp->CanRead()) return {};
  own.release();
  const std::span<uint8_t> scratch = rawBuffer::scratch();
  auto got = tcp->ReadNow(scratch);
  if (!got) {
    failed = got.error();
    return {};
  }
  backlog = *got == scratch.size();
  return scratch.first(*got);
}

// Sends `bytes` through the socket beneath as far as it takes them at once, the rest through
// the layer below (which waits for room).
net::Awaitable<Status> sendAll(socketBeneath& socket, net::Conn* inner,
                               std::span<const uint8_t> bytes) {
  if (net::TcpConn* tcp = socket.writer(inner)) bytes = bytes.subspan(tcp->WriteNow(bytes));
  if (bytes.empty()) co_return Status{};
  auto sent = co_await inner->Write(bytes);
  if (!sent) co_return Fail(sent.error());
  co_return Status{};
}

// Raw bytes never stay between reads (each read's are decoded before it returns), so with no
// decoded ones held only the socket can bring more.
std::optional<net::Awaitable<Status>> idleWait(socketBeneath& socket, net::Conn* inner,
                                               rawBuffer& own, const pendingBuffer& pending,
                                               bool failed) {
  if (failed || pending.size() > 0) return std::nullopt;
  net::TcpConn* tcp = socket.reader(inner);
  if (tcp == nullptr) return std::nullopt;
  own.release();
  return tcp->WaitReadable();
}

}  // namespace

std::optional<net::Awaitable<Status>> Conn::waitIdle() {
  return idleWait(socket_, inner_.get(), rawBuf_, pendingData_, failed_ || readFailed_);
}

std::optional<net::Awaitable<Status>> PackedConn::waitIdle() {
  return idleWait(socket_, inner_.get(), rawBuf_, pendingData_, failed_ || readFailed_);
}

std::span<const uint8_t> Conn::heldNow(size_t want) {
  // Raw bytes read while recording would have to be recorded: the handshake's reads wait.
  while (pendingData_.size() < want && !failed_ && !readFailed_ &&
         !recording_.load(std::memory_order_acquire)) {
    const std::span<const uint8_t> raw = readRawNow(socket_, inner_.get(), rawBuf_, readFailed_, backlog_);
    if (raw.empty()) break;
    uint8_t* end = decodeHints(*table_, raw.data(), raw.size(), hintBuf_, hintCount_,
                               pendingData_.room(hintOutputBound(raw.size(), hintCount_)));
    if (end == nullptr) {
      failForGood(failed_);
      break;
    }
    pendingData_.commit(end);
  }
  return pendingData_.bytes();
}

std::span<const uint8_t> PackedConn::heldNow(size_t want) {
  while (pendingData_.size() < want && !failed_ && !readFailed_) {
    const std::span<const uint8_t> raw = readRawNow(socket_, inner_.get(), rawBuf_, readFailed_, backlog_);
    if (raw.empty()) break;
    uint8_t* end =
        decodeGroups(*layout_, byteClass_.data(), raw.data(), raw.size(),
                     pendingData_.room(raw.size() * 6 / 8 + 1 + kGroupSlack), readBitBuf_,
                     readBits_);
    if (end == nullptr) {
      failForGood(failed_);
      break;
    }
    pendingData_.commit(end);
  }
  return pendingData_.bytes();
}

size_t pendingBuffer::take(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), size());
  std::memcpy(out.data(), data.get() + off, n);
  off += n;
  if (off == end) off = end = 0;
  return n;
}

std::span<uint8_t> rawBuffer::scratch() {
  static thread_local std::unique_ptr<uint8_t[]> storage;
  if (!storage) storage = std::make_unique_for_overwrite<uint8_t[]>(kScratchSize);
  return {storage.get(), kScratchSize};
}

uint8_t* pendingBuffer::room(size_t n) {
  const size_t held = size();
  if (held + n > cap) {
    const size_t grown = std::max(held + n, 2 * cap);
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
    if (held > 0) std::memcpy(bigger.get(), data.get() + off, held);
    data = std::move(bigger);
    cap = grown;
  } else if (off > 0 && held > 0) {
    std::memmove(data.get(), data.get() + off, held);
  }
  off = 0;
  end = held;
  return data.get() + held;
}

// `rate` counts in 65536ths, as the coins of encodeHintsScalar do.
padPlan makePadPlan(uint64_t rate) {
  const double p = static_cast<double>(std::min<uint64_t>(rate, 65536)) / 65536.0;
  std::array<double, 32> q{};
  for (int m = 0; m < 32; ++m) {
    const int k = std::popcount(static_cast<unsigned>(m));
    q[m] = 32.0 * std::pow(p, k) * std::pow(1.0 - p, 5 - k);
  }
  padPlan plan;
  std::vector<int> small, large;
  for (int m = 0; m < 32; ++m) {
    plan.alias[m] = static_cast<uint8_t>(m);
    (q[m] < 1.0 ? small : large).push_back(m);
  }
  constexpr double kOne = double(1u << padPlan::kSideBits);
  while (!small.empty() && !large.empty()) {
    const int s = small.back(), l = large.back();
    small.pop_back();
    large.pop_back();
    plan.keep[s] = static_cast<uint32_t>(std::llround(q[s] * kOne));
    plan.alias[s] = static_cast<uint8_t>(l);
    q[l] += q[s] - 1.0;
    (q[l] < 1.0 ? small : large).push_back(l);
  }
  // What is left is whole (up to rounding): its own set always.
  for (int m : small) plan.keep[m] = 1u << padPlan::kSideBits;
  for (int m : large) plan.keep[m] = 1u << padPlan::kSideBits;
  return plan;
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
    : CodecConn(std::move(inner)), table_(std::move(table)), rng_(newSeededRand()) {
  // No write room up front: a reading end never writes, and each write makes what it needs.
  paddingThreshold_ = pickPaddingThreshold(rng_.get(), paddingMin, paddingMax);
  padPlan_ = makePadPlan(std::min<uint64_t>(paddingThreshold_, uint64_t{1} << 32) >> 16);
  if (record) {
    recorder_ = std::make_unique<std::vector<uint8_t>>();
    recording_ = true;
  }
}

namespace {

// The order of the four hints a draw picks: its high half scaled to the 24 orders.
inline size_t orderOf(uint64_t r) {
  return static_cast<size_t>((24 * (r >> 32)) >> 32);
}
// The encoding a draw picks: its low half scaled to the byte's encodings.
inline const Encoding& encodingOf(const Table& table, uint8_t b, uint64_t r) {
  const auto& encodings = table.EncodeTable[b];
  return encodings[(uint64_t{encodings.size()} * uint32_t(r)) >> 32];
}

// For the hint writer with SSSE3: the byte shuffle that puts an encoding's four hints
// (ascending position) in each of the 24 sending orders.
const std::array<std::array<uint8_t, 16>, 24>& orderShuffles() {
  static const auto t = [] {
    std::array<std::array<uint8_t, 16>, 24> out{};
    const auto& orders = hintOrders();
    for (size_t o = 0; o < orders.size(); ++o) {
      for (uint8_t lane = 0; lane < 16; ++lane) out[o][lane] = lane < 4 ? orders[o][lane] : 0x80;
    }
    return out;
  }();
  return t;
}

// A byte's four hints in a draw's sending order, in lanes 0-3 (the rest zero): its hint row
// taken at the positions of the set the draw picks, which the order's shuffle has put in
// sending order first. The very hints encodingOf and the order give, from tables that stay in
// the first-level cache.
[[gnu::target("ssse3")]] inline __m128i orderedHints(const Table& table, const uint32_t* sets,
                                                     const std::array<uint8_t, 16>& order,
                                                     uint8_t b, uint64_t r) {
  const Table::SetSpan span = table.EncodingSets[b];
  const uint32_t set = sets[span.first + ((uint64_t{span.count} * uint32_t(r)) >> 32)];
  const __m128i rest = _mm_setr_epi8(0, 0, 0, 0, -128, -128, -128, -128, -128, -128, -128, -128,
                                     -128, -128, -128, -128);
  const __m128i at = _mm_or_si128(
      _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(set)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(order.data()))),
      rest);
  return _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(table.HintRow[b].data())),
                          at);
}

// The hint encoder over the concrete source, so the draws are direct calls; the output is
// written through a pointer into room made once. Five pad chances per byte (two before its
// first hint, one before each other) and one at the end; each chance takes 32 bits of a draw:
// 16 for the coin, compared with the rate's top 16 bits (at 100 % that is 65536, always), and
// 16 for the pad byte. Returns the end of the bytes written.
uint8_t* encodeHintsScalar(uint8_t* w, const Table& table, sudokuRand& source, uint64_t threshold,
                           std::span<const uint8_t> p) {
  sudokuRand rng = source;
  const auto& orders = hintOrders();
  // The four hints of one byte in their sending order. One draw gives both choices: the
  // encoding from its low half, the order from its high.
  auto hintsOf = [&](uint8_t b) {
    const uint64_t r = rng.Uint64();
    const Encoding& e = encodingOf(table, b, r);
    const auto& order = orders[orderOf(r)];
    return Encoding{e[order[0]], e[order[1]], e[order[2]], e[order[3]]};
  };
  if (threshold == 0) {
    // Without padding every byte is four hints: one four-byte store each, no pad tests.
    for (uint8_t b : p) {
      const Encoding hints = hintsOf(b);
      std::memcpy(w, hints.data(), 4);
      w += 4;
    }
    source = rng;
    return w;
  }
  // The pad byte is stored whatever the coin says and kept by advancing the write pointer:
  // the coin is random, so a branch on it would miss at every rate but the bounds.
  const uint8_t* pool = table.PaddingPool.data();
  const uint64_t poolSize = table.PaddingPool.size();
  const uint64_t rate = std::min<uint64_t>(threshold, uint64_t{1} << 32) >> 16;
  auto pad = [&](uint32_t bits) {
    *w = pool[(poolSize * (bits & 0xFFFF)) >> 16];
    w += (bits >> 16) < rate;
  };
  for (uint8_t b : p) {
    const uint64_t r0 = rng.Uint64(), r1 = rng.Uint64(), r2 = rng.Uint64();
    const Encoding hints = hintsOf(b);
    pad(uint32_t(r0));
    pad(uint32_t(r0 >> 32));
    *w++ = hints[0];
    pad(uint32_t(r1));
    *w++ = hints[1];
    pad(uint32_t(r1 >> 32));
    *w++ = hints[2];
    pad(uint32_t(r2));
    *w++ = hints[3];
  }
  pad(uint32_t(rng.Uint64()));
  source = rng;
  return w;
}

// The same bytes from the same draws as encodeHintsScalar without padding, each byte's hints
// put in order by one shuffle instead of four byte loads and stores.
[[gnu::target("ssse3")]] uint8_t* encodeUnpaddedHintsSsse3(uint8_t* w, const Table& table,
                                                           sudokuRand& source,
                                                           std::span<const uint8_t> p) {
  sudokuRand rng = source;
  const auto& shuffles = orderShuffles();
  const uint32_t* sets = Table::PositionSets().data();
  for (uint8_t b : p) {
    const uint64_t r = rng.Uint64();
    const int v = _mm_cvtsi128_si32(orderedHints(table, sets, shuffles[orderOf(r)], b, r));
    std::memcpy(w, &v, 4);
    w += 4;
  }
  source = rng;
  return w;
}

// For the padded vector writer: the byte shuffle that lays out [hints in sending order in lanes
// 0-3, the five candidate pad bytes in lanes 4-8] for each set of chances taken (bit k: chance
// k; two chances before the first hint, one before each other), and the bytes it makes.
struct padLayouts {
  std::array<std::array<uint8_t, 16>, 32> shuffle{};
  std::array<uint8_t, 32> length{};
};
const padLayouts& padLayout() {
  static const auto t = [] {
    padLayouts out;
    for (int m = 0; m < 32; ++m) {
      auto& s = out.shuffle[m];
      size_t j = 0;
      auto chance = [&](int k) {
        if (m & (1 << k)) s[j++] = static_cast<uint8_t>(4 + k);
      };
      chance(0);
      chance(1);
      s[j++] = 0;
      chance(2);
      s[j++] = 1;
      chance(3);
      s[j++] = 2;
      chance(4);
      s[j++] = 3;
      out.length[m] = static_cast<uint8_t>(j);
      for (; j < 16; ++j) s[j] = 0x80;
    }
    return out;
  }();
  return t;
}

// Room past the end for the padded vector writer's sixteen-byte stores.
constexpr size_t kVectorSlack = 16;

// The padded writer for pools of 16 or 32 bytes with SSSE3: two draws per byte (the hints' as
// in encodeHintsScalar; the other names the chances taken and, a byte each, the five candidate
// pad bytes, picked from the pool by a shuffle), placed by two shuffles and one store. The same
// distribution as encodeHintsScalar, other draws.
[[gnu::target("ssse3")]] uint8_t* encodePaddedHintsSsse3(uint8_t* w, const Table& table,
                                                         sudokuRand& source, const padPlan& plan,
                                                         std::span<const uint8_t> p) {
  sudokuRand rng = source;
  const auto& orders = orderShuffles();
  const padLayouts& layout = padLayout();
  const uint8_t* pool = table.PaddingPool.data();
  const bool wide = table.PaddingPool.size() == 32;
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pool));
  const __m128i high = wide ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(pool + 16)) : low;
  // Bytes 3-7 of the draw to lanes 4-8; lanes 0-3 and 9-15 made zero by the pool shuffles.
  const __m128i spread = _mm_setr_epi8(-128, -128, -128, -128, 3, 4, 5, 6, 7, -128, -128, -128,
                                       -128, -128, -128, -128);
  const __m128i empty = _mm_setr_epi8(-128, -128, -128, -128, 0, 0, 0, 0, 0, -128, -128, -128, -128,
                                      -128, -128, -128);
  const __m128i index = _mm_set1_epi8(0x1F);
  const __m128i upper = _mm_set1_epi8(0x10);
  const uint32_t* sets = Table::PositionSets().data();
  for (uint8_t b : p) {
    const uint64_t r = rng.Uint64(), d = rng.Uint64();
    const __m128i hints = orderedHints(table, sets, orders[orderOf(r)], b, r);
    const __m128i at = _mm_or_si128(
        _mm_and_si128(_mm_shuffle_epi8(_mm_cvtsi64_si128(static_cast<int64_t>(d)), spread), index),
        empty);
    __m128i pads = _mm_shuffle_epi8(low, at);
    if (wide) {
      const __m128i second = _mm_cmpeq_epi8(_mm_and_si128(at, upper), upper);
      pads = _mm_or_si128(_mm_andnot_si128(second, pads),
                          _mm_and_si128(second, _mm_shuffle_epi8(high, at)));
    }
    const uint8_t taken = plan.pick(static_cast<uint32_t>(d));
    const __m128i placed = _mm_shuffle_epi8(
        _mm_or_si128(hints, pads),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(layout.shuffle[taken].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), placed);
    w += layout.length[taken];
  }
  source = rng;
  return w;
}

// `plan` is the connection's for its threshold (null: made here when needed).
// Each writer draws from a copy of the source on its stack: its byte stores could alias the
// source's state and would force a store and reload of it on every draw.
size_t encodeHints(std::vector<uint8_t>& out, const Table& table, sudokuRand& rng,
                   uint64_t threshold, const padPlan* plan, std::span<const uint8_t> p,
                   bool vector = true) {
  if (p.empty()) return 0;
  const size_t need = 9 * p.size() + 1 + kVectorSlack;
  if (out.size() < need) out.resize(need);
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  uint8_t* w = out.data();
  const size_t poolSize = table.PaddingPool.size();
  if (!ssse3 || !vector) {
    w = encodeHintsScalar(w, table, rng, threshold, p);
  } else if (threshold == 0) {
    w = encodeUnpaddedHintsSsse3(w, table, rng, p);
  } else if (poolSize == 16 || poolSize == 32) {
    const uint64_t rate = std::min<uint64_t>(threshold, uint64_t{1} << 32) >> 16;
    std::optional<padPlan> own;
    if (plan == nullptr) plan = &own.emplace(makePadPlan(rate));
    w = encodePaddedHintsSsse3(w, table, rng, *plan, p);
    // The chance after the last byte, as the plain writer takes it.
    const uint32_t bits = uint32_t(rng.Uint64());
    *w = table.PaddingPool[(poolSize * (bits & 0xFFFF)) >> 16];
    w += (bits >> 16) < rate;
  } else {
    w = encodeHintsScalar(w, table, rng, threshold, p);
  }
  return static_cast<size_t>(w - out.data());
}

}  // namespace

void encodeSudokuPayload(std::vector<uint8_t>& out, const Table& table, sudokuRand& rng,
                         uint64_t threshold, std::span<const uint8_t> p) {
  out.resize(encodeHints(out, table, rng, threshold, nullptr, p));
}

void encodeSudokuPayloadScalar(std::vector<uint8_t>& out, const Table& table, sudokuRand& rng,
                               uint64_t threshold, std::span<const uint8_t> p) {
  out.resize(encodeHints(out, table, rng, threshold, nullptr, p, false));
}

net::Awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  // writeBuf_ keeps its size as room; only the encoded prefix is sent.
  const size_t n = encodeHints(writeBuf_, *table_, *rng_, paddingThreshold_, &padPlan_, p);
  if (auto s = co_await sendAll(socket_, inner_.get(), std::span(writeBuf_).first(n)); !s)
    co_return Fail(s.error());
  co_return p.size();
}

net::Awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buffer) {
  if (pendingData_.size() > 0) co_return pendingData_.take(buffer);
  if (failed_) co_return Fail(*failed_);
  if (readFailed_) co_return Fail(*std::exchange(readFailed_, std::nullopt));
  for (;;) {
    auto got = co_await readRaw(socket_, inner_.get(), rawBuf_);
    if (!got) {
      if (pendingData_.size() > 0) co_return pendingData_.take(buffer);
      co_return Fail(got.error());
    }
    const std::span<const uint8_t> raw = *got;
    const size_t n = raw.size();
    backlog_ = n == rawBuffer::kScratchSize;
    if (n > 0 && recording_.load(std::memory_order_acquire)) {
      std::lock_guard lock(recordLock_);
      if (recording_ && recorder_)
        recorder_->insert(recorder_->end(), raw.begin(),
                          raw.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Straight into the caller's buffer when every byte these hints can make fits there; else
    // through the pending bytes (a record's frame is smaller than a full read decodes to, and
    // copying the decoded bytes costs a fraction of a system call per read saved).
    const size_t bound = hintOutputBound(n, hintCount_);
    if (bound <= buffer.size()) {
      uint8_t* end = decodeHints(*table_, raw.data(), n, hintBuf_, hintCount_, buffer.data());
      if (end == nullptr) co_return Fail(failForGood(failed_));
      const size_t made = static_cast<size_t>(end - buffer.data());
      if (made > 0) co_return made;
      continue;
    }
    uint8_t* end =
        decodeHints(*table_, raw.data(), n, hintBuf_, hintCount_, pendingData_.room(bound));
    // On a miss the stream is out of step: bytes decoded before it are dropped with it.
    if (end == nullptr) co_return Fail(failForGood(failed_));
    pendingData_.commit(end);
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
      rng_(newSeededRand()) {
  paddingThreshold_ = pickPaddingThreshold(rng_.get(), paddingMin, paddingMax);
  padMarker_ = layout_->padMarker;
  for (uint8_t b : table_->PaddingPool) {
    if (b != padMarker_) padPool_.push_back(b);
  }
  for (int b = 0; b < 256; ++b) {
    if (layout_->hintTable[b]) {
      byteClass_[b] = layout_->groupValid[b] ? layout_->decodeGroup[b] : kClassInvalid;
    } else {
      byteClass_[b] = b == padMarker_ ? kClassMarker : kClassSkip;
    }
  }
}

void PackedConn::encodeBuffer::reserve(size_t n) {
  if (n <= cap) return;
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(n);
  if (len > 0) std::memcpy(grown.get(), data.get(), len);
  data = std::move(grown);
  cap = n;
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
  writeBuf_.clear();
  writeBuf_.reserve(3 * p.size() / 2 + 32);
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
  if (paddingThreshold_ == 0) {
    // The common case without padding: four group bytes per three input bytes.
    const size_t triples = (p.size() - i) / 3;
    encodeTriples(*layout_, p.data() + i, triples, writeBuf_.grow(triples * 4));
    i += triples * 3;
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
  if (auto s = co_await sendAll(socket_, inner_.get(), writeBuf_.bytes()); !s)
    co_return Fail(s.error());
  co_return p.size();
}

net::Awaitable<Status> PackedConn::Flush() {
  writeBuf_.clear();
  if (bitCount_ > 0) finishGroup();
  maybePad();
  if (writeBuf_.empty()) co_return Status{};
  co_return co_await sendAll(socket_, inner_.get(), writeBuf_.bytes());
}

net::Awaitable<Result<size_t>> PackedConn::Read(std::span<uint8_t> buffer) {
  if (pendingData_.size() > 0) co_return pendingData_.take(buffer);
  if (failed_) co_return Fail(*failed_);
  if (readFailed_) {
    readBitBuf_ = 0;
    readBits_ = 0;
    co_return Fail(*std::exchange(readFailed_, std::nullopt));
  }
  for (;;) {
    auto got = co_await readRaw(socket_, inner_.get(), rawBuf_);
    if (!got) {
      readBitBuf_ = 0;
      readBits_ = 0;
      if (pendingData_.size() > 0) co_return pendingData_.take(buffer);
      co_return Fail(got.error());
    }
    // Straight into the caller's buffer when every byte these groups can make fits there; else
    // through the pending bytes.
    const std::span<const uint8_t> raw = *got;
    backlog_ = raw.size() == rawBuffer::kScratchSize;
    const size_t bound = raw.size() * 6 / 8 + 1 + kGroupSlack;
    if (bound <= buffer.size() && pendingData_.size() == 0) {
      uint8_t* end = decodeGroups(*layout_, byteClass_.data(), raw.data(), raw.size(),
                                  buffer.data(), readBitBuf_, readBits_);
      if (end == nullptr) co_return Fail(failForGood(failed_));
      const size_t made = static_cast<size_t>(end - buffer.data());
      if (made > 0) co_return made;
      continue;
    }
    uint8_t* end = decodeGroups(*layout_, byteClass_.data(), raw.data(), raw.size(),
                                pendingData_.room(bound), readBitBuf_, readBits_);
    if (end == nullptr) co_return Fail(failForGood(failed_));
    pendingData_.commit(end);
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
