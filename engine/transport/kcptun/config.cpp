#include "transport/kcptun/config.h"

#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "log/log.h"

namespace tessik::kcptun {

namespace {

// The first bytes of the feedback register of every packet: the nonce that starts each packet
// makes the stream differ from packet to packet.
constexpr std::array<uint8_t, 16> kInitialVector = {167, 115, 79,  156, 18,  172, 27,  1,
                                                    164, 21,  242, 193, 252, 120, 230, 107};

void DefaultInt(int& field, int value) {
  if (field == 0) field = value;
}

// A block cipher in cipher-feedback mode over the whole packet, nonce included.
class EvpCfbCrypt final : public BlockCrypt {
 public:
  EvpCfbCrypt(const EVP_CIPHER* cipher, std::span<const uint8_t> key)
      : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    // Blowfish takes a key of any length: the length is set before the key.
    EVP_EncryptInit_ex(enc_, cipher, nullptr, nullptr, nullptr);
    EVP_DecryptInit_ex(dec_, cipher, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(enc_, static_cast<int>(key.size()));
    EVP_CIPHER_CTX_set_key_length(dec_, static_cast<int>(key.size()));
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, key.data(), kInitialVector.data());
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, key.data(), kInitialVector.data());
  }
  ~EvpCfbCrypt() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  void Encrypt(std::span<uint8_t> packet) override { Run(enc_, packet, true); }
  void Decrypt(std::span<uint8_t> packet) override { Run(dec_, packet, false); }

 private:
  static void Run(EVP_CIPHER_CTX* ctx, std::span<uint8_t> packet, bool encrypt) {
    // Every packet starts from the same register.
    if (encrypt) {
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kInitialVector.data());
    } else {
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, kInitialVector.data());
    }
    int out = 0;
    if (encrypt) {
      EVP_EncryptUpdate(ctx, packet.data(), &out, packet.data(), static_cast<int>(packet.size()));
    } else {
      EVP_DecryptUpdate(ctx, packet.data(), &out, packet.data(), static_cast<int>(packet.size()));
    }
  }
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// Blowfish and CAST5 live in OpenSSL's legacy provider, loaded into a library context of its
// own so that nothing else of the process picks legacy algorithms by accident.
const EVP_CIPHER* LegacyCipher(const char* name) {
  static OSSL_LIB_CTX* const ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr) {
      OSSL_PROVIDER_load(c, "legacy");
      OSSL_PROVIDER_load(c, "default");
    }
    return c;
  }();
  return ctx != nullptr ? EVP_CIPHER_fetch(ctx, name, nullptr) : nullptr;
}

// A 64-bit block cipher in cipher-feedback mode, for the block functions written here.
class Cfb64Crypt : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t> packet) override { Run(packet, true); }
  void Decrypt(std::span<uint8_t> packet) override { Run(packet, false); }

 protected:
  virtual void Block(uint8_t out[8], const uint8_t in[8]) const = 0;

 private:
  void Run(std::span<uint8_t> p, bool encrypt) const {
    uint8_t reg[8], ks[8];
    std::memcpy(reg, kInitialVector.data(), 8);
    for (size_t at = 0; at < p.size(); at += 8) {
      Block(ks, reg);
      const size_t n = std::min<size_t>(8, p.size() - at);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t c = encrypt ? static_cast<uint8_t>(p[at + i] ^ ks[i]) : p[at + i];
        p[at + i] ^= ks[i];
        reg[i] = c;
      }
    }
  }
};

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr uint32_t kTeaDelta = 0x9e3779b9;

// TEA with 16 rounds (8 cycles), big-endian words.
class TeaCrypt final : public Cfb64Crypt {
 public:
  explicit TeaCrypt(std::span<const uint8_t> key) {
    for (int i = 0; i < 4; ++i) k_[i] = Be32(key.data() + 4 * i);
  }

 protected:
  void Block(uint8_t out[8], const uint8_t in[8]) const override {
    uint32_t v0 = Be32(in), v1 = Be32(in + 4), sum = 0;
    for (int i = 0; i < 8; ++i) {
      sum += kTeaDelta;
      v0 += ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
      v1 += ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
    }
    PutBe32(out, v0);
    PutBe32(out + 4, v1);
  }

