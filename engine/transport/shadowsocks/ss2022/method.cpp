#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "common/base64/base64.h"
#include "common/blake3/blake3.h"
#include "component/ntp/ntp.h"
#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowaead/chacha8.h"
#include "transport/shadowsocks/ss2022/ss2022.h"

namespace tessik::ss2022 {

namespace {

struct MethodSpec {
  std::string_view name;
  size_t keySize;
  int aead;  // Method::Aead, by value
};

constexpr std::array<MethodSpec, 6> kMethods{{
    {"2022-blake3-aes-128-gcm", 16, 0},
    {"2022-blake3-aes-256-gcm", 32, 0},
    {"2022-blake3-aes-128-ccm", 16, 1},
    {"2022-blake3-aes-256-ccm", 32, 1},
    {"2022-blake3-chacha20-poly1305", 32, 2},
    {"2022-blake3-chacha8-poly1305", 32, 3},
}};

struct EvpCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* EcbCipher(size_t keySize) {
  static const EVP_CIPHER* const c128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static const EVP_CIPHER* const c256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return keySize == 16 ? c128 : keySize == 32 ? c256 : nullptr;
}

}  // namespace

bool IsMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return true;
  }
  return false;
}

const Error& ErrBadTimestamp() {
  static const Error& e = *new Error(Error::Sentinel("bad timestamp"));
  return e;
}
const Error& ErrBadHeaderType() {
  static const Error& e = *new Error(Error::Sentinel("bad header type"));
  return e;
}
const Error& ErrSaltNotUnique() {
  static const Error& e = *new Error(Error::Sentinel("salt not unique"));
  return e;
}
const Error& ErrBadRequestSalt() {
  static const Error& e = *new Error(Error::Sentinel("bad request salt"));
  return e;
}
const Error& ErrPacketReplayed() {
  static const Error& e = *new Error(Error::Sentinel("packet id replayed"));
  return e;
}
const Error& ErrBadSession() {
  static const Error& e = *new Error(Error::Sentinel("bad client session id"));
  return e;
}

Result<std::shared_ptr<const Method>> Method::New(std::string_view name, std::string_view password,
                                                  Role role, Clock clock) {
  const MethodSpec* spec = nullptr;
  for (const auto& m : kMethods) {
    if (m.name == name) spec = &m;
  }
  if (spec == nullptr) return Fail(Errorf("unknown method: {}", name));
  if (password.empty()) return Fail("missing psk");
  std::shared_ptr<Method> method(new Method());
  method->name_ = std::string(name);
  method->role_ = role;
  method->keySize_ = spec->keySize;
  method->aead_ = static_cast<Aead>(spec->aead);
  method->aes_ = spec->aead <= 1;
  method->clock_ = clock ? std::move(clock) : Clock(ntp::Now);

  std::vector<std::string_view> texts;
  if (role == Role::kServer) {
    texts.push_back(password);
  } else {
    size_t start = 0;
    while (true) {
      size_t colon = password.find(':', start);
      texts.push_back(password.substr(
          start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (texts.size() > 1 && !method->aes_) {
      return Fail(Errorf("decode psk: {} keys, but {} takes identity keys only with AES",
                         texts.size(), name));
    }
  }
  // A key is named by its place and size only: the text is a secret.
  for (size_t i = 0; i < texts.size(); ++i) {
    auto key = base64::Decode(texts[i]);
    if (!key) {
      return Fail(Errorf("decode psk: key {}: not Base64 ({} characters)", i + 1, texts[i].size()));
    }
    if (key->size() != spec->keySize) {
      return Fail(
          Errorf("decode psk: key {}: {} bytes, want {}", i + 1, key->size(), spec->keySize));
    }
    method->keys_.push_back(std::move(*key));
  }
  for (size_t i = 1; i < method->keys_.size(); ++i) {
    auto hash = blake3::Sum256(method->keys_[i]);
    std::array<uint8_t, 16> head{};
    std::memcpy(head.data(), hash.data(), 16);
    method->keyHashes_.push_back(head);
  }
  return std::shared_ptr<const Method>(std::move(method));
}

std::chrono::system_clock::time_point Method::Now() const {
  return clock_();
}

uint64_t Method::Timestamp() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count());
}

bool Method::FreshTimestamp(uint64_t ts) const {
  const uint64_t now = Timestamp();
  const uint64_t diff = ts > now ? ts - now : now - ts;
  return diff <= static_cast<uint64_t>(kMaxTimeDifference.count());
}

Result<std::unique_ptr<shadowaead::Aead>> Method::SessionAead(std::span<const uint8_t> key,
                                                              std::span<const uint8_t> salt) const {
  std::array<uint8_t, 64> material{};
  std::memcpy(material.data(), key.data(), key.size());
  std::memcpy(material.data() + key.size(), salt.data(), salt.size());
  std::array<uint8_t, 32> subkey{};
  auto sub = std::span(subkey).first(keySize_);
  blake3::DeriveKey(kSessionSubkeyContext, std::span(material).first(key.size() + salt.size()),
                    sub);
  Result<std::unique_ptr<shadowaead::Aead>> aead = Fail("no AEAD");
  switch (aead_) {
    case Aead::kAesGcm:
      aead = shadowaead::NewAesGcm(sub);
      break;
    case Aead::kAesCcm:
      aead = shadowaead::NewAesCcm(sub);
      break;
    case Aead::kChacha20:
      aead = shadowaead::NewChacha20Poly1305(sub);
      break;
    case Aead::kChacha8:
      aead = shadowaead::NewChacha8Poly1305(sub);
      break;
  }
  OPENSSL_cleanse(subkey.data(), subkey.size());
  OPENSSL_cleanse(material.data(), material.size());
  return aead;
}

Result<std::unique_ptr<shadowaead::Aead>> Method::PacketXAead() const {
  if (aead_ == Aead::kChacha8) return shadowaead::NewXChacha8Poly1305(UserKey());
  return shadowaead::NewXChacha20Poly1305(UserKey());
}

Status Method::AesBlock(std::span<const uint8_t> key, std::span<const uint8_t, 16> in,
                        std::span<uint8_t, 16> out, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree> ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = EcbCipher(key.size());
  int n = 0;
  if (!ctx || cipher == nullptr ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), 16) != 1 || n != 16) {
    return Fail(shadowsocks::OpenSslError("aes block failed"));
  }
  return {};
}

