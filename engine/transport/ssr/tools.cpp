#include "transport/ssr/tools.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>
#include <random>

namespace tessik::ssr::tools {

namespace {

template <size_t N>
std::array<uint8_t, N> Hmac(const EVP_MD* md, std::span<const uint8_t> key,
                            std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // An empty key or empty data still needs a valid pointer.
  static const uint8_t kNothing = 0;
  HMAC(md, key.empty() ? &kNothing : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kNothing : data.data(), data.size(), out.data(), &len);
  return out;
}

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

std::mt19937_64& Generator() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

}  // namespace

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return Hmac<16>(EVP_md5(), key, data);
}

std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return Hmac<20>(EVP_sha1(), key, data);
}

std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) {
  return Digest<16>(EVP_md5(), data);
}

std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data) {
  return Digest<20>(EVP_sha1(), data);
}

uint32_t Crc32(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
}

uint32_t Adler32(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(
      adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
}

void SecureRandom(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // The system source does not fail once seeded; never send predictable bytes anyway.
    std::random_device device;
    for (auto& b : out) b = static_cast<uint8_t>(device());
  }
}

void AppendRandom(Bytes& out, size_t n) {
  size_t at = out.size();
  out.resize(at + n);
  SecureRandom(std::span(out).subspan(at));
}

uint64_t FastRandom(uint64_t bound) {
  if (bound == 0) return 0;
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(Generator());
}

double FastRandomUnit() {
  return static_cast<double>(Generator()() >> 11) * 0x1.0p-53;
}

size_t Pending::Drain(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), bytes_.size() - at_);
  if (n > 0) std::memcpy(out.data(), bytes_.data() + at_, n);
  at_ += n;
  if (at_ == bytes_.size()) {
    Bytes().swap(bytes_);
    at_ = 0;
  }
  return n;
}

uint64_t XorShift128Plus::Next() {
  uint64_t x = s[0];
  const uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  s[1] = x ^ y ^ (x >> 17) ^ (y >> 26);
  return s[1] + y;
}

void XorShift128Plus::InitFromBin(std::span<const uint8_t> seed) {
  uint64_t words[2] = {0, 0};
  std::memcpy(words, seed.data(), std::min<size_t>(seed.size(), 16));
  // Little-endian words on any host.
  for (int w = 0; w < 2; ++w) {
    uint64_t v = 0;
    const auto* b = reinterpret_cast<const uint8_t*>(&words[w]);
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    s[w] = v;
  }
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> seed, size_t length) {
  std::array<uint8_t, 16> block{};
  std::memcpy(block.data(), seed.data(), std::min<size_t>(seed.size(), 16));
  block[0] = static_cast<uint8_t>(length);
  block[1] = static_cast<uint8_t>(length >> 8);
  InitFromBin(block);
  for (int i = 0; i < 4; ++i) (void)Next();
}

}  // namespace tessik::ssr::tools
