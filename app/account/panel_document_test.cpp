#include "account/panel_document.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <string>
#include <vector>

#include "account/panel_rich_text.h"

namespace tessik::app::account {
namespace {

ui::ColorScheme documentScheme() {
  return ui::generateColorScheme(ui::kDefaultSeed, SchemeVariant::tonalSpot, false);
}

const QColor kGround(Qt::white);

PanelPicture noPicture(const QString&, const QString&) {
  return {};
}

void readHtml(QTextDocument& doc, const QString& body, RichTextVariant variant) {
  doc.setDocumentMargin(0);
  doc.setDefaultStyleSheet(panelHtmlStyles(variant, documentScheme(), kGround));
  doc.setHtml(adaptHtmlForTextEngine(panelBodyHtml(body, variant)));
}

bool build(QTextDocument& doc, const QString& body, RichTextVariant variant,
           const PanelPicturePlacer& place = noPicture) {
  doc.setDocumentMargin(0);
  return buildPanelDocument(doc, body, variant, documentScheme(), kGround, place);
}

// What a reader sees of each block, in document order (table cells included): its text, the
// margins and indents it stands in, its list, its quote and the forms of its first letters.
std::vector<std::string> shapeOf(const QTextDocument& doc) {
  std::vector<std::string> shape;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    const QTextBlockFormat f = b.blockFormat();
    std::string line = b.text().trimmed().toStdString();
    line += " | margins " + std::to_string(static_cast<int>(f.topMargin())) + "/" +
            std::to_string(static_cast<int>(f.bottomMargin())) + "/" +
            std::to_string(static_cast<int>(f.leftMargin())) + " indent " +
            std::to_string(f.indent()) + " line " + std::to_string(int(f.lineHeight())) +
            " heading " + std::to_string(f.headingLevel()) + " state " +
            std::to_string(b.userState());
    if (const QTextList* list = b.textList()) {
      line += " list " + std::to_string(list->format().style()) + "@" +
              std::to_string(list->format().indent()) + " #" + std::to_string(list->itemNumber(b));
    }
    // Runs of text by their visible forms (a heading's id mark splits none).
    std::string form, run;
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat c = it.fragment().charFormat();
      const std::string text = it.fragment().text().toStdString();
      if (QString::fromStdString(text).trimmed().isEmpty()) continue;
      const std::string next = std::to_string(c.fontWeight()) + (c.fontItalic() ? "i" : "") +
                               (c.fontStrikeOut() ? "s" : "") + " " + c.anchorHref().toStdString() +
                               " " + c.foreground().color().name(QColor::HexArgb).toStdString();
      if (next != form && !run.empty()) {
        line += " [" + QString::fromStdString(run).trimmed().toStdString() + ":" + form + "]";
        run.clear();
      }
      form = next;
      run += text;
    }
    if (!run.empty())
      line += " [" + QString::fromStdString(run).trimmed().toStdString() + ":" + form + "]";
    shape.push_back(line);
  }
  return shape;
}

int tablesIn(const QTextDocument& doc) {
  int n = 0;
  for (QTextFrame* f : doc.rootFrame()->childFrames()) n += qobject_cast<QTextTable*>(f) != nullptr;
  return n;
}

