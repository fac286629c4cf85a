#pragma once

// The log lines the app and the core reported, newest last, with a filter on their text; a
// list model over the bounded list, the view following the end while it is at the end.
//
// Threads: the event loop's thread.

#include <QAbstractListModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>

#include "model/core_messages.h"
#include "model/state.h"
#include "model/view_states.h"

namespace tessik::app::home {

class LogsModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;
  void setLogs(std::vector<Log> logs);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<Log> logs_;
};

class LogsPage : public QWidget {
  Q_OBJECT

 public:
  explicit LogsPage(state::Container& c, QWidget* parent = nullptr);
  int shownLines() const { return model_->rowCount(); }
  QString line(int row) const;
  QLineEdit* filter() const { return filter_; }
  // Whether the list stays at its newest line as lines come (the user is at its end).
  bool followsEnd() const { return followEnd_; }
  // The page's app bar: its search field filters the lines.
  const AppBarState& appBar() const { return appBar_; }

 private:
  void refill();

  state::Container& c_;
  AppBarState appBar_;
  std::string query_;
  QLineEdit* filter_ = nullptr;
  QListView* view_ = nullptr;
  LogsModel* model_ = nullptr;
  QLabel* empty_ = nullptr;
  bool followEnd_ = true;
  state::Subscription logsSub_;
};

}  // namespace tessik::app::home
