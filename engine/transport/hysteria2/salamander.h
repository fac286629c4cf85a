#pragma once
// Salamander: the packet disguise of Hysteria 2. Every datagram is an 8-byte random salt
// followed by the packet XORed with BLAKE2b-256(password || salt). QUIC applies it to every
// datagram it sends and receives.

#include <sodium.h>

#include <string>

#include "component/quic/quic.h"
#include "transport/hysteria/obfs/obfs.h"

namespace tessik::transport::hysteria2 {

class SalamanderObfuscator final : public hysteria::obfs::SaltedXorObfuscator {
 public:
  static constexpr size_t SaltLen = 8;
  explicit SalamanderObfuscator(const std::string& password);
  ~SalamanderObfuscator() override { sodium_memzero(&afterPassword_, sizeof afterPassword_); }

 private:
  KeyStream StreamFor(std::span<const uint8_t> salt) const override;
  // The hash with the password taken in: each datagram continues a copy with its salt.
  crypto_generichash_state afterPassword_;
};

// Puts every datagram of a QUIC connection or listener under Salamander with `password`, on the
// socket's batch path.
void ApplySalamander(quic::Config& config, std::string password);

}  // namespace tessik::transport::hysteria2
