#pragma once
// Helpers of the share-link converter: unique proxy names, the transport parameters that VLESS
// and VMess links share, and two random HTTP identities (a browser user agent, a host name
// under a public content-delivery domain) that the converter and the VLESS adapter use.
//
// The random draws come from one process-wide generator behind a lock; tests seed it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/convert/link_url.h"
#include "common/error.h"
#include "common/httpclient/header.h"
#include "common/utils/value.h"

namespace tessik::convert {

// 250 browser user agents: 191 Windows, 45 Android, 9 Linux, 5 macOS.
extern const std::array<std::string_view, 250> browserUserAgents;
// 20 tails of host names under public content-delivery and cloud domains.
extern const std::array<std::string_view, 20> randomHostSuffixes;

// Seeds the process-wide generator, so tests see the same draws every run.
void SeedRandom(uint64_t seed);
// A draw from `browserUserAgents`.
std::string_view RandomUserAgent();

// How often each proxy name was met within one conversion.
using NameCounter = std::unordered_map<std::string, int>;

// The name itself the first time; "%s-%02d" with its repeat count after that.
std::string uniqueName(NameCounter& names, const std::string& name);

// Fills `proxy` with the shared part of a VLESS or VMess link. Fails with "url.Hostname() is
// empty", "url.Port() is empty" or "bad WebSocket max early data size: %v"; the name is
// counted even then.
Status handleVShareLink(NameCounter& names, const LinkURL& url, std::string_view scheme,
                        utils::Value& proxy);

// Adds the XHTTP options of a link's JSON "extra" object to `options`.
void parseXHTTPExtra(const utils::Value& extra, utils::Value& options);

// A comma-separated value as a list of texts ("h2,http/1.1"; an empty text gives one empty text).
utils::Value CommaList(std::string_view text);

// A random host name: "abc---de-fghijklm" and a suffix from `randomHostSuffixes`.
std::string RandHost();

// Sets a drawn "User-Agent" when the header has none (or an empty first value).
void SetUserAgent(httpclient::Header& header);

}  // namespace tessik::convert
