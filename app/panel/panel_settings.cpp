#include "panel/panel_settings.h"

#include <array>
#include <cstdlib>

#ifndef TESSIK_PANEL_CONFIG_SOURCES
#define TESSIK_PANEL_CONFIG_SOURCES ""
#endif
#ifndef TESSIK_PANEL_DOH_ALI
#define TESSIK_PANEL_DOH_ALI "https://dns.alidns.com"
#endif
#ifndef TESSIK_PANEL_DOH_CLOUDFLARE
#define TESSIK_PANEL_DOH_CLOUDFLARE "https://cloudflare-dns.com"
#endif
#ifndef TESSIK_PANEL_CONNECTIVITY_URL
#define TESSIK_PANEL_CONNECTIVITY_URL "http://cp.cloudflare.com/generate_204"
#endif
#ifndef TESSIK_PANEL_UPDATE_FALLBACK
#define TESSIK_PANEL_UPDATE_FALLBACK ""
#endif

namespace tessik::app::panel {
namespace {

// Scrambled while compiling: the program holds only the combined bytes, never the text.
template <std::size_t N>
struct Scrambled {
  std::array<char, N> bytes{};
  consteval Scrambled(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i)
      bytes[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ kSourceScramble);
  }
  std::string stored() const { return std::string(bytes.data(), N - 1); }
};

constexpr Scrambled kSources(TESSIK_PANEL_CONFIG_SOURCES);
constexpr Scrambled kUpdateFallback(TESSIK_PANEL_UPDATE_FALLBACK);

std::vector<std::string> splitSources(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text + "\n") {
    if (c == '\n' || c == '|') {
      const auto first = current.find_first_not_of(" \t\r");
      if (first != std::string::npos)
        out.push_back(current.substr(first, current.find_last_not_of(" \t\r") - first + 1));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return out;
}

void override(std::string& value, const char* name) {
  if (const char* v = std::getenv(name)) value = v;
}

}  // namespace

std::string unscrambleSource(const std::string& stored) {
  std::string out = stored;
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ kSourceScramble);
  return out;
}

PanelSettings PanelSettings::fromBuild() {
  PanelSettings s;
  s.configSources = splitSources(unscrambleSource(kSources.stored()));
  s.aliDohBase = TESSIK_PANEL_DOH_ALI;
  s.cloudflareDohBase = TESSIK_PANEL_DOH_CLOUDFLARE;
  s.connectivityUrl = TESSIK_PANEL_CONNECTIVITY_URL;
  s.updateFallback = unscrambleSource(kUpdateFallback.stored());
  if (const char* v = std::getenv("TESSIK_PANEL_CONFIG_SOURCES")) s.configSources = splitSources(v);
  override(s.aliDohBase, "TESSIK_PANEL_DOH_ALI");
  override(s.cloudflareDohBase, "TESSIK_PANEL_DOH_CLOUDFLARE");
  override(s.connectivityUrl, "TESSIK_PANEL_CONNECTIVITY_URL");
  override(s.updateFallback, "TESSIK_PANEL_UPDATE_FALLBACK");
  override(s.extraCaFile, "TESSIK_PANEL_EXTRA_CA");
  return s;
}

}  // namespace tessik::app::panel
