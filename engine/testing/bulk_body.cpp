#include "testing/bulk_body.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>

namespace tessik::testing {

const std::string& TenMiBBody() {
  static const std::string big = [] {
    std::mt19937 rng(1105);
    std::string data(10 << 20, '\0');
    for (size_t i = 0; i < data.size(); i += sizeof(uint32_t)) {
      auto word = static_cast<uint32_t>(rng());
      std::memcpy(data.data() + i, &word, sizeof word);
    }
    return data;
  }();
  return big;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string data(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

}  // namespace tessik::testing
