#include "l10n/message_lookup.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace tessik::app::l10n {

namespace {

struct LookupState {
  std::string currentName;
  // The combined look-up: none until the first install that finds a catalogue.
  std::optional<std::map<std::string, const MessageCatalogue*, std::less<>>> installed;
  int registrations = 0;
  // The catalogue serving `currentName`, resolved at the first look-up after a change.
  bool resolved = false;
  const MessageCatalogue* current = nullptr;
};

LookupState& state() {
  static LookupState s;
  return s;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view languagePart(std::string_view name) {
  return name.substr(0, name.find_first_of("_-"));
}

const MessageCatalogue* installedUnder(std::string_view name) {
  const auto& installed = *state().installed;
  const auto it = installed.find(name);
  return it == installed.end() ? nullptr : it->second;
}

const MessageCatalogue* englishCatalogue() {
  for (const detail::CatalogueSource& source : detail::catalogueSources()) {
    if (source.localeName == "en") return &source.catalogue();
  }
  return nullptr;
}

}  // namespace

std::string canonicalLocaleName(std::string_view name) {
  if (name.size() < 5) return std::string(name);
  const std::size_t separator = name.find_first_of("_-");
  if (separator == std::string_view::npos) return std::string(name);
  std::string region(name.substr(separator + 1));
  if (region.size() <= 3) {
    std::transform(region.begin(), region.end(), region.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return std::string(name.substr(0, separator)) + "_" + region;
}

std::optional<std::string> verifyLocaleName(std::string_view name,
                                            const std::function<bool(std::string_view)>& test) {
  for (std::string candidate :
       {std::string(name), canonicalLocaleName(name), lowered(languagePart(name))}) {
    if (test(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace lookup {

void setCurrentName(std::string name) {
  state().currentName = std::move(name);
  state().resolved = false;
}

const std::string& currentName() {
  return state().currentName;
}

bool combinedExists() {
  return state().installed.has_value();
}

void createCombined() {
  if (!state().installed) state().installed.emplace();
}

void registerCatalogue(std::string_view name, const Finder& finder) {
  LookupState& s = state();
  if (!s.installed || s.installed->contains(name)) return;
  const std::string canonical = canonicalLocaleName(name);
  const MessageCatalogue* catalogue = finder(canonical);
  if (!catalogue) return;
  s.installed->emplace(std::string(name), catalogue);
  s.installed->emplace(canonical, catalogue);
  ++s.registrations;
  s.resolved = false;
}

std::vector<std::string> installedNames() {
  std::vector<std::string> names;
  if (state().installed) {
    for (const auto& [name, catalogue] : *state().installed) names.push_back(name);
  }
  return names;
}

int registrations() {
  return state().registrations;
}

const MessageCatalogue* currentCatalogue() {
  LookupState& s = state();
  if (s.resolved) return s.current;
  s.current = nullptr;
  if (s.installed) {
    const std::string& name = s.currentName;
    s.current = installedUnder(name);
    if (!s.current) s.current = installedUnder(canonicalLocaleName(name));
    if (!s.current) s.current = installedUnder(name.substr(0, name.find('_')));
  }
  s.resolved = true;
  return s.current;
}

void resetForTesting() {
  state() = LookupState{};
}

}  // namespace lookup

namespace detail {

QString plainText(int index, QString english) {
  const MessageCatalogue* catalogue = lookup::currentCatalogue();
  return catalogue ? catalogue->at(index).apply({}) : english;
}

QString formatted(int index, std::span<const RawPiece> english,
                  std::span<const QString> arguments) {
  const MessageCatalogue* catalogue = lookup::currentCatalogue();
  return catalogue ? catalogue->at(index).apply(arguments) : joinPieces(english, arguments);
}

}  // namespace detail

QString computedText(std::string_view key) {
  const QString asGiven = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
  const std::optional<int> index = messageIndex(key);
  const MessageCatalogue* catalogue = lookup::currentCatalogue();
  if (!index) return asGiven;
  // Before any install a key still shows its English text, not its name.
  if (!catalogue) catalogue = englishCatalogue();
  // Computed keys reach only plain messages; a parameterised one shows its pieces alone.
  return catalogue ? catalogue->at(*index).apply({}) : asGiven;
}

}  // namespace tessik::app::l10n
