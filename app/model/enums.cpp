#include "model/enums.h"

#include <algorithm>

#include "model/json.h"

namespace tessik::app {

std::string ruleActionText(RuleAction action) {
  std::string text(enumName(action));
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

std::optional<GroupType> groupTypeFromName(std::string_view name) {
  return enumFromName<GroupType>(name);
}

GroupType groupTypeFromConfigText(std::string_view text) {
  for (std::size_t i = 0; i < groupTypeConfigTexts.size(); ++i) {
    if (groupTypeConfigTexts[i] == text) return static_cast<GroupType>(i);
  }
  throw ReadError("`" + std::string(text) +
                  "` is not one of the supported values: " + joinTexts(groupTypeConfigTexts));
}

}  // namespace tessik::app
