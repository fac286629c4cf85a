#include "controls/color_controls.h"

#include <QConicalGradient>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "controls/app_modal.h"
#include "ui/color_scheme.h"
#include "ui/desktop_brightness.h"
#include "ui/theme.h"

namespace tessik::app::controls {

ColorWheelPicker::ColorWheelPicker(std::function<void(Int)> onChanged, QWidget* parent)
    : QWidget(parent), onChanged_(std::move(onChanged)) {
  setMinimumSize(120, 120);
  setCursor(Qt::CrossCursor);
}

void ColorWheelPicker::setColour(Int argb) {
  colour_ = argb;
  update();
}

Int ColorWheelPicker::colourAt(QPointF point) const {
  const QPointF centre(width() / 2.0, height() / 2.0);
  const double radius = std::min(width(), height()) / 2.0;
  const QPointF d = point - centre;
  const double distance = std::hypot(d.x(), d.y());
  // Hue counter-clockwise from the right, as the wheel is drawn.
  double hue = std::atan2(-d.y(), d.x()) / (2 * M_PI);
  if (hue < 0) hue += 1;
  const double saturation = radius > 0 ? std::min(distance / radius, 1.0) : 0;
  return static_cast<Int>(
      QColor::fromHsvF(static_cast<float>(hue), static_cast<float>(saturation), 1.0f).rgba());
}

void ColorWheelPicker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  const QRectF wheel((width() - side) / 2, (height() - side) / 2, side, side);
  QConicalGradient hues(wheel.center(), 0);
  for (int i = 0; i <= 6; ++i)
    hues.setColorAt(i / 6.0, QColor::fromHsvF(static_cast<float>(i % 6) / 6.0f, 1.0f, 1.0f));
  p.setPen(Qt::NoPen);
  p.setBrush(hues);
  p.drawEllipse(wheel);
  QRadialGradient white(wheel.center(), side / 2);
  white.setColorAt(0, Qt::white);
  white.setColorAt(1, QColor(255, 255, 255, 0));
  p.setBrush(white);
  p.drawEllipse(wheel);
  if ((colour_ >> 24) == 0) return;
  const QColor c = QColor::fromRgba(static_cast<QRgb>(colour_));
  const double angle = c.hsvHueF() * 2 * M_PI;
  const double r = c.hsvSaturationF() * side / 2;
  const QPointF at = wheel.center() + QPointF(std::cos(angle) * r, -std::sin(angle) * r);
  p.setPen(QPen(Qt::white, 3));
  p.setBrush(c);
  p.drawEllipse(at, 9, 9);
}

void ColorWheelPicker::mousePressEvent(QMouseEvent* event) {
  setColour(colourAt(event->position()));
  if (onChanged_) onChanged_(colour_);
}

void ColorWheelPicker::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  setColour(colourAt(event->position()));
  if (onChanged_) onChanged_(colour_);
}

ColorSwatch::ColorSwatch(std::optional<Int> colour, bool selected, QWidget* parent)
    : QWidget(parent), colour_(colour), selected_(selected) {
  setMinimumSize(32, 32);
}

void ColorSwatch::setSelected(bool selected) {
  selected_ = selected;
  update();
}

void ColorSwatch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height()) - 6.0;
  const QRectF circle((width() - side) / 2, (height() - side) / 2, side, side);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_ ? QColor::fromRgba(static_cast<QRgb>(*colour_))
                     : palette().color(QPalette::Highlight));
  p.drawEllipse(circle);
  if (selected_) {
    p.setPen(QPen(palette().color(QPalette::WindowText), 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(circle.adjusted(-1.5, -1.5, 1.5, 1.5));
    p.setPen(Qt::white);
    p.setFont(ui::theme::glyphFont(static_cast<int>(side / 2.2)));
    p.drawText(circle, Qt::AlignCenter, ui::theme::glyphText(0xE5CA));
  }
}

SchemeTintedBox::SchemeTintedBox(Int seed, SchemeVariant variant, QWidget* child, QWidget* parent)
    : QWidget(parent), variant_(variant) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) layout->addWidget(child);
  setSeed(seed);
}

void SchemeTintedBox::setSeed(Int seed) {
  const bool dark = ui::paletteLooksDark(QWidget::palette());
  const auto scheme =
      ui::generateColorScheme(static_cast<ui::Argb>(seed | 0xFF000000u), variant_, dark);
  setPalette(ui::theme::paletteFromScheme(scheme));
}

PressScaleWrapper::PressScaleWrapper(QWidget* child, QWidget* parent)
    : QWidget(parent), child_(child) {
  child_->setParent(this);
  child_->installEventFilter(this);
  setMinimumSize(child_->minimumSize());
}

bool PressScaleWrapper::eventFilter(QObject* watched, QEvent* event) {
  if (watched == child_) {
    if (event->type() == QEvent::MouseButtonPress) {
      pressed_ = true;
      place();
    } else if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::Leave) {
      pressed_ = false;
      place();
    }
  }
  return false;
}

void PressScaleWrapper::resizeEvent(QResizeEvent*) {
  place();
}

void PressScaleWrapper::place() {
  const double scale = pressed_ ? 0.95 : 1.0;
  const QSizeF s = QSizeF(size()) * scale;
  child_->setGeometry(
      QRectF(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), s).toRect());
}

QSize commonDialogContentSize(QSize view) {
  return {std::min(view.width() - 40, 300), std::min(view.height() - 40, 500)};
}

QWidget* makeCommonDialog(QWidget* parent, const QString& title, QWidget* content,
                          const QList<QWidget*>& actions, QSize view) {
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setWidget(content);
  const QSize most = commonDialogContentSize(view);
  scroll->setMaximumSize(most);
  scroll->setMinimumWidth(most.width());
  scroll->setMinimumHeight(std::min(most.height(), content->sizeHint().height()));
  return makeDialogCard(parent, title, scroll, actions);
}

}  // namespace tessik::app::controls
