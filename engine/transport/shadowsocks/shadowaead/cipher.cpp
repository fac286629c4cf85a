#include "transport/shadowsocks/shadowaead/cipher.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>

#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowaead {

namespace {

constexpr std::string_view kSubkeyInfo = "ss-subkey";
constexpr size_t kIetfNonceSize = 12;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once per process: an implicit fetch on every key set-up would take the provider
// store's lock on each new connection.
const EVP_CIPHER* Fetch(const char* name) {
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

const EVP_CIPHER* AesGcmCipher(size_t keySize) {
  static const EVP_CIPHER* const c128 = Fetch("AES-128-GCM");
  static const EVP_CIPHER* const c192 = Fetch("AES-192-GCM");
  static const EVP_CIPHER* const c256 = Fetch("AES-256-GCM");
  return keySize == 16 ? c128 : keySize == 24 ? c192 : keySize == 32 ? c256 : nullptr;
}

const EVP_CIPHER* AesCcmCipher(size_t keySize) {
  static const EVP_CIPHER* const c128 = Fetch("AES-128-CCM");
  static const EVP_CIPHER* const c192 = Fetch("AES-192-CCM");
  static const EVP_CIPHER* const c256 = Fetch("AES-256-CCM");
  return keySize == 16 ? c128 : keySize == 24 ? c192 : keySize == 32 ? c256 : nullptr;
}

Error AesKeySizeError(size_t n) {
  return Errorf("crypto/aes: invalid key size {}", n);
}

bool IsAesKeySize(size_t n) {
  return n == 16 || n == 24 || n == 32;
}

enum class EvpMode { kGcm, kCcm, kChachaPoly };

// AES-GCM, AES-CCM and ChaCha20-Poly1305 on OpenSSL's EVP, one context keyed once; each
// seal or open sets only the nonce (and the direction when it turns).
//
// Chunks are small and many (a 2-byte length for every payload), so what EVP costs per call
// counts: parameters are built here instead of through the control call, and while the
// direction stays, GCM and ChaCha20-Poly1305 take each next nonce through their "fixed IV"
// parameter (the whole nonce at once), which starts the next message as a new init would,
// without the length queries an init makes.
class EvpAead final : public Aead {
 public:
  static Result<std::unique_ptr<Aead>> New(const EVP_CIPHER* cipher, EvpMode mode,
                                           std::span<const uint8_t> key) {
    if (cipher == nullptr) return Fail(shadowsocks::OpenSslError("cipher not available"));
    auto aead = std::unique_ptr<EvpAead>(new EvpAead(cipher, mode, key));
    if (!aead->Rebuild()) return Fail(shadowsocks::OpenSslError("cipher key set-up failed"));
    return std::unique_ptr<Aead>(std::move(aead));
  }

  ~EvpAead() override { OPENSSL_cleanse(key_.data(), keySize_); }

  void Park() override {
    ctx_.reset();
    started_ = false;
  }

  size_t NonceSize() const override { return kIetfNonceSize; }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> plaintext) override {
    if (Short(plaintext.size())) {
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          out, out + plaintext.size(), nullptr, plaintext.data(), plaintext.size(), nullptr, 0,
          nullptr, nonce.data(), key_.data());
      return {};
    }
    if (!ctx_ && !Rebuild()) return Broken();
    EVP_CIPHER_CTX* ctx = ctx_.get();
    const bool ccm = mode_ == EvpMode::kCcm;
    const int len = static_cast<int>(plaintext.size());
    int outl = 0;
    if (!Start(nonce, true, nullptr)) return Broken();
    if (ccm && EVP_CipherUpdate(ctx, nullptr, &outl, nullptr, len) != 1) return Broken();
    // CCM computes its tag in the data step, so it runs even for no data.
    if (len > 0 || ccm) {
      static const uint8_t none = 0;
      const uint8_t* in = len > 0 ? plaintext.data() : &none;
      if (EVP_CipherUpdate(ctx, out, &outl, in, len) != 1) return Broken();
    }
    if (EVP_CipherFinal_ex(ctx, out + len, &outl) != 1) return Broken();
    OSSL_PARAM tag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + len, kTagSize),
        OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_get_params(ctx, tag) != 1) return Broken();
    return {};
  }

  Status Open(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> sealed) override {
    if (sealed.size() < kTagSize) return Fail(shadowsocks::ErrMessageAuthentication());
    if (Short(sealed.size() - kTagSize)) {
      const size_t len = sealed.size() - kTagSize;
      if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), len,
                                                             sealed.data() + len, nullptr, 0,
                                                             nonce.data(), key_.data()) != 0) {
        return Fail(shadowsocks::ErrMessageAuthentication());
      }
      return {};
    }
    if (!ctx_ && !Rebuild()) return Broken();
    EVP_CIPHER_CTX* ctx = ctx_.get();
    const int len = static_cast<int>(sealed.size() - kTagSize);
    int outl = 0;
    // The tag goes into the context before `out` may overwrite the ciphertext.
    if (!Start(nonce, false, sealed.data() + len)) return Broken();
    if (mode_ == EvpMode::kCcm) {
      // CCM checks the tag in its single data step.
      static const uint8_t none = 0;
      const uint8_t* in = len > 0 ? sealed.data() : &none;
      if (EVP_CipherUpdate(ctx, nullptr, &outl, nullptr, len) != 1 ||
          EVP_CipherUpdate(ctx, out, &outl, in, len) <= 0) {
        return Fail(shadowsocks::ErrMessageAuthentication());
      }
      return {};
    }
    if (len > 0 && EVP_CipherUpdate(ctx, out, &outl, sealed.data(), len) != 1) return Broken();
    if (EVP_CipherFinal_ex(ctx, out + len, &outl) <= 0) {
      return Fail(shadowsocks::ErrMessageAuthentication());
    }
    return {};
  }

 private:
  EvpAead(const EVP_CIPHER* cipher, EvpMode mode, std::span<const uint8_t> key)
      : cipher_(cipher),
        mode_(mode),
        sodiumShort_(mode == EvpMode::kChachaPoly && shadowsocks::SodiumReady()),
        keySize_(key.size()) {
    std::copy(key.begin(), key.end(), key_.begin());
  }

  // Every chunk starts with a sealed 2-byte length: for so little data the four EVP calls of a
  // seal (nonce, data, final, tag) cost several times the cipher work, while libsodium's
  // ChaCha20-Poly1305 (the same construction) is one plain call. Bulk data stays on EVP, whose
  // wide-vector code is the faster one there.
  bool Short(size_t n) const { return sodiumShort_ && n <= kSodiumShortMessage; }
  static constexpr size_t kSodiumShortMessage = 256;

  // A context keyed for sealing.
  bool Rebuild() {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    bool ok = EVP_CipherInit_ex(ctx.get(), cipher_, nullptr, nullptr, nullptr, 1) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kIetfNonceSize, nullptr) == 1;
    // CCM fixes its tag length before the key is set.
    if (ok && mode_ == EvpMode::kCcm) {
      ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr) == 1;
    }
    ok = ok && EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nullptr, 1) == 1;
    if (!ok) return false;
    ctx_ = std::move(ctx);
    sealing_ = true;
    started_ = false;
    return true;
  }

  // Sets the nonce, the direction and, for an open, the expected tag.
  bool Start(std::span<const uint8_t> nonce, bool seal, const uint8_t* tag) {
    OSSL_PARAM params[3];
    OSSL_PARAM* next = params;
    if (mode_ != EvpMode::kCcm && seal == sealing_ && started_) {
      // GCM reads a length of -1 as "the whole IV"; ChaCha20-Poly1305 takes its 12 bytes.
      size_t whole = mode_ == EvpMode::kGcm ? static_cast<size_t>(-1) : kIetfNonceSize;
      *next++ = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                  const_cast<uint8_t*>(nonce.data()), whole);
    } else {
      // OpenSSL's CCM picks its block function for one direction when the key is set, so CCM
      // sets its key again whenever the direction turns.
      const uint8_t* key = mode_ == EvpMode::kCcm && seal != sealing_ ? key_.data() : nullptr;
      if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key, nonce.data(), seal ? 1 : 0) != 1) {
        return false;
      }
      sealing_ = seal;
      started_ = true;
    }
    if (tag != nullptr) {
      *next++ = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                  const_cast<uint8_t*>(tag), kTagSize);
    }
    if (next == params) return true;
    *next = OSSL_PARAM_construct_end();
    return EVP_CIPHER_CTX_set_params(ctx_.get(), params) == 1;
  }

  static std::unexpected<Error> Broken() {
    return Fail(shadowsocks::OpenSslError("cipher operation failed"));
  }

  const EVP_CIPHER* cipher_;
  CtxPtr ctx_;  // none while parked
  EvpMode mode_;
  bool sodiumShort_;  // short ChaCha20-Poly1305 messages go through libsodium
  // The direction of the last init (keys are set for sealing) and whether one ran with a nonce.
  bool sealing_ = true;
  bool started_ = false;
  // The key: to rebuild a parked context, and for CCM to set again when the direction turns.
  std::array<uint8_t, 32> key_{};
  size_t keySize_;
};

