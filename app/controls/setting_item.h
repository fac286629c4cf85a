#pragma once

// The list tile of every settings and tools entry: a leading icon, a title, a subtitle and one
// delegate that decides what a tap does (toggle a switch, open the input or options dialog,
// open a page), or, without a delegate, the tile's own tap operation.
//
// Threads: the event loop's thread.

#include <QAbstractButton>
#include <QIcon>
#include <QLabel>
#include <any>
#include <variant>

#include "controls/adaptive.h"
#include "controls/dialogs.h"

class QHBoxLayout;
class QVBoxLayout;

namespace tessik::app::controls {

// A two-state switch drawn as a track and a thumb in the palette's colours.
class Switch : public QAbstractButton {
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {44, 24}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

struct SwitchDelegate {
  bool value = false;
  std::function<void(bool)> onChanged;
};

struct InputDelegate {
  QString title;
  QString value;
  Validator validator;
  // Called with what the dialog answered; never for a dismissed dialog.
  std::function<void(const QString&)> onChanged;
  QString suffix;
  std::optional<QString> resetValue;
};

struct OptionsDelegate {
  QString title;
  QStringList texts;
  std::optional<int> current;
  // Called with the chosen index; never for a dismissed dialog.
  std::function<void(int)> onChanged;
};

template <class T>
OptionsDelegate optionsDelegate(QString title, std::vector<T> options,
                                const std::function<QString(const T&)>& textOf, const T& current,
                                std::function<void(const T&)> onChanged) {
  OptionsDelegate d{std::move(title), {}, std::nullopt, {}};
  for (std::size_t i = 0; i < options.size(); ++i) {
    d.texts << textOf(options[i]);
    if (options[i] == current) d.current = static_cast<int>(i);
  }
  d.onChanged = [options = std::move(options), onChanged = std::move(onChanged)](int i) {
    onChanged(options[static_cast<std::size_t>(i)]);
  };
  return d;
}

struct OpenPageDelegate {
  AdaptiveBuilder<std::any> page;
  int width = 360;
  bool fullPage = false;
  // What the page answered when it closed (none when it was dismissed).
  std::function<void(const std::optional<std::any>&)> onResult;
};

using SettingDelegate =
    std::variant<std::monostate, SwitchDelegate, InputDelegate, OptionsDelegate, OpenPageDelegate>;

class SettingItem : public QWidget {
  Q_OBJECT

 public:
  SettingItem(const QIcon& icon, const QString& title, const QString& subtitle = {},
              SettingDelegate delegate = {}, QWidget* parent = nullptr);

  void setDelegate(SettingDelegate delegate);
  void setSubtitle(const QString& subtitle);
  // The tap without a delegate.
  void setOnTap(std::function<void()> f) { onTap_ = std::move(f); }
  // What a tap does: the same as a click on the tile.
  void activate();
  QString title() const { return title_->text(); }
  QString subtitle() const;
  QString trailingText() const { return trailing_ ? trailing_->text() : QString(); }
  // None until the tile has had a switch.
  Switch* switchButton() const { return switch_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void refreshTrailing();
  QHBoxLayout* row_ = nullptr;
  QVBoxLayout* texts_ = nullptr;
  QLabel* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLabel* trailing_ = nullptr;
  Switch* switch_ = nullptr;
  SettingDelegate delegate_;
  std::function<void()> onTap_;
  bool hovered_ = false;
};

}  // namespace tessik::app::controls
