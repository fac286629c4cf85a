#pragma once

// The sign-in page's two toolbar menus, before anyone has signed in: the theme (mode, pure
// black, the colour dialog and the scheme dialog) and the language. They edit the same stored
// settings as the settings pages; the app's look and language follow those settings.
//
// Threads: the event loop's thread.

#include <QDialog>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "model/settings.h"
#include "model/state.h"

namespace tessik::app::account {

// A circular colour swatch: the colour (none: the scheme's primary colour); selected draws a
// 3-pixel ring, a stronger glow and a check mark; changes animate over 150 ms.
class ThemeColorChip : public QWidget {
 public:
  ThemeColorChip(std::optional<Int> colour, bool selected, std::function<void()> onTap,
                 QWidget* parent = nullptr);
  std::optional<Int> colour() const { return colour_; }
  bool selected() const { return selected_; }
  void setSelected(bool selected);
  QSize sizeHint() const override { return {44, 44}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  std::optional<Int> colour_;
  bool selected_;
  double shown_;  // 0 unselected .. 1 selected
  int animation_ = 0;
  std::function<void()> onTap_;
};

// The colour dialog's grid: 8 a row in a 440 by 200 box on a window wider than 600, else 4 a
// row, 280 high.
struct ColorGridShape {
  int columns;
  int width;  // 0: as wide as the dialog allows
  int height;
};
ColorGridShape colorGridShape(int windowWidth);

// The theme menu's choices: "system", "light", "dark", "pureBlack", "color", "schemeVariant".
void applyThemeMenuChoice(state::Container& c, QWidget* page, const std::string& value);

// Changes the stored theme settings in one update.
void updateTheme(state::Container& c, const std::function<void(ThemeProps&)>& change);

class ThemePickerButton : public QToolButton {
 public:
  ThemePickerButton(state::Container& c, QWidget* page, QWidget* parent = nullptr);
  // Whether the light or dark dot is drawn, and its colour.
  std::optional<QColor> dot() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuildMenu();
  state::Container& c_;
  QWidget* page_;
  state::Subscription sub_;
};

class LanguagePickerButton : public QToolButton {
 public:
  LanguagePickerButton(state::Container& c, QWidget* parent = nullptr);

 private:
  void refresh();
  state::Container& c_;
  state::Subscription sub_;
};

// The colour dialog of the "color" item: the swatches none and `primaryColors`; a tap sets
// `primaryColor` and closes it; Cancel changes nothing. A child of the page that opened it.
class ThemeColorDialog : public QDialog {
 public:
  ThemeColorDialog(state::Container& c, int windowWidth, QWidget* parent);
  std::vector<ThemeColorChip*> chips() const { return chips_; }
  ColorGridShape shape() const { return shape_; }

 private:
  std::vector<ThemeColorChip*> chips_;
  ColorGridShape shape_;
};
// The scheme dialog's nine choices in their order.
std::vector<SchemeVariant> schemeChoices();

}  // namespace tessik::app::account
