#include "transport/vmess/vmess_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace tessik::vmess::crypto {

Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail("rand read error: the system's random source failed");
  }
  return {};
}

Bytes16 Md5(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes16 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes32 Sha256(std::span<const uint8_t> data) {
  Bytes32 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Bytes16 HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes16 out{};
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

uint32_t Crc32(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
}

uint32_t Fnv1a32(std::span<const uint8_t> data) {
  uint32_t hash = 2166136261u;
  for (uint8_t b : data) {
    hash ^= b;
    hash *= 16777619u;
  }
  return hash;
}

namespace {

constexpr size_t kBlock = 64;

// The hash of layer `level` over `message`: layer 0 is SHA-256, layer i an HMAC keyed by
// keys[i - 1] whose hash is layer i - 1. Every layer has SHA-256's block size.
Bytes32 Layer(std::span<const std::span<const uint8_t>> keys, size_t level,
              std::span<const uint8_t> message) {
  if (level == 0) return Sha256(message);
  std::span<const uint8_t> key = keys[level - 1];
  std::array<uint8_t, kBlock> padded{};
  if (key.size() > kBlock) {
    Bytes32 hashed = Layer(keys, level - 1, key);
    std::memcpy(padded.data(), hashed.data(), hashed.size());
  } else {
    std::memcpy(padded.data(), key.data(), key.size());
  }
  std::vector<uint8_t> inner(kBlock + message.size());
  for (size_t i = 0; i < kBlock; ++i) inner[i] = padded[i] ^ 0x36;
  std::memcpy(inner.data() + kBlock, message.data(), message.size());
  Bytes32 innerHash = Layer(keys, level - 1, inner);
  std::array<uint8_t, kBlock + 32> outer{};
  for (size_t i = 0; i < kBlock; ++i) outer[i] = padded[i] ^ 0x5C;
  std::memcpy(outer.data() + kBlock, innerHash.data(), innerHash.size());
  return Layer(keys, level - 1, outer);
}

}  // namespace

Bytes32 KDF(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  std::vector<std::span<const uint8_t>> keys;
  keys.reserve(path.size() + 1);
  keys.push_back(AsBytes("VMess AEAD KDF"));
  keys.insert(keys.end(), path.begin(), path.end());
  return Layer(keys, keys.size(), key);
}

namespace {

Bytes16 AesBlock(const Bytes16& key, const Bytes16& block, bool encrypt) {
  Bytes16 out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  EVP_CipherUpdate(ctx, out.data(), &len, block.data(), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

Bytes16 AesEncryptBlock(const Bytes16& key, const Bytes16& block) {
  return AesBlock(key, block, true);
}

Bytes16 AesDecryptBlock(const Bytes16& key, const Bytes16& block) {
  return AesBlock(key, block, false);
}

const Error& ErrAuthentication() {
  static const Error& e = *new Error(Error::Sentinel("cipher: message authentication failed"));
  return e;
}

// Each chunk is a message of its own, so the per-message calls count as much as the cipher
// work for the small chunks servers send: while the direction stays, the next nonce goes in
// through the "fixed IV" parameter (the whole nonce at once), which starts a message as a new
// init would without the init's resets and length queries, and the tag moves as a parameter
// rather than through the control call, which looks parameters up by name.
struct Aead::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool gcm = true;
  int direction = -1;  // of the last init: 1 sealing, 0 opening, -1 none yet
  ~Impl() {
    if (ctx != nullptr) EVP_CIPHER_CTX_free(ctx);
  }

  // Sets the nonce for a message in direction `enc` and, when opening, the expected tag.
  bool Start(std::span<const uint8_t> nonce, int enc, uint8_t* tag) {
    OSSL_PARAM params[3];
    OSSL_PARAM* next = params;
    if (direction == enc) {
      // GCM reads a length of -1 as "the whole IV"; ChaCha20-Poly1305 takes its 12 bytes.
      size_t whole = gcm ? static_cast<size_t>(-1) : kNonceSize;
      *next++ = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                  const_cast<uint8_t*>(nonce.data()), whole);
    } else {
      if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), enc) != 1) return false;
      direction = enc;
    }
    if (tag != nullptr) {
      *next++ = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kOverhead);
    }
    if (next == params) return true;
    *next = OSSL_PARAM_construct_end();
    return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
  }
};

