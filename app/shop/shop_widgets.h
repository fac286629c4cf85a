#pragma once

// The small widgets every shop page builds from: a label, a page's title bar with its back and
// refresh buttons, the centred message with an optional Retry, and the answer of a dialog's
// confirm action that calls the panel.
//
// Threads: the event loop's thread.

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <optional>
#include <string>

#include "controls/app_modal.h"
#include "controls/drag_gestures.h"
#include "core/async.h"
#include "shop/shop_services.h"

namespace tessik::app::shop {

inline QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// A wrapping label named for screen readers by its text.
QLabel* shopLabel(const QString& text, QWidget* parent, bool bold = false, int pixelSize = 0);

struct TitleBar {
  QHBoxLayout* layout;
  QPushButton* back;
  QToolButton* refresh;  // none without one
};
// Back arrow, bold title, and a refresh action when asked for.
TitleBar makeTitleBar(QWidget* page, const QString& title, bool withRefresh);
// The refresh action while its work runs: a spinner mark, disabled.
void setRefreshBusy(QToolButton* refresh, bool busy);

// A centred text and, when `retry` is given, a Retry button under it.
QWidget* messageView(QWidget* parent, const QString& text, std::function<void()> retry = {},
                     const QString& objectName = {});

// A page body's state before its content: the loading mark, the error with Retry, or the
// empty text; none when the content shows.
QWidget* stateView(QWidget* parent, bool loading, const std::optional<std::string>& error,
                   bool empty, const QString& emptyText, std::function<void()> retry,
                   const QString& objectName);
// A frameless scrolling area over a column inset by 12 (the column's layout in `column`).
QWidget* scrollingColumn(QWidget* parent, QVBoxLayout*& column);

// The drag gestures of the app's scrolling pages (pull to refresh, sideways swipes).
using controls::DragGestures;

// A page in the app's adaptive frame, 450 wide (a side sheet, or a full page on a narrow
// window), titled `title`; `make` builds the page and its title-bar actions.
struct SheetPage {
  QWidget* page;
  QList<QWidget*> actions;
};
void openSheetPage(QWidget* context, const QString& title,
                   std::function<SheetPage(const controls::ModalAnswer<bool>&)> make);

// What a dialog's confirm action does with the panel's yes or no: on yes, `done` (which closes
// the dialog); on no or a failure, the buttons come back and `refused` tells the user (the
// failure's text, or empty for a plain no). Nothing once the page or the dialog is gone.
void onDialogAnswer(async::Future<bool> answer, QPointer<QWidget> page, QPointer<QWidget> dialog,
                    std::function<bool()> dialogOpen, std::vector<QPushButton*> buttons,
                    std::function<void()> done, std::function<void(const QString&)> refused);

}  // namespace tessik::app::shop
