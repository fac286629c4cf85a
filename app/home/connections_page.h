#pragma once

// The live connections, read from the core ("getConnections") once a second only while the
// page is shown, beside the requests the core pushed; one connection or all can be closed.
//
// Threads: the event loop's thread.

#include <QAbstractTableModel>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>
#include <QTreeView>

#include "home/home_logic.h"

namespace tessik::app::home {

class ConnectionsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { host, chains, rule, traffic, started, count };
  using QAbstractTableModel::QAbstractTableModel;
  void setConnections(std::vector<TrackerInfo> connections);
  const TrackerInfo& at(int row) const { return rows_[static_cast<std::size_t>(row)]; }
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;

 private:
  std::vector<TrackerInfo> rows_;
};

// "example.test:443", or the destination address when the host is not known.
QString connectionTarget(const TrackerInfo& t);
// "S → PROXY": the chain from the node the connection leaves by to the rule's policy.
QString chainText(const std::vector<std::string>& chains);

class ConnectionsPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kPollMs = 1000;
  ConnectionsPage(state::Container& c, CoreCalls* core, QWidget* parent = nullptr);
  QTreeView* view() const { return view_; }
  ConnectionsModel* model() const { return model_; }
  bool polling() const { return timer_.isActive(); }
  // Reads the connections once (the timer's work).
  void poll();
  void closeSelected();
  void closeAll();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void showRequests();
  void showConnections(std::vector<TrackerInfo> rows);

  state::Container& c_;
  CoreCalls* core_;
  QTabBar* tabs_ = nullptr;
  QTreeView* view_ = nullptr;
  ConnectionsModel* model_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* closeAll_ = nullptr;
  QTimer timer_;
  bool inFlight_ = false;
  state::Subscription requestsSub_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessik::app::home
