#include "transport/hysteria/obfs/obfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tessik::transport::hysteria::obfs {
size_t SaltedXorObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= saltLen_ || out.size() < in.size() - saltLen_) return 0;
  KeyStream stream = StreamFor(in.first(saltLen_));
  for (size_t i = saltLen_; i < in.size(); ++i) {
    out[i - saltLen_] = in[i] ^ stream[(i - saltLen_) % stream.size()];
  }
  return in.size() - saltLen_;
}

Result<size_t> SaltedXorObfuscator::Obfuscate(std::span<const uint8_t> in,
                                              std::span<uint8_t> out) const {
  if (out.size() < in.size() + saltLen_) return Fail(ErrShortBuffer());
  if (RAND_bytes(out.data(), static_cast<int>(saltLen_)) != 1) {
    return Fail("obfs: no random salt");
  }
  KeyStream stream = StreamFor(out.first(saltLen_));
  for (size_t i = 0; i < in.size(); ++i) out[saltLen_ + i] = in[i] ^ stream[i % stream.size()];
  return in.size() + saltLen_;
}

SaltedXorObfuscator::KeyStream XPlusObfuscator::StreamFor(std::span<const uint8_t> salt) const {
  std::vector<uint8_t> input(Key.begin(), Key.end());
  input.insert(input.end(), salt.begin(), salt.end());
  KeyStream digest{};
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (out.size() < in.size()) return 0;
  std::copy(in.begin(), in.end(), out.begin());
  return in.size();
}

Result<size_t> DummyObfuscator::Obfuscate(std::span<const uint8_t> in,
                                          std::span<uint8_t> out) const {
  if (out.size() < in.size()) return Fail(ErrShortBuffer());
  std::copy(in.begin(), in.end(), out.begin());
  return in.size();
}

}  // namespace tessik::transport::hysteria::obfs
