// The Sudoku codecs against OpenSSL's base64 on the same bytes: packed downlink encode and
// decode, the hint stream at padding 0 (and 10-30 %), the record layer, and a table build.
// Throughput counts plaintext bytes, except HintWire, which counts wire bytes. bench/sudoku.sh
// takes the encode, decode and record rows as the bound of one stream through each end.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>

#include "common/net/conn.h"
#include "memory_conn.h"
#include "transport/sudoku/crypto/record_conn.h"
#include "transport/sudoku/obfs/sudoku/conn.h"

namespace {

using namespace tessik;

constexpr size_t kChunk = 64 * 1024;

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

using bench::MemoryConn;

std::shared_ptr<const sudoku::Table> Table() {
  static auto t = sudoku::NewTableWithCustom("bench key", "prefer_entropy", "").value();
  return t;
}

void Base64Encode(benchmark::State& state) {
  const auto in = RandomBytes(kChunk);
  std::vector<uint8_t> out(kChunk * 4 / 3 + 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(in.size())));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(Base64Encode);

void Base64Decode(benchmark::State& state) {
  const auto in = RandomBytes(kChunk);
  std::vector<uint8_t> enc(kChunk * 4 / 3 + 4), out(kChunk + 4);
  const int n = EVP_EncodeBlock(enc.data(), in.data(), static_cast<int>(in.size()));
  for (auto _ : state) benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), enc.data(), n));
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(Base64Decode);

void PackedEncode(benchmark::State& state) {
  const auto in = RandomBytes(kChunk);
  auto sink = std::make_unique<MemoryConn>();
  auto conn = sudoku::NewPackedConn(std::move(sink), Table(), 0, 0);
  for (auto _ : state) {
    bench::RunOnce([&]() -> net::Awaitable<void> { (void)co_await conn->Write(in); });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(PackedEncode);

// The reader's rate in payload bytes, over a stream written with padding between lo % and
// hi %.
template <bool Packed>
void Decode(benchmark::State& state, int lo = 0, int hi = 0) {
  const auto in = RandomBytes(kChunk);
  auto capture = std::make_unique<MemoryConn>();
  capture->record = true;
  auto* recorder = capture.get();
  std::unique_ptr<net::Conn> writer;
  if constexpr (Packed) {
    writer = sudoku::NewPackedConn(std::move(capture), Table(), lo, hi);
  } else {
    writer = sudoku::NewConn(std::move(capture), Table(), lo, hi, false);
  }
  bench::RunOnce([&]() -> net::Awaitable<void> { (void)co_await writer->Write(in); });
  const std::vector<uint8_t> image = recorder->recorded;
  auto source = std::make_unique<MemoryConn>();
  auto* feed = source.get();
  std::unique_ptr<net::Conn> reader;
  if constexpr (Packed) {
    reader = sudoku::NewPackedConn(std::move(source), Table(), 0, 0);
  } else {
    reader = sudoku::NewConn(std::move(source), Table(), 0, 0, false);
  }
  std::vector<uint8_t> out(kChunk);
  for (auto _ : state) {
    feed->serve = image;
    bench::RunOnce([&]() -> net::Awaitable<void> {
      size_t got = 0;
      while (got < kChunk) {
        auto n = co_await reader->Read(out);
        if (!n) break;
        got += *n;
      }
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
void PackedDecode(benchmark::State& state) {
  Decode<true>(state);
}
BENCHMARK(PackedDecode);
void HintDecode(benchmark::State& state) {
  Decode<false>(state);
}
BENCHMARK(HintDecode);
// The default padding of 10-30 %.
void HintDecodePadded(benchmark::State& state) {
  Decode<false>(state, 10, 30);
}
BENCHMARK(HintDecodePadded);

void HintWire(benchmark::State& state) {
  const auto in = RandomBytes(kChunk);
  auto sink = std::make_unique<MemoryConn>();
  auto* raw = sink.get();
  auto conn =
      sudoku::NewConn(std::move(sink), Table(), int(state.range(0)), int(state.range(1)), false);
  for (auto _ : state) {
    bench::RunOnce([&]() -> net::Awaitable<void> { (void)co_await conn->Write(in); });
  }
  state.SetBytesProcessed(int64_t(raw->written));
}
BENCHMARK(HintWire)->Args({0, 0})->Args({10, 30});

// The hint writer's rate in payload bytes.
void HintEncode(benchmark::State& state) {
  const auto in = RandomBytes(kChunk);
  auto conn = sudoku::NewConn(std::make_unique<MemoryConn>(), Table(), int(state.range(0)),
                              int(state.range(1)), false);
  for (auto _ : state) {
    bench::RunOnce([&]() -> net::Awaitable<void> { (void)co_await conn->Write(in); });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(HintEncode)->Args({0, 0})->Args({10, 30});

void Record(benchmark::State& state) {
  const auto in = RandomBytes(16 * 1024);
  const std::vector<uint8_t> key(32, 7);
  auto conn = sudoku::crypto::NewRecordConn(
                  std::make_unique<MemoryConn>(),
                  state.range(0) == 0 ? "aes-128-gcm" : "chacha20-poly1305", key, key)
                  .value();
  for (auto _ : state) {
    bench::RunOnce([&]() -> net::Awaitable<void> { (void)co_await conn->Write(in); });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(Record)->Arg(0)->Arg(1);

// The record reader: 64 KiB of 16 KiB records opened and checked.
void RecordRead(benchmark::State& state) {
  const auto in = RandomBytes(16 * 1024);
  const std::vector<uint8_t> key(32, 7);
  const char* method = state.range(0) == 0 ? "aes-128-gcm" : "chacha20-poly1305";
  auto capture = std::make_unique<MemoryConn>();
  capture->record = true;
  auto* recorder = capture.get();
  auto writer = sudoku::crypto::NewRecordConn(std::move(capture), method, key, key).value();
  bench::RunOnce([&]() -> net::Awaitable<void> {
    for (int i = 0; i < 4; ++i) (void)co_await writer->Write(in);
  });
  const std::vector<uint8_t> image = recorder->recorded;
  std::vector<uint8_t> out(16 * 1024);
  for (auto _ : state) {
    // A fresh reader each pass: the records' sequence numbers start over.
    auto source = std::make_unique<MemoryConn>();
    source->serve = image;
    auto reader = sudoku::crypto::NewRecordConn(std::move(source), method, key, key).value();
    bench::RunOnce([&]() -> net::Awaitable<void> {
      size_t got = 0;
      while (got < 4 * in.size()) {
        auto n = co_await reader->Read(out);
        if (!n) break;
        got += *n;
      }
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4 * int64_t(in.size()));
}
BENCHMARK(RecordRead)->Arg(0)->Arg(1);

void TableBuild(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sudoku::NewTableWithCustom("key " + std::to_string(i++), "prefer_entropy", ""));
  }
}
BENCHMARK(TableBuild)->Unit(benchmark::kMillisecond);

}  // namespace
