#include "ui/app_messages.h"

#include "l10n/message_lookup.h"

namespace tessik::app::ui::messages {

QString text(std::string_view key) {
  return l10n::computedText(key);
}

}  // namespace tessik::app::ui::messages
