#pragma once

// The writes of the user's global rules: a rule with its link, the order of the links as the
// rules page shows them (first shown, highest order), and removal. Each runs as one batch; the
// watched query of the global rules follows once it is committed.
//
// Threads: the event loop's thread (the database runs the batch on its worker).

#include <functional>
#include <string>
#include <vector>

#include "model/app_database.h"
#include "model/profile.h"

namespace tessik::app::profiles {

// The order key of the rule shown at `index` of `count`: the list reads by the key descending.
std::string globalRuleOrderKey(std::size_t index, std::size_t count);

using DbDone = std::function<void(DbResult<void>)>;
// Stores the rules in the given order (new ones inserted, known ones updated), each with its
// global link.
void putGlobalRules(AppDatabase& db, const std::vector<Rule>& ordered, DbDone done = {});
void removeGlobalRules(AppDatabase& db, const std::vector<Int>& ids, DbDone done = {});

// Why a rule cannot be added as it stands: a target that names no policy of the running
// profile (its groups, their members, or a built-in policy). Nothing when the groups are not
// known (no profile running) or the rule has no target of that kind.
std::string ruleTargetProblem(const std::string& ruleText, const std::vector<Group>& groups);

}  // namespace tessik::app::profiles