Aead::Aead(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Aead::~Aead() = default;

Result<std::unique_ptr<Aead>> Aead::New(Kind kind, std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = kind == Kind::kAes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  size_t keySize = kind == Kind::kAes128Gcm ? 16 : 32;
  if (key.size() != keySize) return Fail(Errorf("crypto: invalid key size {}", key.size()));
  auto impl = std::make_unique<Impl>();
  impl->gcm = kind == Kind::kAes128Gcm;
  impl->ctx = EVP_CIPHER_CTX_new();
  if (impl->ctx == nullptr ||
      EVP_CipherInit_ex(impl->ctx, cipher, nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_ctrl(impl->ctx, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(impl->ctx, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    return Fail("crypto: cannot set up the AEAD cipher");
  }
  return std::unique_ptr<Aead>(new Aead(std::move(impl)));
}

Status Aead::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                  std::span<const uint8_t> ad, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = impl_->ctx;
  int len = 0;
  if (!impl_->Start(nonce, 1, nullptr)) return Fail("crypto: seal failed");
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return Fail("crypto: seal failed");
  }
  if (!plaintext.empty() &&
      EVP_CipherUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return Fail("crypto: seal failed");
  }
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                        out + plaintext.size(), kOverhead),
                      OSSL_PARAM_construct_end()};
  if (EVP_CipherFinal_ex(ctx, out + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_get_params(ctx, tag) != 1) {
    return Fail("crypto: seal failed");
  }
  return {};
}

Status Aead::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                  std::span<const uint8_t> ad, uint8_t* out) {
  if (sealed.size() < kOverhead) return Fail(ErrAuthentication());
  EVP_CIPHER_CTX* ctx = impl_->ctx;
  size_t n = sealed.size() - kOverhead;
  // The tag is taken before the in-place decryption can overwrite it.
  uint8_t tag[kOverhead];
  std::memcpy(tag, sealed.data() + n, kOverhead);
  int len = 0;
  if (!impl_->Start(nonce, 0, tag)) return Fail(ErrAuthentication());
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return Fail(ErrAuthentication());
  }
  if (n > 0 && EVP_CipherUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) != 1) {
    return Fail(ErrAuthentication());
  }
  if (EVP_CipherFinal_ex(ctx, out + n, &len) != 1) return Fail(ErrAuthentication());
  return {};
}

struct CfbStream::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx != nullptr) EVP_CIPHER_CTX_free(ctx);
  }
};

CfbStream::CfbStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CfbStream::~CfbStream() = default;

Result<std::unique_ptr<CfbStream>> CfbStream::New(const Bytes16& key, const Bytes16& iv,
                                                  bool encrypt) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = EVP_CIPHER_CTX_new();
  if (impl->ctx == nullptr || EVP_CipherInit_ex(impl->ctx, EVP_aes_128_cfb128(), nullptr,
                                                key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    return Fail("crypto: cannot set up AES-128-CFB");
  }
  return std::unique_ptr<CfbStream>(new CfbStream(std::move(impl)));
}

void CfbStream::Apply(std::span<uint8_t> bytes) {
  int len = 0;
  if (bytes.empty()) return;
  EVP_CipherUpdate(impl_->ctx, bytes.data(), &len, bytes.data(), static_cast<int>(bytes.size()));
}

// ---------------------------------------------------------------- SHAKE128

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
constexpr int kRotations[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};
constexpr size_t kRate = 168;  // SHAKE128

inline uint64_t Rotl(uint64_t x, int n) {
  return n == 0 ? x : (x << n) | (x >> (64 - n));
}

void KeccakF1600(std::array<uint64_t, 25>& a) {
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    uint64_t b[25];
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) {
        b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl(a[x + 5 * y], kRotations[x + 5 * y]);
      }
    }
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

void XorBlock(std::array<uint64_t, 25>& state, const uint8_t* block) {
  for (size_t i = 0; i < kRate / 8; ++i) {
    uint64_t lane = 0;
    for (int b = 7; b >= 0; --b) lane = (lane << 8) | block[i * 8 + b];
    state[i] ^= lane;
  }
}

}  // namespace

Shake128::Shake128(std::span<const uint8_t> seed) {
  size_t at = 0;
  while (seed.size() - at >= kRate) {
    XorBlock(state_, seed.data() + at);
    KeccakF1600(state_);
    at += kRate;
  }
  std::array<uint8_t, kRate> last{};
  if (seed.size() > at) std::memcpy(last.data(), seed.data() + at, seed.size() - at);
  last[seed.size() - at] ^= 0x1F;  // the SHAKE domain bits and the first padding bit
  last[kRate - 1] ^= 0x80;
  XorBlock(state_, last.data());
  offset_ = kRate;
}

void Shake128::Permute() {
  KeccakF1600(state_);
  for (size_t i = 0; i < kRate / 8; ++i) {
    for (int b = 0; b < 8; ++b) block_[i * 8 + b] = static_cast<uint8_t>(state_[i] >> (8 * b));
  }
  offset_ = 0;
}

void Shake128::Squeeze(std::span<uint8_t> out) {
  size_t done = 0;
  // The first squeeze reads the state as absorbed; each later block follows a permutation.
  while (done < out.size()) {
    if (offset_ == kRate) Permute();
    size_t n = std::min(out.size() - done, kRate - offset_);
    std::memcpy(out.data() + done, block_.data() + offset_, n);
    offset_ += n;
    done += n;
  }
}

uint16_t Shake128::Next16() {
  uint8_t two[2];
  Squeeze(two);
  return static_cast<uint16_t>(two[0] << 8 | two[1]);
}

Bytes32 ChachaKey(std::span<const uint8_t> key) {
  Bytes16 first = Md5({key});
  Bytes16 second = Md5({first});
  Bytes32 out;
  std::copy(first.begin(), first.end(), out.begin());
  std::copy(second.begin(), second.end(), out.begin() + 16);
  return out;
}

}  // namespace tessik::vmess::crypto
