#pragma once

// Adds or edits one rule line: the rule type, its payload, the target, and the no-resolve and
// source options. The result is the rule's text in the engine's form.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <optional>
#include <string>
#include <vector>

#include "model/state.h"

namespace tessik::app::ui {

// The rule types a user picks from: every type but MATCH (the final catch-all the profile
// keeps) and the logic types AND, OR, NOT and SUB-RULE, whose payload is a nested rule.
std::vector<RuleAction> editableRuleTypes();

class RuleEditorDialog : public QDialog {
 public:
  RuleEditorDialog(state::Container& c, std::optional<std::string> ruleText,
                   QWidget* parent = nullptr);
  // The edited rule's text.
  std::string ruleText() const;

 private:
  void initRuleEditor(state::Container& c, const std::optional<std::string>& ruleText);
  QComboBox* type_ = nullptr;
  QLineEdit* payload_ = nullptr;
  QLineEdit* target_ = nullptr;
  QCheckBox* noResolve_ = nullptr;
  QCheckBox* src_ = nullptr;
  std::optional<std::string> original_;
};

}  // namespace tessik::app::ui