// The Markdown the view builds itself must look as it did read through the HTML: the same
// blocks with the same margins, lists, quote marks and text forms, the same height.
TEST(PanelDocument, BuildsWhatTheHtmlReaderMakesOfTheSameMarkdown) {
  QFile fixture(QStringLiteral(TESSIK_APP_DIR "/account/testdata/rich_text_article.md"));
  ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
  const QString bodies[] = {
      QString::fromUtf8(fixture.readAll()),
      // Nesting: lists in lists, a quote in a quote with a list, an alert in a quote.
      QStringLiteral("- one\n  - two\n    - three\n- back\n\n1. first\n2. second\n   - inner\n\n"
                     "> outer\n>\n> - a step\n>\n> > inner **bold**\n>\n> outer again\n\n"
                     "> [!WARNING]\n> Careful.\n\n> one\n\n> two\n"),
      // Loose lists, headings of every level, a rule and a code block.
      QStringLiteral("# One\n## Two\n### Three\n#### Four\n##### Five\n###### Six\n\n- a\n\n- b\n\n"
                     "---\n\n```\ncode line\n\n  indented\n```\n"),
      // What follows a table.
      QStringLiteral("| t |\n|---|\n| 1 |\n\n# After\n\n| t |\n|---|\n\n- item\n\n| t |\n|---|\n\n"
                     "> quote\n\n| t |\n|---|\n\n---\n\n| t |\n|---|\n\npara\n\n| t |\n|---|\n\n"
                     "1. one\n"),
      // Links of every kind, inline forms, hard and soft breaks, swatches.
      QStringLiteral("See [the help](https://example.com/help \"title\"), <https://a.example/x>, "
                     "mail x@y.example and `rgb(10, 20, 30)` or `#1976D2`.\nSoft  break, "
                     "hard  \nbreak, ~~struck~~ *em **both***.\n"),
      // Tables with uneven rows, an empty one and alignments.
      QStringLiteral("| a | b | c |\n|:--|:-:|--:|\n| 1 |\n| 1 | 2 | 3 | 4 |\n|  |  |  |\n\n"
                     "| x |\n|---|\n"),
      // Empty blocks: an empty item, an empty quote, an empty code block.
      QStringLiteral("-\n- b\n\n>\n\n```\n```\n\nend\n"),
      // Plain lines that the knowledge variant takes as Markdown.
      QStringLiteral("line one\nline two\nline three\nline four\n"),
  };
  for (const RichTextVariant variant : {RichTextVariant::knowledge, RichTextVariant::notice}) {
    for (const QString& body : bodies) {
      if (!detectMarkdown(body, variant)) continue;
      SCOPED_TRACE(body.left(40).toStdString());
      QTextDocument read, built;
      readHtml(read, body, variant);
      const bool made = build(built, body, variant);
      // The notice's h5 and h6 are the reader's.
      if (variant == RichTextVariant::notice && body.contains(QLatin1String("#####"))) {
        EXPECT_FALSE(made);
        continue;
      }
      ASSERT_TRUE(made);
      EXPECT_EQ(shapeOf(built), shapeOf(read));
      EXPECT_EQ(tablesIn(built), tablesIn(read));
      read.setTextWidth(420);
      built.setTextWidth(420);
      EXPECT_NEAR(built.size().height(), read.size().height(), 1.0);
      EXPECT_EQ(built.toPlainText().simplified(), read.toPlainText().simplified());
    }
  }
}

TEST(PanelDocument, DrawsTheSameQuoteBarsAsTheHtmlPath) {
  const QString body = QStringLiteral(
      "before\n\n> [!WARNING]\n> Careful.\n\nbetween\n\n> outer\n>\n> - a step\n>\n> > inner\n>\n"
      "> outer again\n\n> one\n\n> two\n\nafter\n");
  QTextDocument read, built;
  readHtml(read, body, RichTextVariant::knowledge);
  ASSERT_TRUE(build(built, body, RichTextVariant::knowledge));
  read.setTextWidth(400);
  built.setTextWidth(400);
  const std::vector<QuoteBar> expected = panelQuoteBars(read);
  const std::vector<QuoteBar> bars = panelQuoteBars(built);
  ASSERT_EQ(bars.size(), expected.size());
  ASSERT_EQ(bars.size(), 5u);
  for (size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bars[i].kind, expected[i].kind);
    EXPECT_NEAR(bars[i].rect.top(), expected[i].rect.top(), 1.0);
    EXPECT_NEAR(bars[i].rect.bottom(), expected[i].rect.bottom(), 1.0);
    EXPECT_EQ(bars[i].rect.left(), expected[i].rect.left());
  }
}

