#pragma once
// QUIC packet protection (RFC 9001, section 5): keys of one direction from a TLS secret
// ("quic key", "quic iv", "quic hp"), the Initial secrets from the client's first destination
// connection ID, the next generation of keys ("quic ku"), header protection masks and the
// AEAD of packet payloads. OpenSSL stays behind the .cpp.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "component/tls/engine/crypto.h"

namespace tessik::quic {

// The client's and the server's Initial secrets for a destination connection ID (QUIC v1).
struct InitialSecrets {
  std::vector<uint8_t> client;
  std::vector<uint8_t> server;
};
InitialSecrets DeriveInitialSecrets(std::span<const uint8_t> dcid);

// Packet protection of one direction at one level.
class PacketKeys {
 public:
  // Keys of the TLS suite for `secret`; the header protection key stays across updates.
  static Result<std::unique_ptr<PacketKeys>> New(uint16_t suite, std::span<const uint8_t> secret);
  ~PacketKeys();

  // The keys of the next key phase (the header protection key is kept).
  Result<std::unique_ptr<PacketKeys>> Next() const;
  uint16_t Suite() const { return suite_; }

  // The 5-byte header protection mask of a 16-byte sample.
  bool Mask(std::span<const uint8_t> sample, std::array<uint8_t, 5>& mask);
  // The masks of several samples (16 bytes at each of `samples`), for AES in one cipher call:
  // a call per packet costs more than the block it encrypts. `masks` has `samples.size()`.
  bool MaskMany(std::span<const uint8_t* const> samples, std::span<std::array<uint8_t, 5>> masks);
  // Encrypts `payload` in place and writes the 16-byte tag after it (the caller left room);
  // the `sources` (offsets into `payload`) are read from where they are, not from `payload`.
  bool Seal(uint64_t pn, std::span<const uint8_t> header, std::span<uint8_t> payload,
            std::span<const tls::engine::Aead::Source> sources, std::span<uint8_t> tag);
  // Decrypts `payload` (ciphertext followed by the tag) in place.
  bool Open(uint64_t pn, std::span<const uint8_t> header, std::span<uint8_t> payload);

  struct Impl;

 private:
  PacketKeys() = default;
  // New's keys; with `hpKey`, that header protection key in place of the secret's own.
  static Result<std::unique_ptr<PacketKeys>> Make(uint16_t suite, std::span<const uint8_t> secret,
                                                  std::span<const uint8_t> hpKey);
  uint16_t suite_ = 0;
  std::unique_ptr<Impl> impl_;
};

// The Retry integrity tag of RFC 9001, section 5.8 over the pseudo-packet.
std::array<uint8_t, 16> RetryIntegrityTag(std::span<const uint8_t> originalDcid,
                                          std::span<const uint8_t> retryWithoutTag);

}  // namespace tessik::quic
