#pragma once

// The user's global rules, used by every profile: one row per rule in the order they apply,
// reordered by dragging, added and edited through the rule editor, selected and deleted.
// Writes go to the database; the list follows its watched query.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QToolButton>

#include "controls/app_modal.h"
#include "model/id_generator.h"
#include "model/profile.h"
#include "model/state.h"

namespace tessik::app::profiles {

class RulesPage : public QWidget {
  Q_OBJECT

 public:
  RulesPage(state::Container& c, IdGenerator& ids, QWidget* parent = nullptr);
  ~RulesPage() override;
  // The title-bar actions: add, delete (while rules are selected).
  QList<QWidget*> actions() const { return {add_, delete_}; }
  QListWidget* list() const { return list_; }
  std::vector<Rule> shown() const { return rules_; }

  void addRule();
  void editRule(int row);
  void deleteSelected();
  // Answers the rule the editor closed with, or none; refused texts never reach the caller.
  async::Future<std::optional<std::string>> openEditor(std::optional<std::string> text);

 private:
  void refill(const std::vector<Rule>& rules);
  void store(std::vector<Rule> ordered);
  void rowsMoved();

  state::Container& c_;
  IdGenerator& ids_;
  std::vector<Rule> rules_;
  QListWidget* list_ = nullptr;
  QLabel* empty_ = nullptr;
  QPointer<QToolButton> add_;
  QPointer<QToolButton> delete_;
  state::Subscription rulesSub_;
};

}  // namespace tessik::app::profiles
