#pragma once

// Pages opened beside the content: a side sheet anchored to the window's right edge on a wide
// window, a full page over the content on the narrow layout (or when asked), and the frame
// that gives either a heading with its actions and a back or close button.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include "controls/app_modal.h"
#include "model/enums.h"

namespace tessik::app::controls {

struct AdaptiveOptions {
  int width = 360;
  bool forceFullPage = false;
  // Whether the layout is the narrow one; none: taken from the window's width.
  std::optional<bool> mobile;
};

// True when `context`'s window is as narrow as the mobile layout.
bool isNarrowWindow(QWidget* context);

template <class T>
using AdaptiveBuilder =
    std::function<QWidget*(QWidget* parent, SheetType type, const ModalAnswer<T>& answer)>;

template <class T>
async::Future<std::optional<T>> openAdaptive(QWidget* context, AdaptiveOptions options,
                                             const AdaptiveBuilder<T>& build) {
  const bool page = options.forceFullPage || options.mobile.value_or(isNarrowWindow(context));
  const SheetType type = page ? SheetType::page : SheetType::sideSheet;
  return openModal<T>(
      context, page ? ModalOverlay::Placement::fullPage : ModalOverlay::Placement::sideSheet,
      options.width, true,
      [&](QWidget* parent, const ModalAnswer<T>& a) { return build(parent, type, a); });
}

// The frame of a page or sheet: a heading with the title, the actions at its end and a back
// arrow (page) or a close cross (sheet) at its start, the body below.
class SheetFrame : public QWidget {
  Q_OBJECT

 public:
  SheetFrame(SheetType type, const QString& title, QWidget* body,
             const QList<QWidget*>& actions = {}, QWidget* parent = nullptr);
  // What the back or close button does; nothing until set.
  void setOnBack(std::function<void()> f) { onBack_ = std::move(f); }
  void addAction(QWidget* action);
  QWidget* body() const { return body_; }
  QToolButton* backButton() const { return back_; }
  void setTitle(const QString& title) { title_->setText(title); }

 private:
  QWidget* body_;
  QToolButton* back_ = nullptr;
  QLabel* title_ = nullptr;
  QWidget* actions_ = nullptr;
  std::function<void()> onBack_;
};

// A page of its own with a title bar: a frame of the page kind.
class TitledPage : public SheetFrame {
 public:
  TitledPage(const QString& title, QWidget* body, const QList<QWidget*>& actions = {},
             QWidget* parent = nullptr)
      : SheetFrame(SheetType::page, title, body, actions, parent) {}
};

// The body of a page that scrolls: a frameless scroll area filling `page`, the returned widget
// inside it (lay it out as the page's content).
QWidget* scrollingBody(QWidget* page);

// A title-bar action: a flat button showing a glyph, named for screen readers and tooltips.
QToolButton* makeActionButton(char32_t glyph, const QString& name, QWidget* parent = nullptr);

// Glyphs of the icon font the actions use.
namespace glyph {
inline constexpr char32_t kAdd = 0xe145;
inline constexpr char32_t kDelete = 0xe872;
inline constexpr char32_t kSelectAll = 0xe162;
inline constexpr char32_t kReplay = 0xe042;
inline constexpr char32_t kEdit = 0xe3c9;
inline constexpr char32_t kRefresh = 0xe5d5;
inline constexpr char32_t kBack = 0xe5c4;
inline constexpr char32_t kClose = 0xe5cd;
inline constexpr char32_t kExpandMore = 0xe5cf;
inline constexpr char32_t kCheck = 0xe5ca;
inline constexpr char32_t kUpload = 0xe2c6;
inline constexpr char32_t kLink = 0xe157;
inline constexpr char32_t kSpeed = 0xe9e4;
inline constexpr char32_t kSave = 0xe161;
inline constexpr char32_t kCode = 0xe86f;
inline constexpr char32_t kMore = 0xe5d4;
}  // namespace glyph

}  // namespace tessik::app::controls
