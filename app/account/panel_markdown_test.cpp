#include "account/panel_markdown.h"

#include <gtest/gtest.h>

#include <QFile>

namespace tessik::app::account {
namespace {

QString fixture(const char* name) {
  QFile f(QStringLiteral(TESSIK_APP_DIR "/account/testdata/") + QString::fromLatin1(name));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

struct DetectionCase {
  const char* body;
  bool knowledge;
  bool notice;
};

TEST(PanelMarkdown, DetectsMarkdownByItsMarksAndLines) {
  const DetectionCase cases[] = {
      {"# Title", true, true},
      {"some **bold** words", true, true},
      {"one *em* word", true, true},
      {"a [link](https://x.y)", true, true},
      {"![pic](https://x.y/a.png)", true, true},
      {"- item", true, true},
      {"1. first", true, true},
      {"above\n---\nbelow", true, true},
      {"```\ncode\n```", true, true},
      {"run `ls` now", true, true},
      {"> quoted", true, true},
      {"| a | b |", true, true},
      // Four plain lines: only the knowledge variant takes them as Markdown.
      {"one\ntwo\nthree\nfour", true, false},
      {"one\ntwo\nthree", false, false},
      // A "<" in the lines rules the line count out.
      {"one\ntwo\nthree\nx < 5", false, false},
      {"5*2*3", true, true},
      {"<B>x</B>", false, false},
      {"", false, false},
      {"   \n  ", false, false},
      // Case-sensitive, line-anchored marks.
      {"#Title", false, false},
      {"text - not a list", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const QString body = QString::fromUtf8(c.body);
    EXPECT_EQ(detectMarkdown(body, RichTextVariant::knowledge), c.knowledge);
    EXPECT_EQ(detectMarkdown(body, RichTextVariant::notice), c.notice);
    EXPECT_EQ(isMarkdownLike(body), c.notice);
  }
}

TEST(PanelMarkdown, PicksHtmlOrAParagraphOtherwise) {
  EXPECT_TRUE(hasHtmlTag(QStringLiteral("<B>x</B>")));
  EXPECT_TRUE(hasHtmlTag(QStringLiteral("a <div\nclass=x> b")));
  EXPECT_FALSE(hasHtmlTag(QStringLiteral("x < 5 and y > 3")));
  EXPECT_EQ(panelBodyHtml(QStringLiteral("<B>x</B>"), RichTextVariant::notice),
            QStringLiteral("<B>x</B>"));
  EXPECT_EQ(panelBodyHtml(QStringLiteral("x < 5"), RichTextVariant::knowledge),
            QStringLiteral("<p>x < 5</p>"));
  EXPECT_EQ(panelBodyHtml(QStringLiteral("  "), RichTextVariant::knowledge),
            QStringLiteral("<p>  </p>"));
  // HTML with a bold mark is Markdown; its tags pass through.
  EXPECT_EQ(panelBodyHtml(QStringLiteral("<span>a **b**</span>"), RichTextVariant::notice),
            QStringLiteral("<p><span>a <strong>b</strong></span></p>\n"));
  EXPECT_EQ(panelBodyHtml(QStringLiteral("one\ntwo\nthree\nfour"), RichTextVariant::knowledge),
            QStringLiteral("<p>one\ntwo\nthree\nfour</p>\n"));
}

TEST(PanelMarkdown, ConvertsTheGithubFlavour) {
  const QString source = fixture("rich_text_fixture.md");
  ASSERT_FALSE(source.isEmpty());
  const std::string html = markdownToHtml(source.toStdString());
  const QString golden = fixture("rich_text_fixture.html");
  if (qEnvironmentVariableIsSet("TESSIK_WRITE_GOLDEN")) {
    QFile out(QStringLiteral(TESSIK_APP_DIR "/account/testdata/rich_text_fixture.html"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromStdString(html));
  }
  EXPECT_EQ(QString::fromStdString(html), golden);
}

TEST(PanelMarkdown, KnowsTheShortCodes) {
  EXPECT_EQ(emojiForShortCode("tada"), "\xF0\x9F\x8E\x89");
  EXPECT_EQ(emojiForShortCode("+1"), "\xF0\x9F\x91\x8D");
  EXPECT_EQ(emojiForShortCode("no_such_code"), "");
  EXPECT_EQ(emojiForShortCode(""), "");
  // Inline code keeps its colons; a colour that is not a literal gets no swatch.
  EXPECT_EQ(markdownToHtml("`:tada:` `#ff00f` `red`"),
            "<p><code>:tada:</code> <code>#ff00f</code> <code>red</code></p>\n");
  EXPECT_EQ(markdownToHtml("`rgb(1, 2, 3)`"),
            "<p><code>rgb(1, 2, 3) <span class=\"color-swatch\" style=\"color: rgb(1, 2, 3)\">"
            "&#x25CF;</span></code></p>\n");
}

}  // namespace
}  // namespace tessik::app::account
