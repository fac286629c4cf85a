#pragma once
// A seeded string hash that is stable within one process run and differs between runs
// (UDP worker selection, consistent hashing of load-balance groups, XUDP global ids). The
// seed is a random non-zero value drawn once per process; nothing stores these hashes.
// Not a secret and not a MAC. Callable from any thread.

#include <array>
#include <cstdint>
#include <string_view>

namespace tessik::utils {

uint64_t MapHash(std::string_view text);
// `MapHash` of the text, least significant byte first.
std::array<uint8_t, 8> GlobalID(std::string_view text);

}  // namespace tessik::utils
