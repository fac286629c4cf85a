#pragma once

// The stored text of a locale ("zh_CN") and back, as the language setting keeps it.

#include <optional>
#include <string>

#include "l10n/message_loader.h"

namespace tessik::app::l10n {

// None gives none. Otherwise the text is split at every "_": one part is a language; two are
// language and country; three are language, script and country; any other number gives none.
// The script and country may be empty ("en_": language en with an empty country, which names
// the language alone); the language may not.
std::optional<LocaleId> localeFromString(const std::optional<std::string>& text);

// Language, then "_" and the script when it is not empty, then "_" and the country when it is
// not empty, deprecated codes replaced by their current ones.
std::string localeText(const LocaleId& locale);

}  // namespace tessik::app::l10n
