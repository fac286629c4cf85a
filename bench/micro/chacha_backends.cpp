// ChaCha20-Poly1305 (IETF) sealing of one full Shadowsocks chunk payload (16383 bytes) and of
// a sealed 2-byte length, through OpenSSL's EVP interface and through libsodium's one-call
// form: which library's code a chunk should go through on this machine. BM_SealChunk is the
// path the stream takes (the method's sealer: the length, then the payload, each with its own
// nonce), per payload byte; the 65536-byte EVP case shows what calls larger than a chunk would
// save, which the wire format (at most 16383 bytes per sealed payload) does not allow.
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace {

constexpr size_t kTag = 16;

struct Buffers {
  explicit Buffers(size_t n) : in(n, 0x5a), out(n + kTag) {}
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  std::array<uint8_t, 32> key{1, 2, 3};
  std::array<uint8_t, 12> nonce{};
};

void BM_SealOpenSsl(benchmark::State& state) {
  Buffers b(static_cast<size_t>(state.range(0)));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, b.key.data(), b.nonce.data());
  const int n = static_cast<int>(b.in.size());
  for (auto _ : state) {
    ++b.nonce[0];
    int outl = 0;
    bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, b.nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, b.out.data(), &outl, b.in.data(), n) == 1 &&
              EVP_EncryptFinal_ex(ctx, b.out.data() + outl, &outl) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, b.out.data() + n) == 1;
    if (!ok) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(b.out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealOpenSsl)->Arg(2)->Arg(16383)->Arg(65536);

void BM_SealSodium(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium did not initialise");
    return;
  }
  Buffers b(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ++b.nonce[0];
    unsigned long long outl = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(b.out.data(), &outl, b.in.data(), b.in.size(),
                                              nullptr, 0, nullptr, b.nonce.data(), b.key.data());
    benchmark::DoNotOptimize(b.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealSodium)->Arg(2)->Arg(16383);

void BM_SealChunk(benchmark::State& state) {
  namespace core = tessik::shadowsocks::core;
  auto cipher = core::PickCipher("chacha20-ietf-poly1305", {}, "benchmark password");
  auto* aead = cipher ? dynamic_cast<const core::AeadCipher*>(cipher->get()) : nullptr;
  std::array<uint8_t, 32> salt{7};
  auto sealer = aead ? aead->Method().Encrypter(salt) : tessik::Fail("no cipher");
  if (!sealer) {
    state.SkipWithError("no sealer");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers b(2 + kTag + n);
  std::array<uint8_t, 12> nonce{};
  uint8_t* out = b.out.data();
  for (auto _ : state) {
    ++nonce[0];
    out[0] = static_cast<uint8_t>(n >> 8);
    out[1] = static_cast<uint8_t>(n);
    bool ok = (*sealer)->Seal(out, nonce, {out, 2}).has_value();
    ++nonce[1];
    ok = ok && (*sealer)->Seal(out + 2 + kTag, nonce, {b.in.data(), n}).has_value();
    if (!ok) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealChunk)->Arg(16383);

}  // namespace
