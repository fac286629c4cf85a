#include "home/logs_page.h"

#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "model/providers.h"
#include "ui/app_messages.h"

namespace tessik::app::home {

namespace msg = ui::messages;
using namespace providers;

void LogsModel::setLogs(std::vector<Log> logs) {
  beginResetModel();
  logs_ = std::move(logs);
  endResetModel();
}

int LogsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(logs_.size());
}

QVariant LogsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const Log& l = logs_[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
    return QString::fromStdString(l.dateTime + "  " + std::string(enumName(l.logLevel)) + "  " +
                                  l.payload);
  if (role == Qt::ForegroundRole) {
    if (l.logLevel == LogLevel::error) return QColor(0xba, 0x1a, 0x1a);
    if (l.logLevel == LogLevel::warning) return QColor(0xc7, 0x7c, 0x02);
  }
  return {};
}

LogsPage::LogsPage(state::Container& c, QWidget* parent) : QWidget(parent), c_(c) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 8);
  filter_ = new QLineEdit(this);
  filter_->setPlaceholderText(msg::text("search"));
  filter_->setAccessibleName(msg::text("search"));
  filter_->setClearButtonEnabled(true);
  layout->addWidget(filter_);
  auto* stack = new QStackedLayout;
  stack->setStackingMode(QStackedLayout::StackAll);
  model_ = new LogsModel(this);
  view_ = new QListView(this);
  view_->setModel(model_);
  view_->setAccessibleName(msg::text("logs"));
  view_->setUniformItemSizes(false);
  view_->setWordWrap(true);
  view_->setAlternatingRowColors(true);
  view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // A thousand wrapped lines take a long while to measure: they are laid out a batch per turn
  // of the event loop, so the window never stalls for the whole list. The list's end moves
  // while the batches come, and a user at the end stays there.
  view_->setLayoutMode(QListView::Batched);
  // The rows are measured at the width they are shown at: lines wrap, and the vertical bar
  // stays, so no bar coming or going mid-list changes that width.
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QScrollBar* bar = view_->verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this,
          [this, bar](int value) { followEnd_ = value >= bar->maximum() - 2; });
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (followEnd_) bar->setValue(maximum);
  });
  empty_ = new QLabel(msg::text("noData"), this);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
  stack->addWidget(empty_);
  stack->addWidget(view_);
  layout->addLayout(stack, 1);
  appBar_.searchState = AppBarSearchState::of([this](const std::string& query) {
    query_ = query;
    refill();
  });
  connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) {
    const std::string query = text.trimmed().toStdString();
    appBar_.searchState =
        copyWith(*appBar_.searchState, set(&AppBarSearchState::query, std::optional(query)));
    appBar_.searchState->search(query);
  });
  logsSub_ =
      c_.listen<BoundedList<Log>>(logsProvider, [this](const auto&, const auto&) { refill(); });
  refill();
}

QString LogsPage::line(int row) const {
  return model_->data(model_->index(row), Qt::DisplayRole).toString();
}

void LogsPage::refill() {
  const auto logs = c_.read(logsProvider);
  const QString filter = QString::fromStdString(query_);
  std::vector<Log> shown;
  shown.reserve(logs.size());
  for (const Log& l : logs) {
    if (!filter.isEmpty() &&
        !QString::fromStdString(l.payload).contains(filter, Qt::CaseInsensitive))
      continue;
    shown.push_back(l);
  }
  const bool atEnd = followEnd_;
  model_->setLogs(std::move(shown));
  empty_->setVisible(model_->rowCount() == 0);
  followEnd_ = atEnd;
  if (atEnd) view_->scrollToBottom();
}

}  // namespace tessik::app::home
