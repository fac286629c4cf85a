#include "l10n/message_loader.h"

#include <QStringList>
#include <algorithm>
#include <map>

#include "l10n/message_lookup.h"

namespace tessik::app::l10n {

namespace {

std::string replaced(const std::string& code,
                     const std::map<std::string_view, std::string_view>& table) {
  const auto it = table.find(code);
  return it == table.end() ? code : std::string(it->second);
}

std::string currentLanguageCode(const std::string& code) {
  static const std::map<std::string_view, std::string_view> kLanguages = {
      {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
  return replaced(code, kLanguages);
}

std::string currentCountryCode(const std::string& code) {
  static const std::map<std::string_view, std::string_view> kCountries = {
      {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
  return replaced(code, kCountries);
}

struct LoaderState {
  std::optional<AppMessages> current;
  int loads = 0;
  std::function<void()> observer;
};

LoaderState& loader() {
  static LoaderState s;
  return s;
}

const detail::CatalogueSource* registryEntry(std::string_view name) {
  for (const detail::CatalogueSource& source : detail::catalogueSources()) {
    if (source.localeName == name) return &source;
  }
  return nullptr;
}

}  // namespace

LocaleId LocaleId::fromQLocale(const QLocale& locale) {
  LocaleId id;
  id.language = QLocale::languageToCode(locale.language()).toStdString();
  const QStringList tag = locale.bcp47Name().split(QLatin1Char('-'));
  if (tag.size() > 1 && tag[1].size() == 4) id.script = tag[1].toStdString();
  if (locale.territory() != QLocale::AnyTerritory) {
    id.country = QLocale::territoryToCode(locale.territory()).toStdString();
  }
  return id;
}

std::string LocaleId::name() const {
  std::string out = currentLanguage();
  if (script && !script->empty()) out += "_" + *script;
  if (country && !country->empty()) out += "_" + currentCountryCode(*country);
  return out;
}

std::string LocaleId::currentLanguage() const {
  return currentLanguageCode(language);
}

const std::array<LocaleId, 7>& supportedAppLocales() {
  static const std::array<LocaleId, 7> locales = {LocaleId{"en", {}, {}},  LocaleId{"ja", {}, {}},
                                                  LocaleId{"ko", {}, {}},  LocaleId{"ru", {}, {}},
                                                  LocaleId{"vi", {}, {}},  LocaleId{"zh", {}, "CN"},
                                                  LocaleId{"zh", {}, "TW"}};
  return locales;
}

const MessageCatalogue* catalogueForLocale(std::string_view name) {
  const detail::CatalogueSource* entry = registryEntry(name);
  return entry ? &entry->catalogue() : nullptr;
}

bool isSupportedLocale(std::string_view name) {
  return catalogueForLocale(name) != nullptr;
}

const MessageCatalogue* findCatalogue(std::string_view name) {
  const std::optional<std::string> verified = verifyLocaleName(name, isSupportedLocale);
  return verified ? catalogueForLocale(*verified) : nullptr;
}

bool installCatalogue(std::string_view canonicalName) {
  const std::optional<std::string> verified = verifyLocaleName(
      canonicalName, [](std::string_view name) { return registryEntry(name) != nullptr; });
  if (!verified) return false;
  lookup::createCombined();
  lookup::registerCatalogue(*verified, findCatalogue);
  return true;
}

bool isSupportedLanguage(const LocaleId& locale) {
  const std::string language = locale.currentLanguage();
  return std::any_of(supportedAppLocales().begin(), supportedAppLocales().end(),
                     [&](const LocaleId& s) { return s.currentLanguage() == language; });
}

AppMessages loadAppMessages(const LocaleId& locale) {
  // A country that is present and empty ("en_") names the language alone.
  const std::string name =
      locale.country && locale.country->empty() ? locale.currentLanguage() : locale.name();
  const std::string canonical = canonicalLocaleName(name);
  installCatalogue(canonical);
  lookup::setCurrentName(canonical);
  LoaderState& s = loader();
  s.current.emplace();
  ++s.loads;
  if (s.observer) s.observer();
  return *s.current;
}

const AppMessages& currentMessages() {
  static const AppMessages beforeAnyLoad;
  return loader().current ? *loader().current : beforeAnyLoad;
}

int loadCount() {
  return loader().loads;
}

void setLoadObserver(std::function<void()> observer) {
  loader().observer = std::move(observer);
}

}  // namespace tessik::app::l10n
