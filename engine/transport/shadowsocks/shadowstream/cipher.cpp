#include "transport/shadowsocks/shadowstream/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <array>
#include <cassert>
#include <climits>
#include <vector>

#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowstream {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* Fetch(const char* name) {
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

const EVP_CIPHER* AesCipher(bool ctr, size_t keySize) {
  static const EVP_CIPHER* const ctr128 = Fetch("AES-128-CTR");
  static const EVP_CIPHER* const ctr192 = Fetch("AES-192-CTR");
  static const EVP_CIPHER* const ctr256 = Fetch("AES-256-CTR");
  static const EVP_CIPHER* const cfb128 = Fetch("AES-128-CFB");
  static const EVP_CIPHER* const cfb192 = Fetch("AES-192-CFB");
  static const EVP_CIPHER* const cfb256 = Fetch("AES-256-CFB");
  switch (keySize) {
    case 16:
      return ctr ? ctr128 : cfb128;
    case 24:
      return ctr ? ctr192 : cfb192;
    case 32:
      return ctr ? ctr256 : cfb256;
    default:
      return nullptr;
  }
}

// RC4 lives in OpenSSL's legacy provider, loaded into a library context of its own so that
// nothing else of the process can pick legacy algorithms by accident.
const EVP_CIPHER* Rc4Cipher() {
  static const EVP_CIPHER* const cipher = []() -> const EVP_CIPHER* {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "legacy") == nullptr) return nullptr;
    return EVP_CIPHER_fetch(ctx, "RC4", nullptr);
  }();
  return cipher;
}

const EVP_CIPHER* ChachaCipher() {
  static const EVP_CIPHER* const cipher = Fetch("ChaCha20");
  return cipher;
}

// A keystream on an EVP stream mode (CTR, CFB, RC4, ChaCha20): EVP carries partial blocks
// over from one call to the next.
class EvpStream final : public Stream {
 public:
  static Result<std::unique_ptr<Stream>> New(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                             const uint8_t* iv, bool encrypt) {
    if (cipher == nullptr) return Fail(shadowsocks::OpenSslError("cipher not available"));
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1) {
      return Fail(shadowsocks::OpenSslError("cipher key set-up failed"));
    }
    return std::unique_ptr<Stream>(new EvpStream(std::move(ctx)));
  }

  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    while (n > 0) {
      int step = n > static_cast<size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(n);
      int outl = 0;
      [[maybe_unused]] int ok = EVP_CipherUpdate(ctx_.get(), dst, &outl, src, step);
      // Stream modes of a keyed context do not fail and give back what they are given.
      assert(ok == 1 && outl == step);
      dst += step;
      src += step;
      n -= static_cast<size_t>(step);
    }
  }

 private:
  explicit EvpStream(CtxPtr ctx) : ctx_(std::move(ctx)) {}
  CtxPtr ctx_;
};

class AesMethod final : public Cipher {
 public:
  AesMethod(const EVP_CIPHER* cipher, std::span<const uint8_t> key)
      : cipher_(cipher), key_(key.begin(), key.end()) {}
  ~AesMethod() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  Result<std::unique_ptr<Stream>> Decrypter(std::span<const uint8_t> iv) const override {
    return EvpStream::New(cipher_, key_, iv.data(), false);
  }
  Result<std::unique_ptr<Stream>> Encrypter(std::span<const uint8_t> iv) const override {
    return EvpStream::New(cipher_, key_, iv.data(), true);
  }
  size_t IVSize() const override { return 16; }

 private:
  const EVP_CIPHER* cipher_;
  std::vector<uint8_t> key_;
};

class Rc4Md5Method final : public Cipher {
 public:
  explicit Rc4Md5Method(std::span<const uint8_t> key) : key_(key.begin(), key.end()) {}
  ~Rc4Md5Method() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  Result<std::unique_ptr<Stream>> Decrypter(std::span<const uint8_t> iv) const override {
    return Encrypter(iv);
  }
  Result<std::unique_ptr<Stream>> Encrypter(std::span<const uint8_t> iv) const override {
    auto rc4Key = shadowsocks::Md5({key_, iv});
    auto stream = EvpStream::New(Rc4Cipher(), rc4Key, nullptr, true);
    OPENSSL_cleanse(rc4Key.data(), rc4Key.size());
    return stream;
  }
  size_t IVSize() const override { return 16; }

 private:
  std::vector<uint8_t> key_;
};

