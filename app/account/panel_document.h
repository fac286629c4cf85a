#pragma once

// A panel Markdown body laid straight into a text document from its parsed tree, in the forms the
// toolkit's HTML reader gives the converted HTML under the panel's style sheet (panel_rich_text.h),
// without writing or reading the HTML: reading it is most of the cost of showing a long article.
// A body this cannot build (raw HTML in it, footnotes, a notice's h5 or h6: what only the HTML
// reader lays out as it does) is left to the HTML path.
//
// Threads: the event loop's thread (text documents and their fonts).

#include <QColor>
#include <QSize>
#include <QString>
#include <QUrl>
#include <functional>

#include "account/panel_markdown.h"
#include "ui/color_scheme.h"

class QTextDocument;

namespace tessik::app::account {

// A quote's margin: 4 before its bar, the bar, 8 between the bar and the text.
constexpr int kQuoteBarGap = 4;
constexpr int kQuoteBarWidth = 3;
constexpr int kQuoteIndent = kQuoteBarGap + kQuoteBarWidth + 8;
// The user state of a quote's blocks: this, plus twice its kind (0 plain, 1 + an alert's kind),
// plus one in every other quote of a level, so that two quotes one after the other keep two bars.
constexpr int kQuoteState = 0x5100;
constexpr int kAlertCount = 5;

// A heading's font size and its margins above and below, by level (0 for h1): the knowledge
// variant's, then the notice variant's.
struct PanelHeadingStyle {
  int size, topK, bottomK, topN, bottomN;
};
inline constexpr PanelHeadingStyle kPanelHeadings[6] = {{24, 24, 12, 16, 8}, {20, 20, 10, 12, 6},
                                                        {16, 16, 8, 8, 4},   {14, 12, 6, 8, 4},
                                                        {13, 10, 6, 0, 0},   {12, 8, 4, 0, 0}};

// An alert kind's colour (0 note ... 4 caution).
ui::Argb panelAlertColour(const ui::ColorScheme& s, int kind);
// `colour` at `opacity` laid over `ground`, opaque: a table's cells are painted over its grid
// colour, so they may not let it through.
QColor panelOpaqueOver(QColor ground, ui::Argb colour, double opacity);

// What stands where a picture is: nothing, a picture resource of the document (a loading row or
// the loaded picture) on a line of its own, or the failure row with its text.
struct PanelPicture {
  enum class Kind { none, picture, failed };
  Kind kind = Kind::none;
  QUrl name;
  QSize size;
  int margin = 0;
  QString failureText;
};
using PanelPicturePlacer = std::function<PanelPicture(const QString& src, const QString& alt)>;

// Replaces the document's content with the body's when the body is Markdown that this builds;
// else leaves the document alone and returns false. `ground` is the colour the text sits on.
bool buildPanelDocument(QTextDocument& document, const QString& body, RichTextVariant variant,
                        const ui::ColorScheme& scheme, QColor ground,
                        const PanelPicturePlacer& place);

}  // namespace tessik::app::account