// XChaCha20-Poly1305 (24-byte nonce), which OpenSSL does not offer.
class XChachaAead final : public Aead {
 public:
  explicit XChachaAead(std::span<const uint8_t> key) {
    std::copy(key.begin(), key.end(), key_.begin());
  }
  ~XChachaAead() override { sodium_memzero(key_.data(), key_.size()); }

  size_t NonceSize() const override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> plaintext) override {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plaintext.size(), nullptr,
                                                        plaintext.data(), plaintext.size(), nullptr,
                                                        0, nullptr, nonce.data(), key_.data());
    return {};
  }

  Status Open(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> sealed) override {
    if (sealed.size() < kTagSize) return Fail(shadowsocks::ErrMessageAuthentication());
    size_t len = sealed.size() - kTagSize;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), len,
                                                            sealed.data() + len, nullptr, 0,
                                                            nonce.data(), key_.data()) != 0) {
      return Fail(shadowsocks::ErrMessageAuthentication());
    }
    return {};
  }

 private:
  std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key_{};
};

Result<std::unique_ptr<Cipher>> MakeMethod(std::span<const uint8_t> psk, AeadMaker maker) {
  return std::unique_ptr<Cipher>(
      new VudeCipher(std::vector<uint8_t>(psk.begin(), psk.end()), std::move(maker)));
}

}  // namespace

