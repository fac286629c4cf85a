#include "controls/list_editor.h"

#include <QStackedLayout>
#include <QVBoxLayout>

#include "ui/app_messages.h"

namespace tessik::app::controls {

namespace msg = ui::messages;

ItemsEditorPage::ItemsEditorPage(Kind kind, std::vector<KeyValue> items, bool readOnly,
                                 QWidget* parent)
    : QWidget(parent), kind_(kind), readOnly_(readOnly), items_(items), original_(items) {
  auto* stack = new QStackedLayout(this);
  stack->setStackingMode(QStackedLayout::StackAll);
  list_ = new QListWidget(this);
  list_->setAccessibleName(msg::text("list"));
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setWordWrap(true);
  list_->setSpacing(4);
  list_->setUniformItemSizes(false);
  if (!readOnly_) {
    list_->setDragDropMode(QAbstractItemView::InternalMove);
    list_->setDefaultDropAction(Qt::MoveAction);
  }
  empty_ = new QLabel(msg::text("noData"), this);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
  stack->addWidget(empty_);
  stack->addWidget(list_);
  add_ = makeActionButton(glyph::kAdd, msg::text("add"), this);
  selectAll_ = makeActionButton(glyph::kSelectAll, msg::text("selectAll"), this);
  delete_ = makeActionButton(glyph::kDelete, msg::text("delete"), this);
  reset_ = makeActionButton(glyph::kReplay, msg::text("reset"), this);
  connect(add_, &QToolButton::clicked, this, [this] { addItem(); });
  connect(selectAll_, &QToolButton::clicked, this, [this] { selectAll(); });
  connect(delete_, &QToolButton::clicked, this, [this] { deleteSelected(); });
  connect(reset_, &QToolButton::clicked, this, [this] { reset(); });
  connect(list_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { editItem(list_->row(item)); });
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] { refreshActions(); });
  // A drag reorders the rows; the items follow the rows' new order.
  connect(list_->model(), &QAbstractItemModel::rowsMoved, this, [this] { syncFromList(); });
  refill();
}

void ItemsEditorPage::refill() {
  list_->clear();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const auto& [k, v] = items_[i];
    auto* row = new QListWidgetItem(kind_ == Kind::list ? k : k + QStringLiteral("\n") + v, list_);
    row->setData(Qt::UserRole, static_cast<int>(i));
    row->setToolTip(row->text());
  }
  refreshActions();
}

void ItemsEditorPage::syncFromList() {
  std::vector<KeyValue> reordered;
  for (int r = 0; r < list_->count(); ++r) {
    const int i = list_->item(r)->data(Qt::UserRole).toInt();
    reordered.push_back(items_[static_cast<std::size_t>(i)]);
    list_->item(r)->setData(Qt::UserRole, r);
  }
  items_ = std::move(reordered);
  refreshActions();
}

void ItemsEditorPage::refreshActions() {
  empty_->setVisible(items_.empty());
  const bool selected = hasSelection();
  add_->setVisible(!readOnly_ && !selected);
  delete_->setVisible(!readOnly_ && selected);
  selectAll_->setVisible(!items_.empty() && (!readOnly_ || selected));
  reset_->setVisible(!readOnly_ && changed());
}

bool ItemsEditorPage::hasSelection() const {
  return !list_->selectedItems().isEmpty();
}

void ItemsEditorPage::clearSelection() {
  list_->clearSelection();
  refreshActions();
}

QString ItemsEditorPage::existsTip(const QString& key, int exceptRow) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (static_cast<int>(i) != exceptRow && items_[i].first == key)
      return textWith("existsTip", msg::text(kind_ == Kind::list ? "value" : "key"));
  }
  return {};
}

void ItemsEditorPage::showItemDialog(int row) {
  const bool editing = row >= 0;
  const QString title = msg::text(editing ? "edit" : "add");
  QPointer<ItemsEditorPage> self(this);
  auto store = [self, row](const KeyValue& kv) {
    if (!self) return;
    if (row >= 0 && row < static_cast<int>(self->items_.size())) {
      self->items_[static_cast<std::size_t>(row)] = kv;
    } else {
      self->items_.push_back(kv);
    }
    self->refill();
  };
  if (kind_ == Kind::list) {
    InputDialogOptions o;
    o.title = title;
    o.label = msg::text("value");
    o.value = editing ? items_[static_cast<std::size_t>(row)].first : QString();
    o.validator = [self, row](const QString& text) {
      if (text.trimmed().isEmpty()) return textWith("emptyTip", msg::text("value"));
      return self ? self->existsTip(text.trimmed(), row) : QString();
    };
    showInputDialog(this, o).then([store](const async::Future<std::optional<QString>>& f) {
      if (!f.failed() && f.get()) store({f.get()->trimmed(), {}});
    });
    return;
  }
  const KeyValue start = editing ? items_[static_cast<std::size_t>(row)] : KeyValue{};
  showKeyValueDialog(this, title, start, [self, row](const QString& key) {
    return self ? self->existsTip(key, row) : QString();
  }).then([store](const async::Future<std::optional<KeyValue>>& f) {
    if (!f.failed() && f.get()) store(*f.get());
  });
}

