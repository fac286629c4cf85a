#pragma once
// ML-KEM-768 (FIPS 203) and the hybrid TLS group X25519MLKEM768 that combines it with X25519
// (its key share is the ML-KEM value followed by the X25519 value; its secret the ML-KEM
// secret followed by the X25519 secret).
//
// OpenSSL 3.0 has no ML-KEM, so the lattice arithmetic is ours; hashing (SHA3, SHAKE) is
// OpenSSL's. Secret-dependent steps are free of secret-dependent branches and indexes, and
// decapsulation rejects implicitly as the standard requires. Functions are thread-safe.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "component/tls/engine/hello.h"

namespace tessik::tls::engine {

namespace mlkem {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;

struct KeyPair {
  std::vector<uint8_t> encapsulationKey;  // 1184 bytes
  std::vector<uint8_t> decapsulationKey;  // 2400 bytes
};

struct Encapsulation {
  std::vector<uint8_t> ciphertext;    // 1088 bytes
  std::vector<uint8_t> sharedSecret;  // 32 bytes
};

// ML-KEM.KeyGen_internal: deterministic from the seeds d and z (32 bytes each).
KeyPair KeyGenInternal(std::span<const uint8_t> d, std::span<const uint8_t> z);
// A fresh key pair from OpenSSL's generator.
KeyPair GenerateKey();
// ML-KEM.Encaps_internal with the message m (32 bytes); fails when the key does not pass the
// standard's input check.
Result<Encapsulation> EncapsulateInternal(std::span<const uint8_t> encapsulationKey,
                                          std::span<const uint8_t> m);
Result<Encapsulation> Encapsulate(std::span<const uint8_t> encapsulationKey);
// ML-KEM.Decaps; a ciphertext that does not decrypt consistently yields the implicit-rejection
// secret, not an error. Fails only for inputs of the wrong size or a key whose hash is wrong.
Result<std::vector<uint8_t>> Decapsulate(std::span<const uint8_t> decapsulationKey,
                                         std::span<const uint8_t> ciphertext);

}  // namespace mlkem

inline constexpr size_t kX25519MLKEM768ClientShareSize = mlkem::kEncapsulationKeySize + 32;
inline constexpr size_t kX25519MLKEM768ServerShareSize = mlkem::kCiphertextSize + 32;

struct HybridKeyShare {
  KeyShareKey key;
  std::vector<uint8_t> share;  // what the client sends
};

// A client key share of X25519MLKEM768.
Result<HybridKeyShare> GenerateX25519MLKEM768(const HelloContext& context);
// The client's shared secret from the server's share.
Result<std::vector<uint8_t>> AgreeX25519MLKEM768(const KeyShareKey& key,
                                                 std::span<const uint8_t> serverShare);
// The server's side: its share and the shared secret for a client's share.
struct HybridServerShare {
  std::vector<uint8_t> share;
  std::vector<uint8_t> secret;
};
Result<HybridServerShare> RespondX25519MLKEM768(std::span<const uint8_t> clientShare);

}  // namespace tessik::tls::engine
