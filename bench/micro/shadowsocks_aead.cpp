// The Shadowsocks AEAD stream codec: sealing 16 KiB writes (two chunks each: 16383 + 1 bytes,
// as a 16384-byte write cuts) and opening them again, per method. bench/shadowsocks.sh sets
// these figures against `openssl speed -evp` for the same AEAD in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "common/pool/alloc.h"
#include "memory_conn.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead/stream.h"

namespace {

using tessik::Result;
using tessik::Status;
using tessik::net::Awaitable;
namespace net = tessik::net;
namespace shadowaead = tessik::shadowaead;

constexpr size_t kWrite = 16384;
// One recorded stream, small enough to stay in cache: the copy into the read-ahead that a socket
// read makes is not what is measured here.
constexpr int kWritesPerStream = 32;

using tessik::bench::MemoryConn;
using tessik::bench::RunOnce;

std::shared_ptr<const shadowaead::Cipher> MethodOf(const char* name) {
  auto cipher = tessik::shadowsocks::core::PickCipher(name, {}, "benchmark password");
  auto* aead = dynamic_cast<const tessik::shadowsocks::core::AeadCipher*>(cipher->get());
  // Share the picked cipher's method object, kept alive by the cipher itself.
  return std::shared_ptr<const shadowaead::Cipher>(*cipher, &aead->Method());
}

void BM_Seal(benchmark::State& state, const char* name) {
  auto method = MethodOf(name);
  auto sink = std::make_unique<MemoryConn>();
  shadowaead::Conn conn(std::move(sink), method);
  std::vector<uint8_t> data(kWrite, 0x5a);
  RunOnce([&]() -> Awaitable<void> {
    for (auto _ : state) {
      if (!co_await conn.Write(data)) state.SkipWithError("write failed");
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWrite);
}

void BM_Open(benchmark::State& state, const char* name) {
  auto method = MethodOf(name);
  // One recorded stream, opened again and again by fresh readers.
  auto recorder = std::make_unique<MemoryConn>();
  auto* recorded = recorder.get();
  recorded->record = true;
  shadowaead::Conn writer(std::move(recorder), method);
  std::vector<uint8_t> data(kWrite, 0x5a);
  RunOnce([&]() -> Awaitable<void> {
    for (int i = 0; i < kWritesPerStream; ++i) (void)co_await writer.Write(data);
  });
  int64_t opened = 0;
  RunOnce([&]() -> Awaitable<void> {
    auto buffer = tessik::buf::NewSize(32768);
    while (state.KeepRunningBatch(kWritesPerStream)) {
      auto source = std::make_unique<MemoryConn>();
      source->serve = recorded->recorded;
      shadowaead::Conn reader(std::move(source), method);
      for (;;) {
        buffer.Reset();
        if (!co_await reader.ReadBuffer(buffer)) break;
        opened += static_cast<int64_t>(buffer.Len());
      }
    }
  });
  if (opened != static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kWrite)) {
    state.SkipWithError("stream did not open whole");
  }
  state.SetBytesProcessed(opened);
}

BENCHMARK_CAPTURE(BM_Seal, aes_128_gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(BM_Open, aes_128_gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(BM_Seal, chacha20_ietf_poly1305, "chacha20-ietf-poly1305");
BENCHMARK_CAPTURE(BM_Open, chacha20_ietf_poly1305, "chacha20-ietf-poly1305");

}  // namespace