void ItemsEditorPage::addItem() {
  if (!readOnly_) showItemDialog(-1);
}

void ItemsEditorPage::editItem(int row) {
  if (!readOnly_ && row >= 0) showItemDialog(row);
}

void ItemsEditorPage::deleteSelected() {
  if (readOnly_) return;
  std::vector<bool> drop(items_.size(), false);
  for (QListWidgetItem* item : list_->selectedItems())
    drop[static_cast<std::size_t>(item->data(Qt::UserRole).toInt())] = true;
  std::vector<KeyValue> kept;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (!drop[i]) kept.push_back(items_[i]);
  items_ = std::move(kept);
  refill();
}

void ItemsEditorPage::selectAll() {
  // A second tap with everything selected clears the selection.
  if (list_->selectedItems().size() == list_->count()) {
    list_->clearSelection();
  } else {
    list_->selectAll();
  }
  refreshActions();
}

void ItemsEditorPage::reset() {
  QPointer<ItemsEditorPage> self(this);
  showMessageDialog(this, msg::text("resetPageChangesTip"))
      .then([self](const async::Future<bool>& f) {
        if (!self || f.failed() || !f.get()) return;
        self->items_ = self->original_;
        self->refill();
      });
}

void ItemsEditorPage::back(const std::function<void()>& close) {
  if (hasSelection()) {
    clearSelection();
    return;
  }
  close();
}

namespace {

template <class T>
async::Future<std::optional<T>> openItemsEditor(QWidget* context, const QString& title,
                                                ItemsEditorPage::Kind kind,
                                                std::vector<KeyValue> items, bool readOnly,
                                                AdaptiveOptions options,
                                                std::function<T(std::vector<KeyValue>)> convert) {
  return openAdaptive<T>(
      context, options, [&](QWidget* parent, SheetType type, const ModalAnswer<T>& a) {
        auto* editor = new ItemsEditorPage(kind, items, readOnly);
        auto* frame = new SheetFrame(type, title, editor, editor->actions(), parent);
        auto close = [a, editor, convert] { a.close(convert(editor->items())); };
        auto back = [editor, close] { editor->back(close); };
        frame->setOnBack(back);
        a.setOnBack(back);
        return frame;
      });
}

}  // namespace

async::Future<std::optional<std::vector<std::string>>> openListEditorPage(
    QWidget* context, const QString& title, const std::vector<std::string>& items,
    AdaptiveOptions options) {
  std::vector<KeyValue> rows;
  for (const auto& s : items) rows.push_back({QString::fromStdString(s), {}});
  return openItemsEditor<std::vector<std::string>>(context, title, ItemsEditorPage::Kind::list,
                                                   std::move(rows), false, options,
                                                   [](std::vector<KeyValue> kv) {
                                                     std::vector<std::string> out;
                                                     for (auto& [k, v] : kv)
                                                       out.push_back(k.toStdString());
                                                     return out;
                                                   });
}

async::Future<std::optional<OrderedMap<std::string, std::string>>> openMapEditorPage(
    QWidget* context, const QString& title, const OrderedMap<std::string, std::string>& items,
    bool readOnly, AdaptiveOptions options) {
  std::vector<KeyValue> rows;
  for (const auto& [k, v] : items)
    rows.push_back({QString::fromStdString(k), QString::fromStdString(v)});
  return openItemsEditor<OrderedMap<std::string, std::string>>(
      context, title, ItemsEditorPage::Kind::map, std::move(rows), readOnly, options,
      [](std::vector<KeyValue> kv) {
        OrderedMap<std::string, std::string> out;
        for (auto& [k, v] : kv) out.insertOrAssign(k.toStdString(), v.toStdString());
        return out;
      });
}

}  // namespace tessik::app::controls
