#include "ui/rule_editor_dialog.h"

#include <gtest/gtest.h>

#include "model/providers.h"

namespace tessik::app::ui {
namespace {

TEST(RuleEditorDialog, StartsFromTheRuleOrFromTheFirstGroup) {
  struct Case {
    const char* what;
    std::vector<std::string> groups;
    std::optional<std::string> rule;
    std::string type, payload, target;
    bool noResolve, src;
    std::string written;
  };
  const Case cases[] = {
      {"new rule without groups",
       {},
       std::nullopt,
       "DOMAIN",
       "",
       "DIRECT",
       false,
       false,
       "DOMAIN,,DIRECT"},
      {"new rule takes the first group",
       {"Proxy", "Auto"},
       std::nullopt,
       "DOMAIN",
       "",
       "Proxy",
       false,
       false,
       "DOMAIN,,Proxy"},
      {"an IP rule with both options",
       {},
       "IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve",
       "IP-CIDR",
       "10.0.0.0/8",
       "DIRECT",
       true,
       true,
       "IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve"},
      {"a rule set's provider is the payload",
       {},
       "RULE-SET,ads,REJECT",
       "RULE-SET",
       "ads",
       "REJECT",
       false,
       false,
       "RULE-SET,ads,REJECT"},
      {"a target-less text",
       {},
       "DOMAIN-SUFFIX",
       "DOMAIN-SUFFIX",
       "",
       "",
       false,
       false,
       "DOMAIN-SUFFIX,,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state::Container container;
    std::vector<Group> groups;
    for (const auto& name : c.groups) {
      Group g;
      g.name = name;
      groups.push_back(g);
    }
    container.set(providers::groupsProvider, groups);
    RuleEditorDialog d(container, c.rule);
    EXPECT_EQ(d.findChild<QComboBox*>("ruleType")->currentText().toStdString(), c.type);
    EXPECT_EQ(d.findChild<QLineEdit*>("rulePayload")->text().toStdString(), c.payload);
    EXPECT_EQ(d.findChild<QLineEdit*>("ruleTarget")->text().toStdString(), c.target);
    EXPECT_EQ(d.findChild<QCheckBox*>("ruleNoResolve")->isChecked(), c.noResolve);
    EXPECT_EQ(d.findChild<QCheckBox*>("ruleSrc")->isChecked(), c.src);
    EXPECT_EQ(d.ruleText(), c.written);
  }
  const auto types = editableRuleTypes();
  EXPECT_EQ(types.front(), RuleAction::DOMAIN);
  EXPECT_EQ(std::count(types.begin(), types.end(), RuleAction::MATCH), 0);
}

}  // namespace
}  // namespace tessik::app::ui
