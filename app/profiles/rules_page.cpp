#include "profiles/rules_page.h"

#include <QStackedLayout>

#include "controls/adaptive.h"
#include "controls/message_layer.h"
#include "model/providers.h"
#include "profiles/rule_store.h"
#include "ui/app_messages.h"
#include "ui/rule_editor_dialog.h"

namespace tessik::app::profiles {

namespace msg = ui::messages;
using namespace providers;

RulesPage::RulesPage(state::Container& c, IdGenerator& ids, QWidget* parent)
    : QWidget(parent), c_(c), ids_(ids) {
  auto* stack = new QStackedLayout(this);
  stack->setStackingMode(QStackedLayout::StackAll);
  list_ = new QListWidget(this);
  list_->setAccessibleName(msg::text("addedRules"));
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setDragDropMode(QAbstractItemView::InternalMove);
  list_->setDefaultDropAction(Qt::MoveAction);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSpacing(4);
  empty_ = new QLabel(msg::text("noData"), this);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
  stack->addWidget(empty_);
  stack->addWidget(list_);
  // The frame that shows the page takes the actions into its heading.
  add_ = controls::makeActionButton(controls::glyph::kAdd, msg::text("addRule"));
  delete_ = controls::makeActionButton(controls::glyph::kDelete, msg::text("delete"));
  delete_->hide();
  connect(add_, &QToolButton::clicked, this, [this] { addRule(); });
  connect(delete_, &QToolButton::clicked, this, [this] { deleteSelected(); });
  connect(list_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { editRule(list_->row(item)); });
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
    const bool selected = !list_->selectedItems().isEmpty();
    delete_->setVisible(selected);
    add_->setVisible(!selected);
  });
  connect(list_->model(), &QAbstractItemModel::rowsMoved, this, [this] { rowsMoved(); });
  rulesSub_ = c_.listen<state::AsyncValue<std::vector<Rule>>>(
      globalRulesProvider,
      [this](const auto&, const state::AsyncValue<std::vector<Rule>>& now) {
        refill(now.value.value_or(std::vector<Rule>{}));
      },
      true);
}

RulesPage::~RulesPage() {
  for (QToolButton* b : {add_.data(), delete_.data()})
    if (b && !b->parent()) delete b;
}

void RulesPage::refill(const std::vector<Rule>& rules) {
  rules_ = rules;
  list_->clear();
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    auto* row = new QListWidgetItem(QString::fromStdString(rules_[i].value), list_);
    row->setData(Qt::UserRole, static_cast<qlonglong>(rules_[i].id));
  }
  empty_->setVisible(rules_.empty());
}

void RulesPage::store(std::vector<Rule> ordered) {
  auto db = c_.read(appDatabaseProvider);
  // Shown at once; the database's answer replaces it when committed.
  refill(ordered);
  if (!db) return;
  QPointer<RulesPage> self(this);
  putGlobalRules(*db, ordered, [self](DbResult<void> r) {
    if (!r && self) controls::showMessage(self, QString::fromStdString(r.error().message));
  });
}

void RulesPage::rowsMoved() {
  std::vector<Rule> ordered;
  for (int r = 0; r < list_->count(); ++r) {
    const Int id = list_->item(r)->data(Qt::UserRole).toLongLong();
    for (const auto& rule : rules_)
      if (rule.id == id) ordered.push_back(rule);
  }
  // Out of the list's own signal: refill() clears the rows the view is still moving.
  QMetaObject::invokeMethod(
      this, [this, ordered] { store(ordered); }, Qt::QueuedConnection);
}

async::Future<std::optional<std::string>> RulesPage::openEditor(std::optional<std::string> text) {
  state::Container* c = &c_;
  return controls::showAppModal<std::string>(
      this, [&](QWidget* parent, const controls::ModalAnswer<std::string>& a) {
        auto* editor = new ui::RuleEditorDialog(*c, text, parent);
        // Inside the window's overlay, not a window of its own.
        editor->setWindowFlags(Qt::Widget);
        connect(editor, &QDialog::accepted, editor, [a, editor, c, self = QPointer(this)] {
          const std::string rule = editor->ruleText();
          const std::string why = ruleTargetProblem(rule, c->read(groupsProvider));
          if (!why.empty()) {
            editor->show();  // accept() hid it; the rule stays in the editor
            if (self) controls::showMessage(self, QString::fromStdString(why));
            return;
          }
          a.close(rule);
        });
        connect(editor, &QDialog::rejected, editor, [a] { a.dismiss(); });
        return editor;
      });
}

void RulesPage::addRule() {
  QPointer<RulesPage> self(this);
  openEditor(std::nullopt).then([self](const async::Future<std::optional<std::string>>& f) {
    if (!self || f.failed() || !f.get()) return;
    Rule rule;
    rule.id = self->ids_.nextId();
    rule.value = *f.get();
    std::vector<Rule> ordered{rule};
    ordered.insert(ordered.end(), self->rules_.begin(), self->rules_.end());
    self->store(std::move(ordered));
  });
}

void RulesPage::editRule(int row) {
  if (row < 0 || row >= static_cast<int>(rules_.size())) return;
  const Rule rule = rules_[static_cast<std::size_t>(row)];
  QPointer<RulesPage> self(this);
  openEditor(rule.value).then([self, rule](const async::Future<std::optional<std::string>>& f) {
    if (!self || f.failed() || !f.get()) return;
    Rule edited = rule;
    edited.value = *f.get();
    self->store(upsertRuleInList(self->rules_, edited));
  });
}

void RulesPage::deleteSelected() {
  std::vector<Int> ids;
  for (QListWidgetItem* item : list_->selectedItems())
    ids.push_back(item->data(Qt::UserRole).toLongLong());
  if (ids.empty()) return;
  std::vector<Rule> kept;
  for (const auto& r : rules_)
    if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) kept.push_back(r);
  refill(kept);
  if (auto db = c_.read(appDatabaseProvider)) {
    removeGlobalRules(*db, ids);
    putGlobalRules(*db, kept);
  }
}

}  // namespace tessik::app::profiles
