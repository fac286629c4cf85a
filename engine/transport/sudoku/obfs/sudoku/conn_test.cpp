#include "transport/sudoku/obfs/sudoku/conn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "common/runtime.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/run_task.h"

namespace tessik::sudoku {
namespace {

using testing::FakeConn;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<const Table> MakeTable(const std::string& mode, const std::string& pattern = "") {
  auto t = NewTableWithCustom("test key", mode, pattern);
  EXPECT_TRUE(t) << t.error().Text();
  return *t;
}

// The wire bytes that writing `chunks` through `makeWriter` produces.
template <typename Make>
std::string WireOf(Make makeWriter, const std::vector<Bytes>& chunks, bool flush = false) {
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto w = makeWriter(std::move(fake));
  testing::RunTask([&]() -> Task<bool> {
    for (const Bytes& c : chunks) {
      EXPECT_TRUE(co_await w->Write(c));
    }
    if constexpr (requires { w->Flush(); }) {
      if (flush) {
        EXPECT_TRUE(co_await w->Flush());
      }
    }
    co_return true;
  }());
  return raw->written;
}

// Feeds `wire` to a reader in random pieces and reads everything back in random sizes.
template <typename Make>
Bytes ReadBack(Make makeReader, const std::string& wire, std::mt19937& rng) {
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  const size_t step = std::max<size_t>(1, wire.size() / 500);
  for (size_t at = 0; at < wire.size();) {
    const size_t n = std::min(wire.size() - at, 1 + rng() % (2 * step));
    raw->Push(wire.substr(at, n));
    at += n;
  }
  raw->Push(ErrEOF());
  auto r = makeReader(std::move(fake));
  return testing::RunTask([&]() -> Task<Bytes> {
    Bytes out;
    std::vector<uint8_t> buf(1 + rng() % 5000);
    for (;;) {
      auto got = co_await r->Read(std::span(buf).first(1 + rng() % buf.size()));
      if (!got) {
        EXPECT_TRUE(Is(got.error(), ErrEOF())) << got.error().Text();
        break;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + *got);
    }
    co_return out;
  }());
}

std::vector<Bytes> RandomChunks(std::mt19937& rng, size_t total) {
  std::vector<Bytes> chunks;
  for (size_t done = 0; done < total;) {
    Bytes c(std::min<size_t>(total - done, 1 + rng() % 3000));
    for (auto& b : c) b = static_cast<uint8_t>(rng());
    done += c.size();
    chunks.push_back(std::move(c));
  }
  return chunks;
}

Bytes Join(const std::vector<Bytes>& chunks) {
  Bytes all;
  for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
  return all;
}

TEST(SudokuConn, RoundTripsEveryModeAndPadding) {
  std::mt19937 rng(7);
  for (const auto& [mode, pattern] :
       std::vector<std::pair<std::string, std::string>>{{"prefer_ascii", ""},
                                                        {"prefer_entropy", ""},
                                                        {"prefer_entropy", "xppvvvvx"},
                                                        {"up_ascii_down_entropy", ""},
                                                        {"up_entropy_down_ascii", "vvxxppvv"}}) {
    auto table = MakeTable(mode, pattern);
    for (int padding : {0, 50, 100}) {
      SCOPED_TRACE(mode + " " + pattern + " padding " + std::to_string(padding));
      const auto chunks = RandomChunks(rng, 40000);
      for (const Table* t : {table.get(), &table->opposite()}) {
        std::shared_ptr<const Table> use(table, t);
        const std::string wire = WireOf(
            [&](auto c) { return NewConn(std::move(c), use, padding, padding, false); }, chunks);
        EXPECT_EQ(
            ReadBack([&](auto c) { return NewConn(std::move(c), use, 0, 0, false); }, wire, rng),
            Join(chunks));
        const std::string packed =
            WireOf([&](auto c) { return NewPackedConn(std::move(c), use, padding, padding); },
                   chunks, true);
        EXPECT_EQ(
            ReadBack([&](auto c) { return NewPackedConn(std::move(c), use, 0, 0); }, packed, rng),
            Join(chunks));
      }
    }
  }
}

TEST(SudokuConn, WireSizesAtPaddingBounds) {
  auto table = MakeTable("prefer_entropy");
  const Bytes data(1000, 0x5A);
  auto size = [&](int lo, int hi) {
    return WireOf([&](auto c) { return NewConn(std::move(c), table, lo, hi, false); }, {data})
        .size();
  };
  EXPECT_EQ(size(0, 0), 4 * data.size());
  EXPECT_EQ(size(-5, -10), 4 * data.size());
  EXPECT_EQ(size(100, 100), 9 * data.size() + 1);
  EXPECT_EQ(size(150, 20), 9 * data.size() + 1);
}

// Without padding the vector writer makes the very bytes of the plain one (what machines
// without SSSE3 send) from the same draws; with padding it draws otherwise but must keep the
// rate, send only pool bytes as padding, use every pool byte, and read back.
TEST(SudokuConn, VectorWriterAgreesWithPlainWriter) {
  std::mt19937 rng(7);
  Bytes data(20000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const auto& [mode, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "xpxvvpvv"}}) {
    SCOPED_TRACE(mode + " " + pattern);
    auto table = MakeTable(mode, pattern);
    sudokuRand a(99), b(99);
    Bytes vec, plain;
    encodeSudokuPayload(vec, *table, a, 0, data);
    encodeSudokuPayloadScalar(plain, *table, b, 0, data);
    EXPECT_EQ(vec, plain);
    EXPECT_EQ(a.state, b.state);
    const std::set<uint8_t> pool(table->PaddingPool.begin(), table->PaddingPool.end());
    for (int rate : {10, 30, 100}) {
      SCOPED_TRACE(rate);
      const uint64_t threshold = (uint64_t(rate) << 32) / 100;
      for (bool vector : {true, false}) {
        sudokuRand r(5);
        Bytes wire;
        if (vector) {
          encodeSudokuPayload(wire, *table, r, threshold, data);
        } else {
          encodeSudokuPayloadScalar(wire, *table, r, threshold, data);
        }
        std::map<uint8_t, size_t> pads;
        for (uint8_t x : wire) {
          if (!table->layout->hintTable[x]) ++pads[x];
        }
        size_t total = 0;
        for (const auto& [x, n] : pads) {
          EXPECT_TRUE(pool.contains(x)) << int(x);
          total += n;
        }
        EXPECT_EQ(wire.size(), 4 * data.size() + total);
        const double expected = (5.0 * data.size() + 1) * rate / 100.0;
        EXPECT_NEAR(double(total), expected, 0.03 * expected + 1);
        EXPECT_EQ(pads.size(), pool.size());
        std::mt19937 cut(3);
        EXPECT_EQ(ReadBack([&](auto c) { return NewConn(std::move(c), table, 0, 0, false); },
                           std::string(wire.begin(), wire.end()), cut),
                  data);
      }
    }
  }
}

// The five pad chances of a byte drawn at once must be taken as five coins of the rate would
// take them.
TEST(SudokuConn, PadPlanMatchesFiveCoins) {
  for (uint64_t rate : {1u, 6553u, 19660u, 32768u, 65535u, 65536u}) {
    SCOPED_TRACE(rate);
    const padPlan plan = makePadPlan(rate);
    const double one = double(1u << padPlan::kSideBits);
    std::array<double, 32> got{};
    for (int c = 0; c < 32; ++c) {
      EXPECT_LE(plan.keep[c], 1u << padPlan::kSideBits);
      got[c] += plan.keep[c] / one / 32;
      got[plan.alias[c]] += (1 - plan.keep[c] / one) / 32;
    }
    const double p = double(rate) / 65536;
    for (int m = 0; m < 32; ++m) {
      const int k = std::popcount(unsigned(m));
      EXPECT_NEAR(got[m], std::pow(p, k) * std::pow(1 - p, 5 - k), 1e-5) << m;
    }
    // A side draw picks the column's own set below its threshold, else its alias.
    for (uint32_t bits : {0u, 0x7FFFFu, 0x80000u, 0xFFFFFFu}) {
      const uint32_t c = (bits >> padPlan::kSideBits) & 31;
      const bool own = (bits & 0x7FFFF) < plan.keep[c];
      EXPECT_EQ(plan.pick(bits), own ? c : plan.alias[c]);
    }
  }
}

TEST(SudokuConn, MissFailsAndStaysFailed) {
  auto table = MakeTable("prefer_ascii");
  // A hint set of a grid that stands for no byte: find one among the 32 unused grids.
  const auto& grids = GenerateAllGrids();
  std::string wire;
  for (const Grid& g : grids) {
    const uint8_t a = table->layout->encodeHint[g[0] - 1][0];
    const uint8_t b = table->layout->encodeHint[g[1] - 1][1];
    const uint8_t c = table->layout->encodeHint[g[4] - 1][4];
    const uint8_t d = table->layout->encodeHint[g[15] - 1][15];
    if (table->Decode(packHintsToKey(a, b, c, d)) < 0) {
      wire = std::string{char(a), char(b), char(c), char(d)};
      break;
    }
  }
  ASSERT_FALSE(wire.empty());
  auto fake = std::make_unique<FakeConn>();
  fake->Push(wire);
  auto conn = NewConn(std::move(fake), table, 0, 0, false);
  testing::RunTask([&]() -> Task<bool> {
    Bytes buf(16);
    for (int i = 0; i < 2; ++i) {
      auto got = co_await conn->Read(buf);
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(got.error().Text(), "INVALID_SUDOKU_MAP_MISS");
      }
    }
    co_return true;
  }());
}

