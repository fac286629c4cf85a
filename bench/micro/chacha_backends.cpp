// ChaCha20-Poly1305 (IETF) sealing of one full Shadowsocks chunk payload (16383 bytes) and of
// a sealed 2-byte length, through OpenSSL's EVP interface and through libsodium's one-call
// form: which library's code a chunk should go through on this machine.
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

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
BENCHMARK(BM_SealOpenSsl)->Arg(2)->Arg(16383);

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

}  // namespace
