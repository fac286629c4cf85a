#include "controls/small_controls.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace tessik::app::controls {

double applyTextScale(double size, double textScale) {
  return size * ((textScale - 1) * 0.5 + 1);
}

double clampedTextScale(double size, double textScale) {
  return size * std::min((textScale - 1) * 0.5 + 1, 1.0);
}

ExpandArrowIcon::ExpandArrowIcon(bool expanded, QWidget* parent)
    : QWidget(parent), expanded_(expanded), angle_(expanded ? 180 : 0) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  turn_.setDuration(kTurnMs);
  // The standard easing curve: control points (0.4, 0) and (0.2, 1).
  QEasingCurve standard(QEasingCurve::BezierSpline);
  standard.addCubicBezierSegment({0.4, 0.0}, {0.2, 1.0}, {1.0, 1.0});
  turn_.setEasingCurve(standard);
  connect(&turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    angle_ = v.toDouble();
    update();
  });
}

void ExpandArrowIcon::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  turn_.stop();
  turn_.setStartValue(angle_);
  turn_.setEndValue(expanded ? 180.0 : 0.0);
  turn_.start();
}

void ExpandArrowIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  p.rotate(angle_);
  const double s = std::min(width(), height()) / 4.0;
  QPainterPath chevron;
  chevron.moveTo(-s, -s / 2);
  chevron.lineTo(0, s / 2);
  chevron.lineTo(s, -s / 2);
  p.setPen(
      QPen(palette().color(QPalette::WindowText), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(chevron);
}

SelectableListCard::SelectableListCard(bool selected, QWidget* title, std::function<void()> onCheck,
                                       std::function<void()> onTap, QWidget* parent)
    : QFrame(parent),
      selected_(selected),
      box_(new QCheckBox(this)),
      onCheck_(std::move(onCheck)),
      onTap_(std::move(onTap)) {
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 12, 8);
  title->setParent(this);
  row->addWidget(title, 1);
  box_->setFixedSize(24, 24);
  row->addWidget(box_);
  setSelected(selected);
  connect(box_, &QCheckBox::clicked, this, [this] {
    box_->setChecked(selected_);  // the flag decides the tick, not the click
    if (onCheck_) onCheck_();
  });
}

void SelectableListCard::setSelected(bool selected) {
  selected_ = selected;
  box_->setChecked(selected);
  setBackgroundRole(selected ? QPalette::AlternateBase : QPalette::Base);
}

void SelectableListCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_)
    onTap_();
}

}  // namespace tessik::app::controls