TEST(SudokuConn, RecordingReturnsWhatCameIn) {
  auto table = MakeTable("prefer_entropy");
  const std::string wire =
      WireOf([&](auto c) { return NewConn(std::move(c), table, 30, 30, false); }, {Bytes{1, 2, 3}});
  auto fake = std::make_unique<FakeConn>();
  fake->Push(wire);
  fake->Push(std::string("tail"));
  auto conn = NewConn(std::move(fake), table, 0, 0, true);
  testing::RunTask([&]() -> Task<bool> {
    Bytes buf(2);
    auto got = co_await conn->Read(buf);
    EXPECT_EQ(got.value_or(0), 2u);
    EXPECT_EQ(conn->GetBufferedAndRecorded(), Bytes(wire.begin(), wire.end()));
    got = co_await conn->Read(buf);  // the rest, from the pending bytes, no raw read
    EXPECT_EQ(got.value_or(0), 1u);
    conn->StopRecording();
    EXPECT_TRUE(conn->GetBufferedAndRecorded().empty());
    co_return true;
  }());
}

TEST(PackedConn, KnownBytesAndGroupCounts) {
  auto table = MakeTable("prefer_ascii");
  auto packed = [&](Bytes data) {
    return WireOf([&](auto c) { return NewPackedConn(std::move(c), table, 0, 0); }, {data});
  };
  auto groups = [&](const std::string& wire) {
    std::string g;
    for (char c : wire) {
      if (table->layout->hintTable[uint8_t(c)] || uint8_t(c) == 0x3F) g.push_back(c);
    }
    return g;
  };
  // 0xAB: groups 42 and 48 (four zero bits), then the marker.
  EXPECT_EQ(groups(packed({0xAB})), "\x6A\x70\x3F");
  std::mt19937 rng(3);
  EXPECT_EQ(ReadBack([&](auto c) { return NewPackedConn(std::move(c), table, 0, 0); },
                     packed({0xAB}), rng),
            Bytes{0xAB});
  EXPECT_EQ(groups(packed({1, 2, 3})).size(), 4u);
  const std::string four = groups(packed({1, 2, 3, 4}));
  EXPECT_EQ(four.size(), 7u);
  EXPECT_EQ(four.back(), '\x3F');

  // A marker in the middle of a group drops the bits collected so far.
  EXPECT_EQ(ReadBack([&](auto c) { return NewPackedConn(std::move(c), table, 0, 0); },
                     std::string("\x6A\x3F") + packed({1, 2, 3}), rng),
            (Bytes{1, 2, 3}));

  // Flush with nothing pending and no padding sends nothing.
  EXPECT_TRUE(
      WireOf([&](auto c) { return NewPackedConn(std::move(c), table, 0, 0); }, {}, true).empty());
  // Full padding: every group byte follows a padding byte.
  const std::string full = WireOf(
      [&](auto c) { return NewPackedConn(std::move(c), table, 100, 100); }, {Bytes(300, 0x11)});
  for (size_t i = 0; i < full.size(); ++i) {
    if (table->layout->hintTable[uint8_t(full[i])]) {
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(std::count(table->PaddingPool.begin(), table->PaddingPool.end(),
                             uint8_t(full[i - 1])) > 0);
    }
  }
}

