// A 50 KB knowledge article from panel text to laid-out rich text as the view makes it:
// detection, parsing with our passes on the tree, the document built from the tree and its
// layout at 800 px, against cmark-gfm's bare conversion of the same text (its HTML renderer,
// GitHub extensions attached, nothing of ours) in the same run. Beside it the HTML path (the
// converted HTML read by the engine under the style sheet), which bodies with raw HTML take;
// then the article in the view itself, from its construction to its first frame in an 800 px
// window. Medians of 15 rounds. Prints figures; never fails on them.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QScrollArea>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "account/panel_document.h"
#include "account/panel_markdown.h"
#include "account/panel_rich_text.h"
#include "ui/color_scheme.h"

using namespace tessik::app;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string bareCmark(const std::string& text) {
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"})
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  char* html = cmark_render_html(doc, CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES,
                                 cmark_parser_get_syntax_extensions(parser));
  std::string out = html;
  cmark_get_default_mem_allocator()->free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

// Notes the first paint of a widget; the frame is drawn once the event loop returns.
struct PaintSeen : QObject {
  bool seen = false;
  bool eventFilter(QObject*, QEvent* event) override {
    seen = seen || event->type() == QEvent::Paint;
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QFile fixture(QStringLiteral(TESSIK_APP_DIR "/account/testdata/rich_text_article.md"));
  if (!fixture.open(QIODevice::ReadOnly)) return 1;
  const QString piece = QString::fromUtf8(fixture.readAll());
  QString article;
  while (article.toUtf8().size() < 50 * 1024) article += piece + QStringLiteral("\n\n");
  const std::string bytes = article.toStdString();
  const ui::ColorScheme scheme =
      ui::generateColorScheme(ui::kDefaultSeed, SchemeVariant::tonalSpot, false);
  std::vector<double> ours, bare, built, html, convert, parse;
  for (int round = 0; round < 15; ++round) {
    QElapsedTimer t;
    t.start();
    const std::string out = bareCmark(bytes);
    bare.push_back(t.nsecsElapsed() / 1e6);
    t.restart();
    {
      QTextDocument doc;
      const bool made = account::buildPanelDocument(
          doc, article, account::RichTextVariant::knowledge, scheme,
          QColor::fromRgba(scheme.surface),
          [](const QString&, const QString&) { return account::PanelPicture{}; });
      built.push_back(t.nsecsElapsed() / 1e6);
      doc.setTextWidth(800);
      const double height = doc.size().height();
      ours.push_back(t.nsecsElapsed() / 1e6);
      if (!made || height <= 0) return 1;
    }
    t.restart();
    const QString body = account::panelBodyHtml(article, account::RichTextVariant::knowledge);
    const QString adapted = account::adaptHtmlForTextEngine(body);
    convert.push_back(t.nsecsElapsed() / 1e6);
    QTextDocument doc;
    doc.setDefaultStyleSheet(account::panelHtmlStyles(account::RichTextVariant::knowledge, scheme,
                                                      QColor::fromRgba(scheme.surface)));
    doc.setHtml(adapted);
    parse.push_back(t.nsecsElapsed() / 1e6);
    doc.setTextWidth(800);
    const double height = doc.size().height();
    html.push_back(t.nsecsElapsed() / 1e6);
    if (out.empty() || height <= 0) return 1;
  }
  std::vector<double> view;
  for (int round = 0; round < 15; ++round) {
    // As the article page holds it: in a page that scrolls.
    QScrollArea window;
    window.setFrameShape(QFrame::NoFrame);
    window.setWidgetResizable(true);
    window.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    window.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    window.resize(800, 900);
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    window.setWidget(page);
    QElapsedTimer t;
    t.start();
    auto* text =
        new account::PanelRichText(article, account::RichTextVariant::knowledge, scheme, page);
    layout->addWidget(text);
    layout->addStretch(1);
    PaintSeen painted;
    text->viewport()->installEventFilter(&painted);
    window.show();
    QDeadlineTimer deadline(10000);
    while (!painted.seen && !deadline.hasExpired()) QApplication::processEvents();
    view.push_back(t.nsecsElapsed() / 1e6);
    if (!painted.seen || text->height() <= 900) return 1;
  }
  const double o = median(ours), b = median(bare);
  std::printf(
      "rich text, %zu byte article: detect+convert+layout %.2f ms (goal <= 50; document built "
      "from the tree %.2f), cmark-gfm bare HTML %.2f ms, ratio %.1fx\n",
      bytes.size(), o, median(built), b, o / b);
  std::printf(
      "rich text through the HTML reader (raw HTML bodies): %.2f ms (conversion %.2f, read %.2f), "
      "ratio %.1fx\n",
      median(html), median(convert), median(parse), median(html) / b);
  std::printf("rich text view, same article: construction to first frame at 800 px %.2f ms\n",
              median(view));
  return 0;
}