enum class ChachaKind { kOriginal, kIetf, kX };

// The three ChaCha20 forms on one EVP ChaCha20, whose 16-byte IV is the 32-bit block
// counter (little-endian) and the 96-bit nonce. The 64-bit nonce form puts its nonce in the
// last 8 bytes, so the counter's carry runs into the next word as a 64-bit counter would;
// XChaCha20 is that form under the HChaCha20 subkey of the IV's first 16 bytes.
class ChachaMethod final : public Cipher {
 public:
  ChachaMethod(ChachaKind kind, std::span<const uint8_t> key) : kind_(kind) {
    std::copy(key.begin(), key.end(), key_.begin());
  }
  ~ChachaMethod() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  Result<std::unique_ptr<Stream>> Decrypter(std::span<const uint8_t> iv) const override {
    return Encrypter(iv);
  }
  Result<std::unique_ptr<Stream>> Encrypter(std::span<const uint8_t> iv) const override {
    std::array<uint8_t, 16> evpIv{};
    std::array<uint8_t, 32> subkey{};
    std::span<const uint8_t> key = key_;
    switch (kind_) {
      case ChachaKind::kOriginal:
        std::copy(iv.begin(), iv.begin() + 8, evpIv.begin() + 8);
        break;
      case ChachaKind::kIetf:
        std::copy(iv.begin(), iv.begin() + 12, evpIv.begin() + 4);
        break;
      case ChachaKind::kX:
        crypto_core_hchacha20(subkey.data(), iv.data(), key_.data(), nullptr);
        std::copy(iv.begin() + 16, iv.begin() + 24, evpIv.begin() + 8);
        key = subkey;
        break;
    }
    auto stream = EvpStream::New(ChachaCipher(), key, evpIv.data(), true);
    OPENSSL_cleanse(subkey.data(), subkey.size());
    return stream;
  }
  size_t IVSize() const override {
    return kind_ == ChachaKind::kOriginal ? 8 : kind_ == ChachaKind::kIetf ? 12 : 24;
  }

 private:
  ChachaKind kind_;
  std::array<uint8_t, 32> key_{};
};

Result<std::unique_ptr<Cipher>> NewAes(bool ctr, std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = AesCipher(ctr, key.size());
  if (cipher == nullptr) return Fail(Errorf("crypto/aes: invalid key size {}", key.size()));
  return std::unique_ptr<Cipher>(new AesMethod(cipher, key));
}

Result<std::unique_ptr<Cipher>> NewChacha(ChachaKind kind, std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  if (kind == ChachaKind::kX && !shadowsocks::SodiumReady()) {
    return Fail(Error::New("libsodium: initialisation failed"));
  }
  return std::unique_ptr<Cipher>(new ChachaMethod(kind, key));
}

}  // namespace

Error KeySizeError(size_t n) {
  return Errorf("key size error: need {} bytes", n);
}

const Error& ErrShortPacket() {
  static const Error& e = *new Error(Error::Sentinel("short packet"));
  return e;
}

Result<std::unique_ptr<Cipher>> AESCTR(std::span<const uint8_t> key) {
  return NewAes(true, key);
}

Result<std::unique_ptr<Cipher>> AESCFB(std::span<const uint8_t> key) {
  return NewAes(false, key);
}

Result<std::unique_ptr<Cipher>> RC4MD5(std::span<const uint8_t> key) {
  // Checked here so that a platform without RC4 fails when the cipher is picked, not on the
  // first connection.
  if (Rc4Cipher() == nullptr) {
    return Fail(shadowsocks::OpenSslError("cipher not available: RC4 (OpenSSL legacy provider)"));
  }
  return std::unique_ptr<Cipher>(new Rc4Md5Method(key));
}

Result<std::unique_ptr<Cipher>> ChaCha20(std::span<const uint8_t> key) {
  return NewChacha(ChachaKind::kOriginal, key);
}

Result<std::unique_ptr<Cipher>> Chacha20IETF(std::span<const uint8_t> key) {
  return NewChacha(ChachaKind::kIetf, key);
}

Result<std::unique_ptr<Stream>> RC4(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail(KeySizeError(16));
  return EvpStream::New(Rc4Cipher(), key, nullptr, true);
}

Result<std::unique_ptr<Cipher>> Xchacha20(std::span<const uint8_t> key) {
  return NewChacha(ChachaKind::kX, key);
}

}  // namespace tessik::shadowstream
