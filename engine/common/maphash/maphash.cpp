#include "common/maphash/maphash.h"

#include <xxhash.h>

#include <random>

namespace tessik::maphash {

namespace {

// Per-thread wyrand generator seeded from the operating system once. Seeds need to differ
// between tables and runs, not to be unpredictable, so no cryptographic source is spent here.
uint64_t NextFast() {
  thread_local uint64_t state = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  state += 0xa0761d6478bd642fULL;
  return detail::Fold(state, state ^ 0xe7037ed1a0b428dbULL);
}

}  // namespace

uint64_t MakeSeed() {
  for (;;) {
    const uint64_t seed = NextFast();
    if (seed != 0) return seed;
  }
}

uint64_t HashBytes(uint64_t seed, const void* data, size_t len) {
  return XXH3_64bits_withSeed(data, len, seed);
}

}  // namespace tessik::maphash
