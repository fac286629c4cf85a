#include "home/proxies_page.h"

#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "controls/adaptive.h"
#include "model/providers.h"
#include "ui/app_messages.h"

namespace tessik::app::home {

namespace msg = ui::messages;
using namespace providers;

void ProxiesModel::setCards(std::vector<Card> cards) {
  // Same rows, new values: a change of the data, not a reset, so the view keeps its scroll.
  if (cards.size() == cards_.size()) {
    bool sameNames = true;
    for (std::size_t i = 0; i < cards.size() && sameNames; ++i)
      sameNames = cards[i].name == cards_[i].name;
    if (sameNames) {
      cards_ = std::move(cards);
      if (!cards_.empty()) emit dataChanged(index(0), index(static_cast<int>(cards_.size()) - 1));
      return;
    }
  }
  beginResetModel();
  cards_ = std::move(cards);
  endResetModel();
}

int ProxiesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(cards_.size());
}

QVariant ProxiesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(cards_.size())) return {};
  const Card& c = cards_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
    case NameRole:
      return c.name;
    case TypeRole:
      return c.type;
    case DelayRole:
      return c.delay ? QVariant::fromValue<qlonglong>(*c.delay) : QVariant();
    case SelectedRole:
      return c.selected;
    case FixedRole:
      return c.fixed;
    case Qt::AccessibleDescriptionRole:
      return c.type + QStringLiteral(" ") + delayText(c.delay);
    default:
      return {};
  }
}

QString delayText(std::optional<Int> delay) {
  if (!delay) return {};
  if (*delay == 0) return QStringLiteral("…");
  if (*delay < 0) return msg::text("noAvailable");
  return QString::number(*delay) + QStringLiteral(" ms");
}

void ProxyCardDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = option.palette;
  const QRectF card = QRectF(option.rect).adjusted(4, 4, -4, -4);
  const bool selected = index.data(ProxiesModel::SelectedRole).toBool();
  const bool hovered = option.state & QStyle::State_MouseOver;
  QColor fill = selected ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base);
  if (selected) fill.setAlphaF(0.16);
  if (hovered && !selected) fill = pal.color(QPalette::AlternateBase);
  QPainterPath path;
  path.addRoundedRect(card, 10, 10);
  p->fillPath(path, fill);
  p->setPen(QPen(selected ? pal.color(QPalette::Highlight) : pal.color(QPalette::Mid), 1));
  p->drawPath(path);
  const QRectF inner = card.adjusted(12, 8, -12, -8);
  QFont nameFont = option.font;
  nameFont.setBold(selected);
  p->setFont(nameFont);
  p->setPen(pal.color(QPalette::Text));
  const QString name = index.data(ProxiesModel::NameRole).toString();
  const QFontMetrics fm(nameFont);
  p->drawText(QRectF(inner.left(), inner.top(), inner.width() - 16, fm.height()),
              Qt::AlignLeft | Qt::AlignVCenter,
              fm.elidedText(name, Qt::ElideRight, int(inner.width() - 16)));
  QFont small = option.font;
  small.setPointSizeF(small.pointSizeF() * 0.88);
  p->setFont(small);
  p->setPen(pal.color(QPalette::PlaceholderText));
  const QRectF lower(inner.left(), inner.bottom() - QFontMetrics(small).height(), inner.width(),
                     QFontMetrics(small).height());
  p->drawText(lower, Qt::AlignLeft | Qt::AlignVCenter,
              index.data(ProxiesModel::TypeRole).toString());
  const QVariant delay = index.data(ProxiesModel::DelayRole);
  const std::optional<Int> d =
      delay.isValid() ? std::optional<Int>(delay.toLongLong()) : std::nullopt;
  if (d) {
    QColor c = *d < 0     ? QColor(0xba, 0x1a, 0x1a)
               : *d == 0  ? pal.color(QPalette::PlaceholderText)
               : *d < 600 ? QColor(0x2e, 0x7d, 0x32)
                          : QColor(0xc7, 0x7c, 0x02);
    p->setPen(c);
    p->drawText(lower, Qt::AlignRight | Qt::AlignVCenter, delayText(d));
  }
  if (index.data(ProxiesModel::FixedRole).toBool()) {
    // The fixed mark: a small filled dot inside a small circle.
    const QPointF at(inner.right() - 5, inner.top() + fm.height() / 2.0);
    p->setPen(QPen(pal.color(QPalette::Highlight), 1.2));
    p->setBrush(Qt::NoBrush);
    p->drawEllipse(at, 5, 5);
    p->setPen(Qt::NoPen);
    p->setBrush(pal.color(QPalette::Highlight));
    p->drawEllipse(at, 2.2, 2.2);
  }
  p->restore();
}

QSize ProxyCardDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {cellWidth_, kCardHeight};
}

