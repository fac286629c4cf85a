#include "transport/kcptun/config.h"

#include <openssl/evp.h>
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
    EVP_EncryptInit_ex(enc_, cipher, nullptr, key.data(), kInitialVector.data());
    EVP_DecryptInit_ex(dec_, cipher, nullptr, key.data(), kInitialVector.data());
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
  static constexpr const char* kUnbuilt[] = {"aes-128-gcm", "tea",      "xtea", "cast5",
                                             "twofish",     "blowfish", "xor"};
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
  config.Crypt = "aes";
  return std::make_shared<EvpCfbCrypt>(EVP_aes_256_cfb128(), key);
}

}  // namespace tessik::kcptun
