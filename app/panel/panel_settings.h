#pragma once

// Where the app looks for the service: the six configuration sources (URLs, or DNS names whose
// TXT records carry the configuration), the two DNS-over-HTTPS resolvers, the connectivity
// check and the update check's fallback source. They are build settings, kept scrambled in the
// program; the environment overrides them for tests (TESSIK_PANEL_CONFIG_SOURCES, one per
// line or "|"-separated; TESSIK_PANEL_DOH_ALI, TESSIK_PANEL_DOH_CLOUDFLARE,
// TESSIK_PANEL_CONNECTIVITY_URL, TESSIK_PANEL_UPDATE_FALLBACK; TESSIK_PANEL_EXTRA_CA adds one
// CA file to the trusted ones, verification stays on).

#include <string>
#include <vector>

namespace tessik::app::panel {

struct PanelSettings {
  std::vector<std::string> configSources;
  // Resolver bases: "https://host" (the paths "/resolve" and "/dns-query" are appended).
  std::string aliDohBase;
  std::string cloudflareDohBase;
  std::string connectivityUrl;
  std::string updateFallback;
  std::string extraCaFile;

  // The built-in values, then the environment's overrides.
  static PanelSettings fromBuild();
};

// The byte constant of the stored sources' scrambling.
inline constexpr unsigned char kSourceScramble = 0x5a;
std::string unscrambleSource(const std::string& stored);

}  // namespace tessik::app::panel
