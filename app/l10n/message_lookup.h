#pragma once

// The message look-up: the current locale name, the catalogues installed under their names
// (the combined look-up, made at the first install that finds one) and the look-up of a key
// with its default text. Before any install, and for a name no installed catalogue serves,
// every look-up gives its default.
//
// Threads: the event loop's thread; nothing is locked.

#include <QString>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "l10n/message_catalogue.h"

namespace tessik::app::l10n {

// The canonical form of a locale name: "_" as the separator and a region of up to three
// characters in upper case ("zh-cn" and "zh_cn" give "zh_CN"); a name under five characters
// stays as it is.
std::string canonicalLocaleName(std::string_view name);

// The first of the name, its canonical form and its language part (in lower case) that passes
// `test`; none when none does.
std::optional<std::string> verifyLocaleName(std::string_view name,
                                            const std::function<bool(std::string_view)>& test);

namespace lookup {

using Finder = std::function<const MessageCatalogue*(std::string_view)>;

void setCurrentName(std::string name);
const std::string& currentName();

bool combinedExists();
// Makes the combined look-up, with no catalogue installed, unless it exists.
void createCombined();
// Unless a catalogue is installed under `name` already: asks the finder for the name's
// canonical form and installs what it gives under the name and that form. Requires the
// combined look-up.
void registerCatalogue(std::string_view name, const Finder& finder);
// The names catalogues are installed under, and how many registrations found one.
std::vector<std::string> installedNames();
int registrations();

// The catalogue that serves the current name: installed under the name, its canonical form or
// its language part; none before any install or when none fits.
const MessageCatalogue* currentCatalogue();

// Back to the state before any install, for tests. Catalogues once built stay built.
void resetForTesting();

}  // namespace lookup

namespace detail {
// The getters' look-ups: the current catalogue's message of entry `index`, else the default.
QString plainText(int index, QString english);
QString formatted(int index, std::span<const RawPiece> english, std::span<const QString> arguments);
}  // namespace detail

// A key computed at run time, passed as key and default: a catalogue key gives the current
// locale's text (English before any install), any other text comes back as it is.
QString computedText(std::string_view key);

}  // namespace tessik::app::l10n