ProxiesPage::ProxiesPage(state::Container& c, Actions actions, QWidget* parent)
    : QWidget(parent), c_(c), actions_(std::move(actions)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabBar(this);
  tabs_->setExpanding(false);
  tabs_->setDrawBase(false);
  tabs_->setUsesScrollButtons(true);
  tabs_->setAccessibleName(msg::text("proxyGroup"));
  model_ = new ProxiesModel(this);
  view_ = new QListView(this);
  view_->setAccessibleName(msg::text("proxies"));
  view_->setModel(model_);
  delegate_ = new ProxyCardDelegate(view_);
  view_->setItemDelegate(delegate_);
  view_->setViewMode(QListView::IconMode);
  view_->setFlow(QListView::LeftToRight);
  view_->setWrapping(true);
  view_->setResizeMode(QListView::Adjust);
  view_->setMovement(QListView::Static);
  view_->setUniformItemSizes(true);
  view_->setSelectionMode(QAbstractItemView::NoSelection);
  view_->setMouseTracking(true);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setSpacing(0);
  view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view_->viewport()->installEventFilter(this);
  layout->addWidget(tabs_);
  layout->addWidget(view_, 1);
  test_ = controls::makeActionButton(controls::glyph::kSpeed, msg::text("latencyTest"));
  connect(test_, &QToolButton::clicked, this, [this] { testCurrentGroup(); });
  connect(view_, &QListView::clicked, this,
          [this](const QModelIndex& index) { selectCard(index.row()); });
  connect(tabs_, &QTabBar::currentChanged, this, [this](int i) {
    if (filling_ || i < 0 || i >= static_cast<int>(groups_.size())) return;
    if (actions_.change.controller)
      actions_.change.controller->updateCurrentGroupName(groups_[i].name);
    refillCards();
  });
  auto tabsAgain = [this](const auto&, const auto&) { refillTabs(); };
  auto cardsAgain = [this](const auto&, const auto&) { refillCards(); };
  // The tab bar is rebuilt only when the groups' names change; a refresh of the groups (their
  // members' latencies, a group's choice) only repaints the cards.
  subs_.push_back(
      c_.listen<VM2<std::vector<std::string>, Int>>(proxiesTabControllerStateProvider, tabsAgain));
  subs_.push_back(
      c_.listen<ProxiesTabState>(proxiesTabStateProvider, [this](const auto&, const auto& tab) {
        groups_ = tab.groups;
        refillCards();
      }));
  subs_.push_back(c_.listen<DelayMap>(delayDataSourceProvider, cardsAgain));
  subs_.push_back(c_.listen<OrderedMap<std::string, std::string>>(selectedMapProvider, cardsAgain));
  refillTabs();
}

ProxiesPage::~ProxiesPage() {
  if (test_ && !test_->parent()) delete test_;
}

std::optional<Group> ProxiesPage::currentGroup() const {
  const int i = tabs_->currentIndex();
  if (i < 0 || i >= static_cast<int>(groups_.size())) return std::nullopt;
  return groups_[static_cast<std::size_t>(i)];
}

void ProxiesPage::refillTabs() {
  groups_ = c_.read(proxiesTabStateProvider).groups;
  const auto tabs = c_.read(proxiesTabControllerStateProvider);
  filling_ = true;
  bool same = tabs_->count() == static_cast<int>(tabs.a.size());
  for (int i = 0; same && i < tabs_->count(); ++i)
    same = tabs_->tabText(i).toStdString() == tabs.a[static_cast<std::size_t>(i)];
  if (!same) {
    while (tabs_->count() > 0) tabs_->removeTab(0);
    for (const auto& name : tabs.a) tabs_->addTab(QString::fromStdString(name));
  }
  if (!tabs.a.empty()) tabs_->setCurrentIndex(static_cast<int>(tabs.b));
  filling_ = false;
  refillCards();
}

void ProxiesPage::refillCards() {
  const auto group = currentGroup();
  if (!group) {
    model_->setCards({});
    return;
  }
  const std::string url = c_.read(realTestUrlProvider(group->name));
  const auto delays = c_.read(delayDataSourceProvider);
  const auto* byName = delays.find(url);
  const auto chosen = c_.read(getProxyNameProvider(group->name));
  const bool automatic = group->type == GroupType::URLTest || group->type == GroupType::Fallback;
  // The choice pinned in an automatic group: the selected map's, not what the group picked.
  const auto pinned = c_.read(getSelectedProxyNameProvider(group->name));
  std::vector<ProxiesModel::Card> cards;
  cards.reserve(group->all.size());
  for (const auto& p : group->all) {
    ProxiesModel::Card card;
    card.name = QString::fromStdString(p.name);
    card.type = QString::fromStdString(p.type);
    if (byName) {
      if (const auto* d = byName->find(p.name)) card.delay = *d;
    }
    card.selected = chosen == p.name;
    card.fixed = automatic && pinned && *pinned == p.name;
    cards.push_back(std::move(card));
  }
  model_->setCards(std::move(cards));
  updateGrid();
}

void ProxiesPage::updateGrid() {
  const int columns = static_cast<int>(std::max<Int>(1, c_.read(getProxiesColumnsProvider)));
  // The view keeps room for its scroll bar when it lays out a wrapping grid.
  const int width = view_->viewport()->width() -
                    view_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view_);
  const int cell = std::max(120, (width - 8) / std::max(1, std::min(columns, width / 120)));
  if (view_->gridSize().width() == cell) return;
  delegate_->setCellWidth(cell);
  view_->setGridSize(QSize(cell, ProxyCardDelegate::kCardHeight));
}

bool ProxiesPage::eventFilter(QObject* watched, QEvent* event) {
  // The cells follow the viewport's width, known only once the view is laid out.
  if (watched == view_->viewport() && event->type() == QEvent::Resize) updateGrid();
  return QWidget::eventFilter(watched, event);
}

void ProxiesPage::selectCard(int row) {
  const auto group = currentGroup();
  if (!group || row < 0 || row >= model_->rowCount()) return;
  if (group->type == GroupType::LoadBalance || group->type == GroupType::Relay) return;
  if (!actions_.change.controller) return;
  changeProxyDebounced(actions_.change, group->name, model_->card(row).name.toStdString());
}

void ProxiesPage::testCurrentGroup() {
  const auto group = currentGroup();
  if (!group || !actions_.core || !actions_.core->testDelay) return;
  const LatencyNodes nodes = collectLatencyNodes({*group});
  runHomeLatencyTests(c_, *actions_.core, nodes.names, c_.read(realTestUrlProvider(group->name)))
      .then([](const async::Future<void>& f) {
        if (f.failed()) f.ignoreFailure();
      });
}

}  // namespace tessik::app::home
