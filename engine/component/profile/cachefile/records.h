#pragma once
// The records the cache file stores as MessagePack maps keyed by field name.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/utils/hash.h"

namespace tessik::cachefile {

using TimePoint = std::chrono::system_clock::time_point;
using utils::HashType;

struct EtagWithHash {
  HashType Hash{};
  std::string ETag;
  TimePoint Time{};

  bool operator==(const EtagWithHash&) const = default;
};

struct StorageData {
  std::string Data;
  TimePoint Time{};

  bool operator==(const StorageData&) const = default;
};

std::string EncodeEtagWithHash(const EtagWithHash& record);
Result<EtagWithHash> DecodeEtagWithHash(std::string_view bytes);

std::string EncodeStorageData(const StorageData& record);
Result<StorageData> DecodeStorageData(std::string_view bytes);

}  // namespace tessik::cachefile
