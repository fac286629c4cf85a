#include "transport/hysteria2/salamander.h"

#include <sodium.h>

#include <vector>

namespace tessik::transport::hysteria2 {

// libsodium's generic hash is unkeyed BLAKE2b with the chosen digest length.
SalamanderObfuscator::KeyStream SalamanderObfuscator::StreamFor(
    std::span<const uint8_t> salt) const {
  std::vector<uint8_t> input(password_.begin(), password_.end());
  input.insert(input.end(), salt.begin(), salt.end());
  KeyStream key{};
  crypto_generichash(key.data(), key.size(), input.data(), input.size(), nullptr, 0);
  return key;
}

}  // namespace tessik::transport::hysteria2
