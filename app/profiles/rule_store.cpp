#include "profiles/rule_store.h"

#include <fmt/format.h>

#include "controls/dialogs.h"
#include "core/engine_keys.h"
#include "model/db_rows.h"
#include "ui/app_messages.h"

namespace tessik::app::profiles {

std::string globalRuleOrderKey(std::size_t index, std::size_t count) {
  // Fixed width: the keys compare as texts.
  return fmt::format("{:012d}", count - index);
}

void putGlobalRules(AppDatabase& db, const std::vector<Rule>& ordered, DbDone done) {
  db.runBatch(
      [ordered](Batch& batch) {
        for (std::size_t i = 0; i < ordered.size(); ++i) {
          Rule rule = ordered[i];
          rule.order = globalRuleOrderKey(i, ordered.size());
          batch.upsert(ruleToRow(rule));
          ProfileRuleLink link;
          link.ruleId = rule.id;
          link.order = rule.order;
          batch.upsert(profileRuleLinkToRow(link));
        }
      },
      std::move(done));
}

void removeGlobalRules(AppDatabase& db, const std::vector<Int>& ids, DbDone done) {
  db.runBatch(
      [ids](Batch& batch) {
        for (Int id : ids) {
          batch.add([id](DbSession& s) {
            // The links go with the rule (the schema's cascade).
            Statement& stmt = s.prepare("DELETE FROM \"rules\" WHERE \"id\" = ?");
            stmt.bind(1, id);
            while (stmt.step()) {
            }
            s.touch(kRulesTable);
            s.touch(kLinksTable);
          });
        }
      },
      std::move(done));
}

std::string ruleTargetProblem(const std::string& ruleText, const std::vector<Group>& groups) {
  if (groups.empty()) return {};
  const ParsedRule parsed = parseRule(ruleText);
  if (parsed.ruleAction == RuleAction::SUB_RULE) return {};
  const std::string target = parsed.ruleTarget.value_or("");
  if (target.empty())
    return controls::textWith("emptyTip", ui::messages::text("ruleTarget")).toStdString();
  for (const char* builtin : {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"})
    if (target == builtin) return {};
  for (const auto& g : groups) {
    if (g.name == target) return {};
    for (const auto& p : g.all)
      if (p.name == target) return {};
  }
  return (ui::messages::text("noProxy") + QStringLiteral(": ") + QString::fromStdString(target))
      .toStdString();
}

}  // namespace tessik::app::profiles
