#include "ui/rule_editor_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>

#include "core/engine_keys.h"
#include "l10n/message_loader.h"
#include "model/providers.h"

namespace tessik::app::ui {

std::vector<RuleAction> editableRuleTypes() {
  std::vector<RuleAction> out;
  for (std::size_t i = 0; i < EnumTraits<RuleAction>::names.size(); ++i) {
    const auto a = static_cast<RuleAction>(i);
    if (a == RuleAction::MATCH || a == RuleAction::AND || a == RuleAction::OR ||
        a == RuleAction::NOT || a == RuleAction::SUB_RULE)
      continue;
    out.push_back(a);
  }
  return out;
}

RuleEditorDialog::RuleEditorDialog(state::Container& c, std::optional<std::string> ruleText,
                                   QWidget* parent)
    : QDialog(parent) {
  setObjectName("ruleEditor");
  setWindowTitle(
      (ruleText ? l10n::currentMessages().editRule() : l10n::currentMessages().addRule()));
  type_ = new QComboBox(this);
  type_->setObjectName("ruleType");
  for (RuleAction a : editableRuleTypes())
    type_->addItem(QString::fromStdString(ruleActionText(a)), static_cast<int>(a));
  payload_ = new QLineEdit(this);
  payload_->setObjectName("rulePayload");
  target_ = new QLineEdit(this);
  target_->setObjectName("ruleTarget");
  noResolve_ = new QCheckBox(QStringLiteral("no-resolve"), this);
  noResolve_->setObjectName("ruleNoResolve");
  src_ = new QCheckBox(QStringLiteral("src"), this);
  src_->setObjectName("ruleSrc");
  // Named like their rows, for screen readers (a form's label is not the field's name).
  type_->setAccessibleName(l10n::currentMessages().ruleName());
  payload_->setAccessibleName(l10n::currentMessages().content());
  target_->setAccessibleName(l10n::currentMessages().ruleTarget());
  auto* form = new QFormLayout(this);
  form->addRow(l10n::currentMessages().ruleName(), type_);
  form->addRow(l10n::currentMessages().content(), payload_);
  form->addRow(l10n::currentMessages().ruleTarget(), target_);
  form->addRow(noResolve_);
  form->addRow(src_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
  initRuleEditor(c, ruleText);
}

void RuleEditorDialog::initRuleEditor(state::Container& c,
                                      const std::optional<std::string>& ruleText) {
  original_ = ruleText;
  if (!ruleText) {
    type_->setCurrentIndex(0);
    const auto groups = c.read(providers::groupsProvider);
    target_->setText(groups.empty() ? QStringLiteral("DIRECT")
                                    : QString::fromStdString(groups.front().name));
    return;
  }
  const ParsedRule rule = parseRule(*ruleText);
  const int index = type_->findData(static_cast<int>(rule.ruleAction));
  if (index < 0) {
    // A type not offered for editing (a logic rule) is shown as it is.
    type_->addItem(QString::fromStdString(ruleActionText(rule.ruleAction)),
                   static_cast<int>(rule.ruleAction));
    type_->setCurrentIndex(type_->count() - 1);
  } else {
    type_->setCurrentIndex(index);
  }
  const auto payload = rule.ruleAction == RuleAction::RULE_SET ? rule.ruleProvider : rule.content;
  payload_->setText(QString::fromStdString(payload.value_or("")));
  const auto target = rule.ruleAction == RuleAction::SUB_RULE ? rule.subRule : rule.ruleTarget;
  target_->setText(QString::fromStdString(target.value_or("")));
  noResolve_->setChecked(rule.noResolve);
  src_->setChecked(rule.src);
}

std::string RuleEditorDialog::ruleText() const {
  ParsedRule rule;
  rule.ruleAction = static_cast<RuleAction>(type_->currentData().toInt());
  const std::string payload = payload_->text().trimmed().toStdString();
  const std::string target = target_->text().trimmed().toStdString();
  if (rule.ruleAction == RuleAction::RULE_SET) {
    rule.ruleProvider = payload;
  } else {
    rule.content = payload;
  }
  if (rule.ruleAction == RuleAction::SUB_RULE) {
    rule.subRule = target;
  } else {
    rule.ruleTarget = target;
  }
  rule.noResolve = noResolve_->isChecked();
  rule.src = src_->isChecked();
  return toRuleText(rule);
}

}  // namespace tessik::app::ui
