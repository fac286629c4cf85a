#include "home/connections_page.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <set>

#include "model/providers.h"
#include "shell/formatting.h"
#include "ui/app_messages.h"

namespace tessik::app::home {

namespace msg = ui::messages;
using namespace providers;

namespace {
QString bytesText(Int bytes) {
  const TrafficShow t = shell::formatTraffic(static_cast<double>(bytes));
  return QString::fromStdString(t.value + " " + t.unit);
}
}  // namespace

QString connectionTarget(const TrackerInfo& t) {
  const auto& m = t.metadata;
  const std::string host = !m.host.empty() ? m.host : m.destinationIP;
  return QString::fromStdString(host + (m.destinationPort.empty() ? "" : ":" + m.destinationPort));
}

QString chainText(const std::vector<std::string>& chains) {
  QStringList parts;
  for (const auto& c : chains) parts << QString::fromStdString(c);
  return parts.join(QStringLiteral(" → "));
}

void ConnectionsModel::setConnections(std::vector<TrackerInfo> connections) {
  // Rows that stay keep their place: a refresh with the same ids changes values only.
  bool sameIds = connections.size() == rows_.size();
  for (std::size_t i = 0; sameIds && i < rows_.size(); ++i)
    sameIds = rows_[i].id == connections[i].id;
  if (sameIds) {
    rows_ = std::move(connections);
    if (!rows_.empty())
      emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, count - 1));
    return;
  }
  beginResetModel();
  rows_ = std::move(connections);
  endResetModel();
}

int ConnectionsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ConnectionsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count;
}

QVariant ConnectionsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || role != Qt::DisplayRole) return {};
  const TrackerInfo& t = rows_[static_cast<std::size_t>(index.row())];
  switch (index.column()) {
    case host:
      return QString::fromStdString(t.metadata.network) + QStringLiteral(" ") + connectionTarget(t);
    case chains:
      return chainText(t.chains);
    case rule:
      return QString::fromStdString(t.rule +
                                    (t.rulePayload.empty() ? "" : "(" + t.rulePayload + ")"));
    case traffic:
      return QStringLiteral("↑ ") + bytesText(t.upload) + QStringLiteral("  ↓ ") +
             bytesText(t.download);
    case started:
      return QDateTime::fromMSecsSinceEpoch(t.start.millis()).toString(QStringLiteral("HH:mm:ss"));
    default:
      return {};
  }
}

QVariant ConnectionsModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const keys[] = {"host", "proxyChains", "ruleName", "traffic", "time"};
  return section >= 0 && section < count ? msg::text(keys[section]) : QVariant();
}

ConnectionsPage::ConnectionsPage(state::Container& c, CoreCalls* core, QWidget* parent)
    : QWidget(parent), c_(c), core_(core) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabBar(this);
  tabs_->addTab(msg::text("connections"));
  tabs_->addTab(msg::text("requests"));
  tabs_->setDrawBase(false);
  model_ = new ConnectionsModel(this);
  view_ = new QTreeView(this);
  view_->setAccessibleName(msg::text("connections"));
  view_->setModel(model_);
  view_->setRootIsDecorated(false);
  view_->setUniformRowHeights(true);
  view_->setAlternatingRowColors(true);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setFrameShape(QFrame::NoFrame);
  view_->header()->setStretchLastSection(false);
  view_->header()->setSectionResizeMode(ConnectionsModel::host, QHeaderView::Stretch);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(12, 4, 12, 12);
  close_ = new QPushButton(msg::text("delete"), this);
  closeAll_ =
      new QPushButton(msg::text("delete") + QStringLiteral(" ") + msg::text("connections"), this);
  buttons->addStretch(1);
  buttons->addWidget(close_);
  buttons->addWidget(closeAll_);
  layout->addWidget(tabs_);
  layout->addWidget(view_, 1);
  layout->addLayout(buttons);
  connect(close_, &QPushButton::clicked, this, [this] { closeSelected(); });
  connect(closeAll_, &QPushButton::clicked, this, [this] { closeAll(); });
  timer_.setInterval(kPollMs);
  connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
  connect(tabs_, &QTabBar::currentChanged, this, [this](int i) {
    close_->setVisible(i == 0);
    closeAll_->setVisible(i == 0);
    if (i == 0) {
      poll();
    } else {
      showRequests();
    }
  });
  requestsSub_ =
      c_.listen<BoundedList<TrackerInfo>>(requestsProvider, [this](const auto&, const auto&) {
        if (tabs_->currentIndex() == 1 && isVisible()) showRequests();
      });
}

void ConnectionsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (tabs_->currentIndex() == 0) {
    poll();
    timer_.start();
  }
}

void ConnectionsPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Nothing is asked of the core while nobody looks.
  timer_.stop();
}

void ConnectionsPage::poll() {
  if (tabs_->currentIndex() != 0 || !core_ || !core_->getConnections || inFlight_) return;
  inFlight_ = true;
  std::weak_ptr<bool> alive = alive_;
  core_->getConnections().then([this, alive](const async::Future<std::vector<TrackerInfo>>& f) {
    if (alive.expired()) {
      if (f.failed()) f.ignoreFailure();
      return;
    }
    inFlight_ = false;
    if (f.failed()) {
      f.ignoreFailure();
      return;
    }
    if (tabs_->currentIndex() == 0) showConnections(f.get());
  });
}

void ConnectionsPage::showConnections(std::vector<TrackerInfo> rows) {
  // A connection that opens or ends rebuilds the list: the selected ones stay selected.
  std::set<std::string> selected;
  for (const QModelIndex& index : view_->selectionModel()->selectedRows())
    selected.insert(model_->at(index.row()).id);
  model_->setConnections(std::move(rows));
  if (selected.empty()) return;
  QItemSelection keep;
  for (int row = 0; row < model_->rowCount(); ++row)
    if (selected.count(model_->at(row).id))
      keep.select(model_->index(row, 0), model_->index(row, ConnectionsModel::count - 1));
  view_->selectionModel()->select(keep, QItemSelectionModel::ClearAndSelect);
}

void ConnectionsPage::showRequests() {
  const auto list = c_.read(requestsProvider);
  std::vector<TrackerInfo> rows;
  rows.reserve(list.size());
  // Newest first.
  for (std::size_t i = list.size(); i > 0; --i) rows.push_back(list[i - 1]);
  showConnections(std::move(rows));
}

void ConnectionsPage::closeSelected() {
  if (!core_ || !core_->closeConnection) return;
  std::weak_ptr<bool> alive = alive_;
  for (const QModelIndex& index : view_->selectionModel()->selectedRows()) {
    core_->closeConnection(model_->at(index.row()).id).then([this, alive](const auto& f) {
      if (f.failed()) f.ignoreFailure();
      if (!alive.expired()) poll();
    });
  }
}

void ConnectionsPage::closeAll() {
  if (!core_ || !core_->closeConnections) return;
  std::weak_ptr<bool> alive = alive_;
  core_->closeConnections().then([this, alive](const async::Future<bool>& f) {
    if (f.failed()) f.ignoreFailure();
    if (!alive.expired()) poll();
  });
}

}  // namespace tessik::app::home
