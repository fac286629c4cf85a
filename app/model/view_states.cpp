#include "model/view_states.h"

namespace tessik::app {

bool SetupState::needsSetup(const std::optional<SetupState>& last) const {
  if (!last) return false;
  if (!valueEquals(profileId, last->profileId) ||
      !valueEquals(profileLastUpdateDate, last->profileLastUpdateDate)) {
    return true;
  }
  const bool scriptChanged = !valueEquals(script, last->script);
  const bool rulesEqual = valueEquals(addedRules, last->addedRules);
  if (overwriteType == last->overwriteType) {
    if (overwriteType == OverwriteType::script && scriptChanged) return true;
    if (overwriteType == OverwriteType::standard && !rulesEqual) return true;
  } else {
    // The shaping itself changed (the script in place of the added rules, or back): taking a
    // script off a profile whose rules and script are as before must still set it up again.
    return true;
  }
  if (overrideDns != last->overrideDns) return true;
  if (!overrideDns) return false;
  return !valueEquals(dns, last->dns);
}

}  // namespace tessik::app