Result<std::unique_ptr<Aead>> VudeCipher::Encrypter(std::span<const uint8_t> salt) const {
  std::array<uint8_t, 64> subkey{};
  auto key = std::span(subkey).first(psk_.size());
  if (auto s = shadowsocks::HkdfSha1(key, psk_, salt, kSubkeyInfo); !s) return Fail(s.error());
  auto aead = makeAEAD_(key);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return aead;
}

Result<std::unique_ptr<Aead>> VudeCipher::Decrypter(std::span<const uint8_t> salt) const {
  return Encrypter(salt);
}

Error KeySizeError(size_t n) {
  return Errorf("key size error: need {} bytes", n);
}

const Error& ErrZeroChunk() {
  static const Error& e = *new Error(Error::Sentinel("zero chunk"));
  return e;
}

const Error& ErrShortPacket() {
  static const Error& e = *new Error(Error::Sentinel("short packet"));
  return e;
}

Result<std::unique_ptr<Aead>> NewAesGcm(std::span<const uint8_t> key) {
  if (!IsAesKeySize(key.size())) return Fail(AesKeySizeError(key.size()));
  return EvpAead::New(AesGcmCipher(key.size()), EvpMode::kGcm, key);
}

Result<std::unique_ptr<Aead>> NewAesCcm(std::span<const uint8_t> key) {
  if (!IsAesKeySize(key.size())) return Fail(AesKeySizeError(key.size()));
  return EvpAead::New(AesCcmCipher(key.size()), EvpMode::kCcm, key);
}

Result<std::unique_ptr<Aead>> NewChacha20Poly1305(std::span<const uint8_t> key) {
  static const EVP_CIPHER* const cipher = Fetch("ChaCha20-Poly1305");
  if (key.size() != 32) return Fail(KeySizeError(32));
  return EvpAead::New(cipher, EvpMode::kChachaPoly, key);
}

Result<std::unique_ptr<Aead>> NewXChacha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return Fail(KeySizeError(32));
  if (!shadowsocks::SodiumReady()) return Fail(Error::New("libsodium: initialisation failed"));
  return std::unique_ptr<Aead>(new XChachaAead(key));
}

Result<std::unique_ptr<Cipher>> AESGCM(std::span<const uint8_t> psk) {
  if (!IsAesKeySize(psk.size())) return Fail(AesKeySizeError(psk.size()));
  return MakeMethod(psk, NewAesGcm);
}

Result<std::unique_ptr<Cipher>> AESCCM(std::span<const uint8_t> psk) {
  if (!IsAesKeySize(psk.size())) return Fail(AesKeySizeError(psk.size()));
  return MakeMethod(psk, NewAesCcm);
}

Result<std::unique_ptr<Cipher>> Chacha20Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  return MakeMethod(psk, NewChacha20Poly1305);
}

Result<std::unique_ptr<Cipher>> XChacha20Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  return MakeMethod(psk, NewXChacha20Poly1305);
}

Result<std::unique_ptr<Cipher>> XChacha8Poly1305(std::span<const uint8_t> psk) {
  return XChacha20Poly1305(psk);
}

}  // namespace tessik::shadowaead
