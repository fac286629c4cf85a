#include "transport/hysteria/obfs/obfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tessik::transport::hysteria::obfs {

namespace {

using KeyStream = SaltedXorObfuscator::KeyStream;

// `in` XORed with `key` repeated into `out`, which starts at or before `in` when the two share a
// buffer (a datagram turned back in place). Whole key lengths go through a copy on the stack,
// which the compiler turns into vector operations and which reads each block before the
// shifted write over it.
void XorWithKey(std::span<const uint8_t> in, uint8_t* out, const KeyStream& key) {
  const size_t n = in.size();
  size_t i = 0;
  for (; i + key.size() <= n; i += key.size()) {
    uint8_t block[std::tuple_size_v<KeyStream>];
    std::memcpy(block, in.data() + i, key.size());
    for (size_t j = 0; j < key.size(); ++j) block[j] ^= key[j];
    std::memcpy(out + i, block, key.size());
  }
  for (size_t j = 0; i < n; ++i, ++j) out[i] = in[i] ^ key[j];
}

// Salts from the system's generator, drawn a few hundred at a time: one call per datagram cost
// more than the rest of the disguise.
bool RandomSalt(std::span<uint8_t> salt) {
  thread_local std::array<uint8_t, 4096> pool;
  thread_local size_t left = 0;
  if (salt.size() > pool.size()) return RAND_bytes(salt.data(), static_cast<int>(salt.size())) == 1;
  if (left < salt.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) return false;
    left = pool.size();
  }
  uint8_t* from = pool.data() + pool.size() - left;
  std::memcpy(salt.data(), from, salt.size());
  // A salt is handed out once.
  std::memset(from, 0, salt.size());
  left -= salt.size();
  return true;
}

}  // namespace

size_t SaltedXorObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= saltLen_ || out.size() < in.size() - saltLen_) return 0;
  KeyStream stream = StreamFor(in.first(saltLen_));
  XorWithKey(in.subspan(saltLen_), out.data(), stream);
  return in.size() - saltLen_;
}

Result<size_t> SaltedXorObfuscator::Obfuscate(std::span<const uint8_t> in,
                                              std::span<uint8_t> out) const {
  if (out.size() < in.size() + saltLen_) return Fail(ErrShortBuffer());
  if (!RandomSalt(out.first(saltLen_))) return Fail("obfs: no random salt");
  KeyStream stream = StreamFor(out.first(saltLen_));
  XorWithKey(in, out.data() + saltLen_, stream);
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