// The packed writer's groups are the payload's bits, six at a time in order, the last group
// filled with zero bits: checked against that rule bit by bit for every layout, at lengths
// around the writer's six-byte steps and its padded prefix.
TEST(PackedConn, GroupsAreThePayloadBitsInOrder) {
  std::mt19937 rng(11);
  for (const auto& [mode, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "xppvvvvx"}}) {
    auto table = MakeTable(mode, pattern);
    const ByteLayout& layout = *table->layout;
    for (size_t len : {1, 2, 3, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 1000, 1001, 1002}) {
      SCOPED_TRACE(mode + " " + pattern + " length " + std::to_string(len));
      Bytes data(len);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      std::string want;
      uint32_t bits = 0;
      int count = 0;
      for (uint8_t b : data) {
        bits = (bits << 8) | b;
        for (count += 8; count >= 6; count -= 6)
          want.push_back(char(layout.encodeGroup[(bits >> (count - 6)) & 63]));
      }
      if (count > 0) want.push_back(char(layout.encodeGroup[(bits << (6 - count)) & 63]));
      std::string got;
      for (char c :
           WireOf([&](auto c) { return NewPackedConn(std::move(c), table, 0, 0); }, {data})) {
        if (layout.hintTable[uint8_t(c)]) got.push_back(c);
      }
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace tessik::sudoku
