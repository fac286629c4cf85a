// The engine's BLAKE3 over a file, one thread, for bench/tuic.sh to set beside b3sum:
//
//   blake3_sum FILE
//
// Reads the whole file into memory first, so that only hashing is timed, and prints
// "<hex digest> <bytes> <seconds>".

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/blake3/blake3.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: blake3_sum FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "blake3_sum: cannot open %s\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  const auto start = std::chrono::steady_clock::now();
  const auto digest = tessik::blake3::Sum256(data);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  for (uint8_t b : digest) std::printf("%02x", b);
  std::printf(" %zu %.6f\n", data.size(), took.count());
  return 0;
}
