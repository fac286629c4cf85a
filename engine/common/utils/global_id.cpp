#include "common/utils/global_id.h"

#include "common/maphash/maphash.h"

namespace tessik::utils {

namespace {

uint64_t ProcessSeed() {
  static const uint64_t seed = maphash::MakeSeed();
  return seed;
}

// Draw the seed during start-up so that it exists before any task runs.
[[maybe_unused]] const uint64_t kSeedAtStart = ProcessSeed();

}  // namespace

uint64_t MapHash(std::string_view text) {
  return maphash::HashBytes(ProcessSeed(), text.data(), text.size());
}

std::array<uint8_t, 8> GlobalID(std::string_view text) {
  const uint64_t hash = MapHash(text);
  std::array<uint8_t, 8> id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(hash >> (8 * i));
  return id;
}

}  // namespace tessik::utils
