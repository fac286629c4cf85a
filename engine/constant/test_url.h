#pragma once
// The default test URL: what latency tests and groups without a URL of their own request. The
// core replaces it with the app's URL before each configuration parse. Any thread.

#include <string>
#include <string_view>

namespace tessik::constant {

// The URL at start: a public connectivity-check endpoint that answers 204 with no body.
inline constexpr std::string_view kBuiltinTestURL = "https://www.gstatic.com/generate_204";

std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

}  // namespace tessik::constant
