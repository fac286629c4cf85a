#include "model/profile.h"

#include "model/id_generator.h"

namespace tessik::app {

Script Script::create(std::string label, IdGenerator& ids) {
  return {ids.nextId(), std::move(label), DateTime::now()};
}

std::string profileRuleLinkKey(const ProfileRuleLink& link) {
  std::string key;
  if (link.profileId) key = std::to_string(*link.profileId) + "_";
  key += std::to_string(link.ruleId);
  if (link.scene) {
    key += '_';
    key += enumName(*link.scene);
  }
  return key;
}

std::vector<Rule> upsertRuleInList(const std::vector<Rule>& rules, const Rule& rule) {
  std::vector<Rule> out = rules;
  for (auto& r : out) {
    if (r.id == rule.id) {
      r = rule;
      return out;
    }
  }
  out.insert(out.begin(), rule);
  return out;
}

}  // namespace tessik::app
