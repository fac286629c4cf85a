#include "transport/shadowsocks/core/extra_aead.h"

#include <array>

#include "transport/shadowsocks/shadowaead/aegis.h"
#include "transport/shadowsocks/shadowaead/ascon.h"
#include "transport/shadowsocks/shadowaead/chacha8.h"
#include "transport/shadowsocks/shadowaead/gcm_siv.h"
#include "transport/shadowsocks/shadowaead/lea_gcm.h"
#include "transport/shadowsocks/shadowaead/rabbit.h"

namespace tessik::shadowsocks::core {

namespace {

struct ExtraAead {
  std::string_view name;
  size_t keySize;
  Result<std::unique_ptr<shadowaead::Aead>> (*make)(std::span<const uint8_t>);
};

constexpr std::array<ExtraAead, 11> kExtra{{
    {"chacha8-ietf-poly1305", 32, shadowaead::NewChacha8Poly1305},
    {"aes-128-gcm-siv", 16, shadowaead::NewAesGcmSiv},
    {"aes-256-gcm-siv", 32, shadowaead::NewAesGcmSiv},
    {"aegis-128l", 16, shadowaead::NewAegis128L},
    {"aegis-256", 32, shadowaead::NewAegis256},
    {"ascon128", 16, shadowaead::NewAscon128},
    {"ascon128a", 16, shadowaead::NewAscon128a},
    {"lea-128-gcm", 16, shadowaead::NewLeaGcm},
    {"lea-192-gcm", 24, shadowaead::NewLeaGcm},
    {"lea-256-gcm", 32, shadowaead::NewLeaGcm},
    {"rabbit128-poly1305", 16, shadowaead::NewRabbit128Poly1305},
}};

}  // namespace

bool IsExtraAead(std::string_view name) {
  for (const auto& e : kExtra) {
    if (e.name == name) return true;
  }
  return false;
}

Result<std::shared_ptr<const Cipher>> PickExtraAead(std::string_view name,
                                                    std::string_view password) {
  for (const auto& e : kExtra) {
    if (e.name != name) continue;
    auto key = Kdf(password, e.keySize);
    auto method = std::make_shared<const shadowaead::VudeCipher>(key, e.make);
    return std::shared_ptr<const Cipher>(
        std::make_shared<const AeadCipher>(method, std::move(key)));
  }
  return Fail(Errorf("unknown method: {}", name));
}

}  // namespace tessik::shadowsocks::core
