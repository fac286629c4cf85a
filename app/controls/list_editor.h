#pragma once

// Editors of a list of texts and of an insertion-ordered map of texts: reorder by dragging,
// add and edit through a small dialog (a duplicate is refused), select and delete, and a reset
// to what the page opened with. Closing the page answers the current items; a close while
// items are selected only clears the selection.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QListWidget>
#include <QToolButton>

#include "controls/adaptive.h"
#include "controls/dialogs.h"
#include "model/collections.h"

namespace tessik::app::controls {

class ItemsEditorPage : public QWidget {
  Q_OBJECT

 public:
  enum class Kind { list, map };
  ItemsEditorPage(Kind kind, std::vector<KeyValue> items, bool readOnly, QWidget* parent = nullptr);

  std::vector<KeyValue> items() const { return items_; }
  bool changed() const { return items_ != original_; }
  bool hasSelection() const;
  void clearSelection();
  QListWidget* list() const { return list_; }
  // The title-bar actions, in order: add, select all, delete, reset.
  QList<QWidget*> actions() const { return {add_, selectAll_, delete_, reset_}; }

  void addItem();
  void editItem(int row);
  void deleteSelected();
  void selectAll();
  // Asks first; restores the opening items when confirmed.
  void reset();
  // Going back: clears a selection, else `close` runs.
  void back(const std::function<void()>& close);

 private:
  void refill();
  void refreshActions();
  void syncFromList();
  QString existsTip(const QString& key, int exceptRow) const;
  void showItemDialog(int row);

  Kind kind_;
  bool readOnly_;
  std::vector<KeyValue> items_;
  std::vector<KeyValue> original_;
  QListWidget* list_ = nullptr;
  QLabel* empty_ = nullptr;
  QToolButton* add_ = nullptr;
  QToolButton* selectAll_ = nullptr;
  QToolButton* delete_ = nullptr;
  QToolButton* reset_ = nullptr;
};

async::Future<std::optional<std::vector<std::string>>> openListEditorPage(
    QWidget* context, const QString& title, const std::vector<std::string>& items,
    AdaptiveOptions options = {});

async::Future<std::optional<OrderedMap<std::string, std::string>>> openMapEditorPage(
    QWidget* context, const QString& title, const OrderedMap<std::string, std::string>& items,
    bool readOnly = false, AdaptiveOptions options = {});

}  // namespace tessik::app::controls