 private:
  uint32_t k_[4];
};

// XTEA with 64 rounds (32 cycles), big-endian words.
class XteaCrypt final : public Cfb64Crypt {
 public:
  explicit XteaCrypt(std::span<const uint8_t> key) {
    for (int i = 0; i < 4; ++i) k_[i] = Be32(key.data() + 4 * i);
  }

 protected:
  void Block(uint8_t out[8], const uint8_t in[8]) const override {
    uint32_t v0 = Be32(in), v1 = Be32(in + 4), sum = 0;
    for (int i = 0; i < 32; ++i) {
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k_[sum & 3]);
      sum += kTeaDelta;
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k_[(sum >> 11) & 3]);
    }
    PutBe32(out, v0);
    PutBe32(out + 4, v1);
  }

 private:
  uint32_t k_[4];
};

// Twofish with all 32 bytes, from libgcrypt, in full-block cipher feedback.
class TwofishCrypt final : public BlockCrypt {
 public:
  explicit TwofishCrypt(std::span<const uint8_t> key) {
    static const bool ready = [] {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
      return true;
    }();
    (void)ready;
    gcry_cipher_open(&h_, GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_CFB, 0);
    gcry_cipher_setkey(h_, key.data(), key.size());
  }
  ~TwofishCrypt() override { gcry_cipher_close(h_); }
  void Encrypt(std::span<uint8_t> p) override {
    gcry_cipher_setiv(h_, kInitialVector.data(), 16);
    gcry_cipher_encrypt(h_, p.data(), p.size(), nullptr, 0);
  }
  void Decrypt(std::span<uint8_t> p) override {
    gcry_cipher_setiv(h_, kInitialVector.data(), 16);
    gcry_cipher_decrypt(h_, p.data(), p.size(), nullptr, 0);
  }

 private:
  gcry_cipher_hd_t h_ = nullptr;
};

// The packet XORed with a table of 1500 bytes derived from the key.
class XorCrypt final : public BlockCrypt {
 public:
  explicit XorCrypt(std::span<const uint8_t> key) {
    const std::string salt = kXorSalt;
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()),
                           reinterpret_cast<const uint8_t*>(salt.data()),
                           static_cast<int>(salt.size()), 32, static_cast<int>(table_.size()),
                           table_.data());
  }
  void Encrypt(std::span<uint8_t> p) override { Xor(p); }
  void Decrypt(std::span<uint8_t> p) override { Xor(p); }

 private:
  // The table's salt both ends have used from the start.
  static constexpr const char* kXorSalt = "sH3CIVoF#rWLtJo6";
  void Xor(std::span<uint8_t> p) const {
    const size_t n = std::min(p.size(), table_.size());
    for (size_t i = 0; i < n; ++i) p[i] ^= table_[i];
  }
  std::array<uint8_t, 1500> table_{};
};

// Salsa20 keyed with all 32 bytes; the packet's first 8 bytes are its nonce, sent as they are.
class Salsa20Crypt final : public BlockCrypt {
 public:
  explicit Salsa20Crypt(std::span<const uint8_t> key) { std::memcpy(key_.data(), key.data(), 32); }
  void Encrypt(std::span<uint8_t> packet) override { Xor(packet); }
  void Decrypt(std::span<uint8_t> packet) override { Xor(packet); }

 private:
  void Xor(std::span<uint8_t> packet) {
    if (packet.size() <= 8) return;
    crypto_stream_salsa20_xor(packet.data() + 8, packet.data() + 8, packet.size() - 8,
                              packet.data(), key_.data());
  }
  std::array<uint8_t, 32> key_{};
};

// Packets framed for a cipher, nothing encrypted.
class NoneCrypt final : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
};

}  // namespace

