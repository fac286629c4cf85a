#pragma once
// The engine's identity texts.

#include <string_view>

namespace tessik::constant {

// Process name of the core's own connections and source text of Inner connections.
inline constexpr std::string_view EngineName = "velmora";
// Version reported to users, compared by the updater and sent in the default user agent.
inline constexpr std::string_view EngineVersion = "1.10.0";

}  // namespace tessik::constant
