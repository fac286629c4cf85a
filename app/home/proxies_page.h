#pragma once

// The proxies: a tab per group of the current mode and the group's members as cards in a
// grid, painted by one delegate over a list model (thousands of nodes, no widget each). A tap
// on a card of a selector group picks it; the latency action tests the group's members.
//
// Threads: the event loop's thread.

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QToolButton>

#include "home/home_logic.h"

namespace tessik::app::home {

// The members of one group with what a card shows.
class ProxiesModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { NameRole = Qt::UserRole + 1, TypeRole, DelayRole, SelectedRole, FixedRole };
  struct Card {
    QString name;
    QString type;
    std::optional<Int> delay;  // none: not tested; 0: testing; -1: failed
    bool selected = false;
    bool fixed = false;  // the fixed mark of an automatic group
  };
  using QAbstractListModel::QAbstractListModel;
  void setCards(std::vector<Card> cards);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  const Card& card(int row) const { return cards_[static_cast<std::size_t>(row)]; }

 private:
  std::vector<Card> cards_;
};

class ProxyCardDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  static constexpr int kCardHeight = 64;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The grid's cell width: a card fills its cell.
  void setCellWidth(int width) { cellWidth_ = width; }

 private:
  int cellWidth_ = 240;
};

// The text of a latency value: "" untested, "…" testing, "Timeout" failed, else "123 ms".
QString delayText(std::optional<Int> delay);

class ProxiesPage : public QWidget {
  Q_OBJECT

 public:
  struct Actions {
    ChangeProxyContext change;
    CoreCalls* core = nullptr;
  };
  ProxiesPage(state::Container& c, Actions actions, QWidget* parent = nullptr);
  ~ProxiesPage() override;
  QList<QWidget*> actions() const { return {test_}; }
  QTabBar* tabs() const { return tabs_; }
  QListView* view() const { return view_; }
  ProxiesModel* model() const { return model_; }
  std::optional<Group> currentGroup() const;

  void selectCard(int row);
  // Tests every member of the shown group with the group's test URL.
  void testCurrentGroup();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refillTabs();
  void refillCards();
  void updateGrid();

  state::Container& c_;
  Actions actions_;
  QTabBar* tabs_ = nullptr;
  QListView* view_ = nullptr;
  ProxiesModel* model_ = nullptr;
  ProxyCardDelegate* delegate_ = nullptr;
  QPointer<QToolButton> test_;
  std::vector<Group> groups_;
  std::vector<state::Subscription> subs_;
  bool filling_ = false;
};

}  // namespace tessik::app::home
