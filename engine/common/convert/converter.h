#pragma once
// Subscription texts of share links ("ss://", "vmess://", "trojan://", ... one per line, often
// Base64 as a whole) turned into proxy maps: the text-keyed maps that one entry of a
// configuration's "proxies" list is, read later by the proxy parser. Lines that cannot be read
// are skipped; only a text that yields no proxy at all fails. Pure; safe from any thread (the
// random identities come from the helpers' shared generator).

#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/utils/value.h"

namespace tessik::convert {

// The proxy maps in line order, or "convert v2ray subscribe error: format invalid".
Result<std::vector<utils::Value>> ConvertsV2Ray(std::string_view buf);

}  // namespace tessik::convert
