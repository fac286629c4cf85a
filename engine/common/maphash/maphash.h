#pragma once
// Seeded hashing for the engine's hash tables.
//
// `MakeSeed` draws a fresh non-zero seed from a fast, non-cryptographic generator: seeds
// only spread keys over buckets and make bucket placement differ between tables and runs;
// they guard nothing secret. `Comparable` hashes a key under a seed: equal keys hash equally
// under one seed, and both the low bits and the bits above them are well mixed, which the
// concurrent map relies on (7 tag bits from the bottom, the bucket index from above).
//
// Supported keys: integers, enums, pointers, text (std::string, std::string_view, const
// char*), byte arrays, and any type that declares
//   friend uint64_t MapHashValue(uint64_t seed, const T& key)
// found by argument-dependent lookup (address-and-port keys of other packages do this).
// Everything here may be called from any thread.

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessik::maphash {

// A random seed that is never 0.
uint64_t MakeSeed();

// XXH3 of a byte string under a seed.
uint64_t HashBytes(uint64_t seed, const void* data, size_t len);

namespace detail {

// 64x64 -> 128 multiply folded to 64 bits: every input bit reaches every output bit.
inline uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// Integer keys are common (ports, association ids) and short; a two-round multiply-fold
// mixes them without a call into the hashing library.
inline uint64_t MixWord(uint64_t seed, uint64_t value) {
  const uint64_t x = Fold(value ^ seed ^ 0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL);
  return Fold(x ^ 0x8ebc6af09c88c6e3ULL, seed ^ 0x589965cc75374cc3ULL);
}

template <typename T>
concept HasMapHashValue = requires(uint64_t seed, const T& key) {
  { MapHashValue(seed, key) } -> std::convertible_to<uint64_t>;
};

}  // namespace detail

template <typename K>
uint64_t Comparable(uint64_t seed, const K& key) {
  if constexpr (detail::HasMapHashValue<K>) {
    return MapHashValue(seed, key);
  } else if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
    return detail::MixWord(seed, static_cast<uint64_t>(key));
  } else if constexpr (std::is_pointer_v<K>) {
    return detail::MixWord(seed, reinterpret_cast<uintptr_t>(key));
  } else if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    const std::string_view text = key;
    return HashBytes(seed, text.data(), text.size());
  } else if constexpr (requires { std::tuple_size<K>::value; } &&
                       std::has_unique_object_representations_v<K>) {
    return HashBytes(seed, &key, sizeof(K));
  } else {
    static_assert(sizeof(K) == 0,
                  "no seeded hash for this key type: declare MapHashValue(seed, key)");
    return 0;
  }
}

}  // namespace tessik::maphash
