#pragma once

// The message loader: turns a locale into a locale name, installs the catalogue of that name
// with the message look-up, sets the current name and makes a new accessor current. The seven
// catalogues are compiled in, so a load reads nothing and is complete when it returns.
//
// Threads: the event loop's thread.

#include <QLocale>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "l10n/app_messages.h"
#include "l10n/message_catalogue.h"

namespace tessik::app::l10n {

// A locale as the loader reads it: a language code, and a script and a country that may be
// absent or present and empty. Deprecated codes read as their current ones ("iw" as "he").
struct LocaleId {
  std::string language;
  std::optional<std::string> script;
  std::optional<std::string> country;

  // The platform's locale, its script only where its tag names one ("zh_Hant_HK").
  static LocaleId fromQLocale(const QLocale& locale);
  // The language code, then "_" and the script, then "_" and the country, each when present
  // and not empty.
  std::string name() const;
  // The codes with deprecated ones replaced.
  std::string currentLanguage() const;

  bool operator==(const LocaleId&) const = default;
};

// The seven locales the app has catalogues for, in the registry's order.
const std::array<LocaleId, 7>& supportedAppLocales();

const MessageCatalogue* catalogueForLocale(std::string_view name);
// True when `catalogueForLocale` gives a catalogue for exactly that name.
bool isSupportedLocale(std::string_view name);
// The catalogue of the first candidate of the name that `isSupportedLocale` passes.
const MessageCatalogue* findCatalogue(std::string_view name);
// True when a registry entry fits one of the name's candidates and is now installed.
bool installCatalogue(std::string_view canonicalName);
// True when a supported locale has the locale's language, whatever its script or country.
bool isSupportedLanguage(const LocaleId& locale);

// Installs the locale's catalogue, when one fits, and makes its canonical name current either
// way; then tells the load observer.
AppMessages loadAppMessages(const LocaleId& locale);
// The current accessor. Before the first load it gives the English texts: no early text can
// fail.
const AppMessages& currentMessages();
// How many loads have completed (each made a new current accessor).
int loadCount();

// Called after every load, so the views can take up the new texts (the app's shell sends the
// toolkit's language change to its windows). One observer; none clears it.
void setLoadObserver(std::function<void()> observer);

}  // namespace tessik::app::l10n