Status Method::WriteIdentityHeaders(std::span<uint8_t> out, std::span<const uint8_t> salt) const {
  for (size_t i = 0; i + 1 < keys_.size(); ++i) {
    std::array<uint8_t, 64> material{};
    std::memcpy(material.data(), keys_[i].data(), keySize_);
    std::memcpy(material.data() + keySize_, salt.data(), salt.size());
    std::array<uint8_t, 32> subkey{};
    auto sub = std::span(subkey).first(keySize_);
    blake3::DeriveKey(kIdentitySubkeyContext, std::span(material).first(keySize_ + salt.size()),
                      sub);
    auto st = AesBlock(sub, keyHashes_[i], out.subspan(16 * i).first<16>(), true);
    OPENSSL_cleanse(subkey.data(), subkey.size());
    if (!st) return st;
  }
  return {};
}

Status Method::WritePacketIdentityHeaders(std::span<uint8_t> out,
                                          std::span<const uint8_t, 16> separate) const {
  for (size_t i = 0; i + 1 < keys_.size(); ++i) {
    std::array<uint8_t, 16> block{};
    for (size_t j = 0; j < 16; ++j) block[j] = keyHashes_[i][j] ^ separate[j];
    if (auto st = AesBlock(keys_[i], block, out.subspan(16 * i).first<16>(), true); !st) {
      return st;
    }
  }
  return {};
}

bool Method::RememberSalt(std::span<const uint8_t> salt) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(salts_->mu);
  auto& seen = salts_->seen;
  if (now - salts_->lastSweep > kSaltMemory / 4) {
    for (auto it = seen.begin(); it != seen.end();) {
      it = now - it->second > kSaltMemory ? seen.erase(it) : std::next(it);
    }
    salts_->lastSweep = now;
  }
  auto [it, inserted] =
      seen.try_emplace(std::string(reinterpret_cast<const char*>(salt.data()), salt.size()), now);
  if (!inserted) {
    if (now - it->second <= kSaltMemory) return false;
    it->second = now;
  }
  return true;
}

Result<std::span<uint8_t>> Method::OpenDatagram(std::span<uint8_t>) const {
  return Fail("shadowsocks 2022 datagrams open through their session");
}

Result<std::span<uint8_t>> Method::SealDatagram(std::span<uint8_t>,
                                                std::span<const uint8_t>) const {
  return Fail("shadowsocks 2022 datagrams seal through their session");
}

bool ReplayWindow::Check(uint64_t id) {
  if (!any_ || id > newest_) {
    const uint64_t shift = any_ ? id - newest_ : kWindow;
    if (shift >= kWindow) {
      bits_.fill(0);
    } else {
      for (uint64_t k = newest_ + 1; k <= id; ++k) bits_[(k % kWindow) / 64] &= ~(1ull << (k % 64));
    }
    newest_ = id;
    any_ = true;
    bits_[(id % kWindow) / 64] |= 1ull << (id % 64);
    return true;
  }
  if (newest_ - id >= kWindow) return false;
  uint64_t& word = bits_[(id % kWindow) / 64];
  const uint64_t bit = 1ull << (id % 64);
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

}  // namespace tessik::ss2022
