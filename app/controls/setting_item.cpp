#include "controls/setting_item.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace tessik::app::controls {

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const QPalette& pal = palette();
  const bool on = isChecked();
  QColor trackColour = on ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base);
  if (!isEnabled()) trackColour.setAlphaF(0.38);
  p.setPen(on ? Qt::NoPen : QPen(pal.color(QPalette::Mid), 1.5));
  p.setBrush(trackColour);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const qreal d = on ? track.height() - 6 : track.height() - 10;
  const qreal x = on ? track.right() - 3 - d : track.left() + 5;
  p.setPen(Qt::NoPen);
  p.setBrush(on ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Mid));
  p.drawEllipse(QRectF(x, track.center().y() - d / 2, d, d));
}

namespace {

// A wrapped subtitle that lays its text out once per width: the layouts of a page ask a
// wrapped label's height for the same few widths again and again while it opens, and each
// answer shaped the whole text anew.
class WrappedSubtitle : public QLabel {
 public:
  explicit WrappedSubtitle(QWidget* parent) : QLabel(parent) { setWordWrap(true); }
  void setSubtitleText(const QString& text) {
    heights_.clear();
    setText(text);
  }
  int heightForWidth(int width) const override {
    for (const auto& [w, h] : heights_)
      if (w == width) return h;
    const int h = QLabel::heightForWidth(width);
    if (heights_.size() == 4) heights_.erase(heights_.begin());
    heights_.emplace_back(width, h);
    return h;
  }

 protected:
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
      heights_.clear();
    QLabel::changeEvent(event);
  }

 private:
  mutable std::vector<std::pair<int, int>> heights_;
};

}  // namespace

SettingItem::SettingItem(const QIcon& icon, const QString& title, const QString& subtitle,
                         SettingDelegate delegate, QWidget* parent)
    : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(title);
  setCursor(Qt::PointingHandCursor);
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(16, 10, 16, 10);
  row_->setSpacing(16);
  // The parts a tile does not use are never made: a settings page opens dozens of tiles.
  if (!icon.isNull()) {
    icon_ = new QLabel(this);
    icon_->setPixmap(icon.pixmap(24, 24));
    row_->addWidget(icon_);
  }
  texts_ = new QVBoxLayout;
  texts_->setSpacing(2);
  title_ = new QLabel(title, this);
  texts_->addWidget(title_);
  row_->addLayout(texts_, 1);
  setSubtitle(subtitle);
  setDelegate(std::move(delegate));
}

void SettingItem::setDelegate(SettingDelegate delegate) {
  delegate_ = std::move(delegate);
  refreshTrailing();
}

void SettingItem::setSubtitle(const QString& subtitle) {
  if (!subtitle_) {
    if (subtitle.isEmpty()) return;
    subtitle_ = new WrappedSubtitle(this);
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    texts_->addWidget(subtitle_);
  }
  static_cast<WrappedSubtitle*>(subtitle_)->setSubtitleText(subtitle);
  subtitle_->setVisible(!subtitle.isEmpty());
}

QString SettingItem::subtitle() const {
  return subtitle_ ? subtitle_->text() : QString();
}

void SettingItem::refreshTrailing() {
  const auto* s = std::get_if<SwitchDelegate>(&delegate_);
  if (s && !switch_) {
    switch_ = new Switch(this);
    switch_->setAccessibleName(title_->text());
    row_->addWidget(switch_);
    connect(switch_, &Switch::clicked, this, [this] {
      // The switch shows the value the delegate holds; the tap only asks for the change.
      if (auto* d = std::get_if<SwitchDelegate>(&delegate_)) {
        switch_->setChecked(d->value);
        activate();
      }
    });
  }
  if (switch_) switch_->setVisible(s != nullptr);
  if (s) switch_->setChecked(s->value);
  QString text;
  if (const auto* in = std::get_if<InputDelegate>(&delegate_)) {
    text = in->value + (in->suffix.isEmpty() ? QString() : QStringLiteral(" ") + in->suffix);
  } else if (const auto* o = std::get_if<OptionsDelegate>(&delegate_)) {
    if (o->current && *o->current >= 0 && *o->current < o->texts.size())
      text = o->texts[*o->current];
  }
  if (!trailing_) {
    if (text.isEmpty()) return;
    trailing_ = new QLabel(this);
    trailing_->setForegroundRole(QPalette::PlaceholderText);
    // Before the switch, when the tile has one.
    row_->insertWidget(switch_ ? row_->indexOf(switch_) : row_->count(), trailing_);
  }
  trailing_->setText(text);
  trailing_->setVisible(!text.isEmpty());
}

void SettingItem::activate() {
  std::visit(
      [this](auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, std::monostate>) {
          // Copies: the call may replace this item's delegate (a settings change rebuilds
          // it), which would destroy the function while it runs.
          if (auto onTap = onTap_) onTap();
        } else if constexpr (std::is_same_v<D, SwitchDelegate>) {
          if (auto onChanged = d.onChanged) onChanged(!d.value);
        } else if constexpr (std::is_same_v<D, InputDelegate>) {
          auto onChanged = d.onChanged;
          showInputDialog(this, {d.title, d.value, d.validator, d.resetValue, d.suffix, {}})
              .then([onChanged](const async::Future<std::optional<QString>>& f) {
                if (!f.failed() && f.get() && onChanged) onChanged(*f.get());
              });
        } else if constexpr (std::is_same_v<D, OptionsDelegate>) {
          auto onChanged = d.onChanged;
          showOptionsDialog(this, d.title, d.texts, d.current)
              .then([onChanged](const async::Future<std::optional<int>>& f) {
                if (!f.failed() && f.get() && onChanged) onChanged(*f.get());
              });
        } else if constexpr (std::is_same_v<D, OpenPageDelegate>) {
          auto onResult = d.onResult;
          openAdaptive<std::any>(this, {d.width, d.fullPage, std::nullopt}, d.page)
              .then([onResult](const async::Future<std::optional<std::any>>& f) {
                if (!f.failed() && onResult) onResult(f.get());
              });
        }
      },
      delegate_);
}

void SettingItem::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    activate();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void SettingItem::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    activate();
    return;
  }
  QWidget::keyPressEvent(event);
}

void SettingItem::paintEvent(QPaintEvent*) {
  if (!hovered_ && !hasFocus()) return;
  QPainter p(this);
  QColor c = palette().color(QPalette::Text);
  c.setAlphaF(hasFocus() ? 0.10 : 0.06);
  p.fillRect(rect(), c);
}

void SettingItem::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void SettingItem::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

}  // namespace tessik::app::controls
