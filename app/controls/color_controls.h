#pragma once

// The colour controls of the theme settings: the colour wheel of the palette dialog, a round
// colour swatch, a box that shows its child in the scheme a seed colour generates, the app's
// dialog frame with its size rule, and a wrapper that shrinks its child a little while pressed.
//
// Threads: the event loop's thread.

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <optional>

#include "model/enums.h"
#include "model/record.h"

namespace tessik::app::controls {

// A hue and saturation wheel at full value: a press or a drag picks the colour under the
// pointer (outside the wheel: its edge). `onChanged` gets each colour as ARGB.
class ColorWheelPicker : public QWidget {
 public:
  explicit ColorWheelPicker(std::function<void(Int)> onChanged, QWidget* parent = nullptr);
  Int colour() const { return colour_; }
  void setColour(Int argb);
  QSize sizeHint() const override { return {250, 250}; }
  // The colour at a point of the widget.
  Int colourAt(QPointF point) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  std::function<void(Int)> onChanged_;
  Int colour_ = 0x00000000;
};

// A round swatch of a colour (none: the palette's highlight, the scheme's primary).
class ColorSwatch : public QWidget {
 public:
  ColorSwatch(std::optional<Int> colour, bool selected, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  std::optional<Int> colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<Int> colour_;
  bool selected_;
};

// Shows its child in the colour scheme generated from `seed` for the current brightness.
class SchemeTintedBox : public QWidget {
 public:
  SchemeTintedBox(Int seed, SchemeVariant variant, QWidget* child, QWidget* parent = nullptr);
  void setSeed(Int seed);

 private:
  SchemeVariant variant_;
};

// While pressed, its child is drawn at 95 % (the press feedback of cards and swatches).
class PressScaleWrapper : public QWidget {
 public:
  explicit PressScaleWrapper(QWidget* child, QWidget* parent = nullptr);
  bool pressed() const { return pressed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  QWidget* child_;
  bool pressed_ = false;
};

// The dialog frame's content size for a view: as wide as the view less 40 but at most 300, as
// high as the view less 40 but at most 500.
QSize commonDialogContentSize(QSize view);
// A title, the content (scrolling when longer) and a row of actions.
QWidget* makeCommonDialog(QWidget* parent, const QString& title, QWidget* content,
                          const QList<QWidget*>& actions, QSize view);

}  // namespace tessik::app::controls
