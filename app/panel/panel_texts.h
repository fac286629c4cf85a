#pragma once

// The panel client's user-facing texts by message key. English unless the app's catalogue
// answers the key (installed by the localisation at start).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessik::app::panel {

std::string panelText(std::string_view key);
using PanelTextLookup = std::function<std::optional<std::string>(std::string_view key)>;
void setPanelTextLookup(PanelTextLookup lookup);

}  // namespace tessik::app::panel
