#pragma once

// The theme settings page ("Theme", in the tools page's Settings section after the language):
// the theme mode cards, the colour section (tap to choose, long press to mark one for
// deletion, the palette dialog to add one, the scheme variant, the reset), pure black and the
// text scaling with its slider. Every value is the stored theme record.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QSlider>
#include <QWidget>
#include <optional>
#include <vector>

#include "model/settings.h"
#include "model/state.h"

namespace tessik::app::controls {
class SettingItem;
}

namespace tessik::app::account {

struct ColorGrid {
  int columns;
  double cell;
};
// The colour section's grid for an available width: at least 3 columns, w / 96 rounded up;
// cells 16 apart.
ColorGrid themeColorGrid(double width);
// The stored colours are the defaults: the reset is not offered.
bool isDefaultThemeColors(const ThemeProps& theme);
// The colour removed (its first occurrence); a removed primary colour falls back to
// 0xFF1976D2 when that is still offered, else to none.
ThemeProps withoutThemeColor(ThemeProps theme, Int colour);
ThemeProps withDefaultThemeColors(ThemeProps theme);
// The slider's label: the scale in whole percent.
QString textScaleLabel(double scale);

class ThemePage : public QWidget {
 public:
  explicit ThemePage(state::Container& c, QWidget* parent = nullptr);

  std::optional<Int> markedForDeletion() const { return marked_; }
  bool resetShown() const;
  // The colour cells' values in order (none first).
  std::vector<std::optional<Int>> cells() const;
  // What a tap, a long press and the delete button do (the cells call them).
  void tapColor(std::optional<Int> colour);
  void markColor(std::optional<Int> colour);
  void deleteMarked();
  void pickColor();
  // Back: leaves delete mode first; answers whether the page may close.
  bool back();
  QSlider* scaleSlider() const { return slider_; }
  QLabel* scaleLabel() const { return scaleLabel_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void layoutCells();
  state::Container& c_;
  std::optional<Int> marked_;
  QWidget* modes_ = nullptr;
  QWidget* colourHead_ = nullptr;
  QWidget* grid_ = nullptr;
  std::vector<QWidget*> cells_;
  controls::SettingItem* pureBlack_ = nullptr;
  controls::SettingItem* textScale_ = nullptr;
  QSlider* slider_ = nullptr;
  QLabel* scaleLabel_ = nullptr;
  state::Subscription sub_;
};

}  // namespace tessik::app::account
