// The QUIC layer's per-packet costs: protecting a full 1-RTT packet of stream data the way the
// sender builds it (header, STREAM frame header, payload), opening it, and the header
// protection mask, alone and for a batch. Compare the sealing rate
// with `openssl speed -evp aes-128-gcm -bytes 1408`.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "component/quic/protection.h"

namespace tessik::quic {
namespace {

constexpr uint16_t kAes128Gcm = 0x1301;
constexpr size_t kHeader = 1 + 8 + 2;  // short header, 8-byte ID, 2-byte packet number
constexpr size_t kFrameHeader = 1 + 1 + 4 + 2;
constexpr size_t kPayload = 1452 - kHeader - 16;

std::unique_ptr<PacketKeys> Keys() {
  std::vector<uint8_t> secret(32, 3);
  return std::move(*PacketKeys::New(kAes128Gcm, secret));
}

// Argument 0: the stream bytes are read from the send buffer as they are sealed; 1: copied into
// the packet first and sealed with it in one piece.
void BM_QuicSealStreamPacket(benchmark::State& state) {
  auto keys = Keys();
  std::vector<uint8_t> packet(1452), stream(kPayload - kFrameHeader, 7);
  const bool copied = state.range(0) != 0;
  uint64_t pn = 0;
  for (auto _ : state) {
    std::array<tls::engine::Aead::Source, 1> sources{{{kFrameHeader, stream}}};
    if (copied) std::memcpy(packet.data() + kHeader + kFrameHeader, stream.data(), stream.size());
    bool ok = keys->Seal(pn++, std::span(packet).first(kHeader),
                         std::span(packet).subspan(kHeader, kPayload),
                         copied ? std::span<const tls::engine::Aead::Source>() : sources,
                         std::span(packet).subspan(kHeader + kPayload, 16));
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_QuicSealStreamPacket)->Arg(0)->Arg(1);

void BM_QuicOpenPacket(benchmark::State& state) {
  auto seal = Keys();
  auto open = Keys();
  std::vector<uint8_t> packet(1452, 5), sealed;
  (void)seal->Seal(9, std::span(packet).first(kHeader),
                   std::span(packet).subspan(kHeader, kPayload), {},
                   std::span(packet).subspan(kHeader + kPayload, 16));
  for (auto _ : state) {
    sealed = packet;
    bool ok = open->Open(9, std::span(sealed).first(kHeader), std::span(sealed).subspan(kHeader));
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_QuicOpenPacket);

void BM_QuicHeaderMask(benchmark::State& state) {
  auto keys = Keys();
  std::array<uint8_t, 16> sample{};
  std::array<uint8_t, 5> mask{};
  for (auto _ : state) {
    ++sample[0];
    benchmark::DoNotOptimize(keys->Mask(sample, mask));
  }
}
BENCHMARK(BM_QuicHeaderMask);

// Masks of a sender's round of packets in one call, per packet.
void BM_QuicHeaderMaskBatch(benchmark::State& state) {
  auto keys = Keys();
  std::vector<std::array<uint8_t, 16>> samples(static_cast<size_t>(state.range(0)));
  std::vector<const uint8_t*> at;
  for (auto& s : samples) at.push_back(s.data());
  std::vector<std::array<uint8_t, 5>> masks(samples.size());
  for (auto _ : state) {
    ++samples[0][0];
    benchmark::DoNotOptimize(keys->MaskMany(at, masks));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_QuicHeaderMaskBatch)->Arg(8)->Arg(64);

}  // namespace
}  // namespace tessik::quic
