#include "l10n/locale_text.h"

#include <string_view>
#include <vector>

namespace tessik::app::l10n {

std::optional<LocaleId> localeFromString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = *text;
  for (;;) {
    const std::size_t cut = rest.find('_');
    parts.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // A locale has a language; an empty one ("", "_CN") is no locale.
  if (parts[0].empty()) return std::nullopt;
  switch (parts.size()) {
    case 1:
      return LocaleId{parts[0], std::nullopt, std::nullopt};
    case 2:
      return LocaleId{parts[0], std::nullopt, parts[1]};
    case 3:
      return LocaleId{parts[0], parts[1], parts[2]};
    default:
      return std::nullopt;
  }
}

std::string localeText(const LocaleId& locale) {
  return locale.name();
}

}  // namespace tessik::app::l10n
