#pragma once

// Fast readers for the flat JSON texts the database stores in its columns (a map of texts, a
// list of texts). They take only what the app writes; anything else makes them decline (false)
// and the caller reads the text with the general JSON reader.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/collections.h"

namespace tessik::app {

bool readFlatTextMap(std::string_view json, OrderedMap<std::string, std::string>& out);
bool readFlatTextList(std::string_view json, OrderedSet<std::string>& out);
// A map of whole numbers within the 64-bit range.
bool readFlatIntMap(std::string_view json, OrderedMap<std::string, std::int64_t>& out);

}  // namespace tessik::app