TEST(PanelDocument, LeavesToTheHtmlReaderWhatOnlyItLaysOut) {
  struct Case {
    const char* body;
    RichTextVariant variant;
  };
  const Case cases[] = {
      {"**bold** and <span style=\"color: red\">raw</span>", RichTextVariant::knowledge},
      {"# Title\n\n<div>\nblock\n</div>\n", RichTextVariant::knowledge},
      {"Text[^1].\n\n[^1]: The note.\n", RichTextVariant::knowledge},
      {"##### small\n", RichTextVariant::notice},
      // Not Markdown at all: HTML, and a plain paragraph.
      {"<p>html</p>", RichTextVariant::knowledge},
      {"just words", RichTextVariant::notice},
      {"", RichTextVariant::knowledge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    QTextDocument doc;
    doc.setPlainText(QStringLiteral("untouched"));
    EXPECT_FALSE(build(doc, QString::fromUtf8(c.body), c.variant));
    EXPECT_EQ(doc.toPlainText(), QStringLiteral("untouched"));
  }
  // The view takes the reader's path for them and shows the same.
  PanelRichText raw(QStringLiteral("**bold** and <b>raw</b>"), RichTextVariant::knowledge,
                    documentScheme());
  EXPECT_FALSE(raw.builtFromTree());
  EXPECT_EQ(raw.toPlainText().trimmed().toStdString(), "bold and raw");
  PanelRichText markdown(QStringLiteral("**bold** and *em*"), RichTextVariant::knowledge,
                         documentScheme());
  EXPECT_TRUE(markdown.builtFromTree());
  EXPECT_EQ(markdown.toPlainText().trimmed().toStdString(), "bold and em");
}

TEST(PanelDocument, PlacesPicturesOnLinesOfTheirOwn) {
  std::vector<std::pair<QString, QString>> asked;
  const PanelPicturePlacer place = [&](const QString& src, const QString& alt) {
    asked.emplace_back(src, alt);
    PanelPicture p;
    if (src.endsWith(QLatin1String("ok.png"))) {
      p.kind = PanelPicture::Kind::picture;
      p.name = QUrl(QStringLiteral("panel-image:1"));
      p.size = QSize(40, 20);
      p.margin = 8;
    } else if (src.endsWith(QLatin1String("bad.png"))) {
      p.kind = PanelPicture::Kind::failed;
      p.failureText = QStringLiteral("failed: ") + alt;
    }
    return p;
  };
  QTextDocument doc;
  ASSERT_TRUE(build(doc,
                    QStringLiteral("before ![the *ok* one](https://x.example/ok.png) after\n\n"
                                   "![bad](https://x.example/bad.png)\n\n![none]()\n\nend\n"),
                    RichTextVariant::knowledge, place));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].second, QStringLiteral("the ok one"));
  EXPECT_EQ(asked[2].first, QString());
  std::vector<std::string> texts;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
    texts.push_back(b.text().toStdString());
  // The picture splits its paragraph; the failed one is a box with its text after its
  // paragraph's empty line, and the empty line the engine keeps behind a table; a picture of no
  // source leaves its paragraph empty.
  const std::vector<std::string> expected = {
      "before ", "\uFFFC", "after", "", "\uE000\u00A0\u00A0failed: bad", "", "", "end"};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(tablesIn(doc), 1);
}

// Bodies a hostile panel could send: each is built, bounded, without a crash or a hang (the
// test's own time limit is the bound of a hang).
TEST(PanelDocument, HostileBodiesAreBuiltBounded) {
  QString quotes = QStringLiteral("> ").repeated(5000) + QStringLiteral("deep\n");
  QString lists;
  for (int i = 0; i < 400; ++i) lists += QString(2 * i, u' ') + QStringLiteral("- level\n");
  QString wide = QStringLiteral("|") + QStringLiteral(" h |").repeated(300) + u'\n' +
                 QStringLiteral("|") + QStringLiteral("---|").repeated(300) + u'\n';
  wide += (QStringLiteral("|") + QStringLiteral(" c |").repeated(300) + u'\n').repeated(300);
  QString emphasis = QStringLiteral("*a **b ").repeated(3000) + QStringLiteral("c");
  for (const QString& body : {quotes, lists, wide, emphasis}) {
    SCOPED_TRACE(body.left(20).toStdString());
    QTextDocument doc;
    ASSERT_TRUE(build(doc, body, RichTextVariant::knowledge));
    double widest = 0;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
      widest = std::max(widest, b.blockFormat().leftMargin());
      EXPECT_LE(b.blockFormat().indent(), 12);
      if (b.textList()) {
        EXPECT_LE(b.textList()->format().indent(), 12);
      }
    }
    EXPECT_LE(widest, 12 * kQuoteIndent);
    for (QTextFrame* f : doc.rootFrame()->childFrames()) {
      if (auto* t = qobject_cast<QTextTable*>(f)) {
        EXPECT_LE(t->rows() * t->columns(), 4000);
      }
    }
    doc.setTextWidth(600);
    EXPECT_GT(doc.size().height(), 0);
  }
}

}  // namespace
}  // namespace tessik::app::account
