#include "transport/hysteria2/salamander.h"

#include <sodium.h>

namespace tessik::transport::hysteria2 {

// libsodium's generic hash is unkeyed BLAKE2b with the chosen digest length.
SalamanderObfuscator::SalamanderObfuscator(const std::string& password)
    : SaltedXorObfuscator(SaltLen) {
  crypto_generichash_init(&afterPassword_, nullptr, 0, KeyStream().size());
  crypto_generichash_update(&afterPassword_, reinterpret_cast<const uint8_t*>(password.data()),
                            password.size());
}

SalamanderObfuscator::KeyStream SalamanderObfuscator::StreamFor(
    std::span<const uint8_t> salt) const {
  crypto_generichash_state state = afterPassword_;
  crypto_generichash_update(&state, salt.data(), salt.size());
  KeyStream key{};
  crypto_generichash_final(&state, key.data(), key.size());
  return key;
}

void ApplySalamander(quic::Config& config, std::string password) {
  auto salamander = std::make_shared<const SalamanderObfuscator>(password);
  config.obfuscate = [salamander](std::span<const uint8_t> in, std::span<uint8_t> out) {
    return salamander->Obfuscate(in, out);
  };
  config.deobfuscate = [salamander](std::span<uint8_t> datagram) {
    return salamander->Deobfuscate(datagram, datagram);
  };
  config.obfuscationOverhead = SalamanderObfuscator::SaltLen;
}

}  // namespace tessik::transport::hysteria2