void Config::FillDefaults() {
  if (Key.empty()) {
    Key = TESSIK_KCPTUN_DEFAULT_KEY;
    log::Warnln("kcptun: no key set, the built-in default key is used");
  }
  if (Crypt.empty()) Crypt = "aes";
  if (Mode.empty()) Mode = "fast";
  DefaultInt(Conn, 1);
  DefaultInt(ScavengeTTL, 600);
  DefaultInt(MTU, 1350);
  DefaultInt(SndWnd, 128);
  DefaultInt(RcvWnd, 512);
  DefaultInt(DataShard, 10);
  DefaultInt(ParityShard, 3);
  DefaultInt(Interval, 50);
  DefaultInt(SockBuf, 4194304);
  DefaultInt(SmuxVer, 1);
  DefaultInt(SmuxBuf, 4194304);
  DefaultInt(FrameSize, 8192);
  DefaultInt(StreamBuf, 2097152);
  DefaultInt(KeepAlive, 10);

  struct Preset {
    const char* name;
    int noDelay, interval, resend, noCongestion;
  };
  static constexpr Preset kModes[] = {{"normal", 0, 40, 2, 1},
                                      {"fast", 0, 30, 2, 1},
                                      {"fast2", 1, 20, 2, 1},
                                      {"fast3", 1, 10, 2, 1}};
  for (const auto& m : kModes) {
    if (Mode == m.name) {
      NoDelay = m.noDelay;
      Interval = m.interval;
      Resend = m.resend;
      NoCongestion = m.noCongestion;
    }
  }
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: {}", SmuxVer);
    SmuxVer = 2;
  }
  if (AutoExpire != 0 && ScavengeTTL > AutoExpire) {
    log::Warnln(
        "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use "
        "bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

Status CheckCipher(const std::string& crypt) {
  static constexpr const char* kUnbuilt[] = {"aes-128-gcm"};
  for (const char* name : kUnbuilt) {
    if (crypt == name) return Fail(Errorf("kcptun: cipher {} is not supported", crypt));
  }
  return {};
}

std::shared_ptr<BlockCrypt> NewBlock(Config& config) {
  // The salt both ends have used from the start.
  const std::string salt = std::string("kcp") + "-go";
  std::array<uint8_t, 32> pass{};
  PKCS5_PBKDF2_HMAC_SHA1(config.Key.data(), static_cast<int>(config.Key.size()),
                         reinterpret_cast<const uint8_t*>(salt.data()),
                         static_cast<int>(salt.size()), 4096, static_cast<int>(pass.size()),
                         pass.data());
  const std::string& c = config.Crypt;
  std::span<const uint8_t> key(pass);
  if (c == "null") return nullptr;
  if (c == "none") return std::make_shared<NoneCrypt>();
  if (c == "aes-128") return std::make_shared<EvpCfbCrypt>(EVP_aes_128_cfb128(), key.first(16));
  if (c == "aes-192") return std::make_shared<EvpCfbCrypt>(EVP_aes_192_cfb128(), key.first(24));
  if (c == "3des") return std::make_shared<EvpCfbCrypt>(EVP_des_ede3_cfb64(), key.first(24));
  if (c == "salsa20") return std::make_shared<Salsa20Crypt>(key);
  if (c == "tea") return std::make_shared<TeaCrypt>(key.first(16));
  if (c == "xtea") return std::make_shared<XteaCrypt>(key.first(16));
  if (c == "twofish") return std::make_shared<TwofishCrypt>(key);
  if (c == "xor") return std::make_shared<XorCrypt>(key);
  if (c == "cast5") {
    static const EVP_CIPHER* const cipher = LegacyCipher("CAST5-CFB");
    if (const EVP_CIPHER* cast = cipher) {
      return std::make_shared<EvpCfbCrypt>(cast, key.first(16));
    }
  }
  if (c == "blowfish") {
    static const EVP_CIPHER* const cipher = LegacyCipher("BF-CFB");
    if (const EVP_CIPHER* bf = cipher) return std::make_shared<EvpCfbCrypt>(bf, key);
  }
  config.Crypt = "aes";
  return std::make_shared<EvpCfbCrypt>(EVP_aes_256_cfb128(), key);
}

}  // namespace tessik::kcptun
