#pragma once

// The text of a message key computed at run time, for screens that name their keys as text:
// the current catalogue's text of the key, its English text before any catalogue is
// installed, and a text that is no key comes back as it is. Screens read fixed keys through
// the getters of `l10n::AppMessages` (l10n/app_messages.h).

#include <QString>
#include <string_view>

namespace tessik::app::ui::messages {

QString text(std::string_view key);

}  // namespace tessik::app::ui::messages
