#include "account/panel_rich_text.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextTable>
#include <QVBoxLayout>
#include <memory>
#include <vector>

#include "testing/peers.h"
#include "ui/link_launcher.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::account {
namespace {

ui::ColorScheme lightScheme() {
  return ui::generateColorScheme(ui::kDefaultSeed, SchemeVariant::tonalSpot, false);
}

bool spinUntilRendered(const std::function<bool()>& done) {
  QDeadlineTimer deadline(15000);
  while (!done() && !deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// python3's file server on a port of its own choosing, over a folder of pictures.
struct PictureServer {
  QTemporaryDir dir;
  std::unique_ptr<app::testing::Peer> peer;
  QString base;

  PictureServer() {
    QImage red(40, 20, QImage::Format_RGB32);
    red.fill(Qt::red);
    red.save(dir.filePath("red.png"));
    const QString script = QStringLiteral(
        "import functools, http.server, sys\n"
        "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
        "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
        "print(s.server_address[1], flush=True)\n"
        "s.serve_forever()\n");
    peer = app::testing::Peer::start("python3", {"-c", script, dir.path()},
                                     dir.filePath("server.log").toStdString());
    if (!peer) return;
    if (const auto port = peer->waitPortLine()) {
      base = QStringLiteral("http://127.0.0.1:%1/").arg(*port);
    }
  }
};

TEST(PanelRichText, DrawsQuotesTablesAndTasksInTheEnginesForms) {
  const QString html = adaptHtmlForTextEngine(
      QString::fromStdString(markdownToHtml("> [!TIP]\n> Keep it.\n\n> plain\n\n- [ ] open\n- [x] "
                                            "done\n\n| a | b |\n|---|---|\n| 1 | 2 |\n")));
  EXPECT_TRUE(html.contains("<blockquote class=\"q2-0\">")) << html.toStdString();
  EXPECT_TRUE(html.contains("<p class=\"alert-title-tip\">Tip</p>")) << html.toStdString();
  EXPECT_TRUE(html.contains("<blockquote class=\"q0-1\">\n<p>plain</p>")) << html.toStdString();
  EXPECT_TRUE(html.contains("<table cellspacing=\"1\" cellpadding=\"0\">")) << html.toStdString();
  EXPECT_FALSE(html.contains("<input")) << html.toStdString();
  EXPECT_TRUE(html.contains(QStringLiteral("\u2610 open"))) << html.toStdString();
  EXPECT_TRUE(html.contains(QStringLiteral("\u2611 done"))) << html.toStdString();
}

TEST(PanelRichText, DrawsABarBesideEachQuoteLevel) {
  QTextDocument doc;
  doc.setDocumentMargin(0);
  doc.setDefaultStyleSheet(
      panelHtmlStyles(RichTextVariant::knowledge, lightScheme(), QColor(Qt::white)));
  doc.setHtml(adaptHtmlForTextEngine(QString::fromStdString(
      markdownToHtml("before\n\n> [!WARNING]\n> Careful.\n\nbetween\n\n> outer\n>\n> - a "
                     "step\n>\n> > inner\n>\n> outer again\n\n> one\n\n> two\n\nafter\n"))));
  doc.setTextWidth(400);
  const std::vector<QuoteBar> bars = panelQuoteBars(doc);
  ASSERT_EQ(bars.size(), 5u);
  // The alert: its own colour (warning is the fourth kind), its title and its text.
  EXPECT_EQ(bars[0].kind, 4);
  EXPECT_GT(bars[0].rect.height(), 40);
  // The outer quote runs past its inner one, whose bar stands one margin further in.
  const QuoteBar& inner = bars[1];
  const QuoteBar& outer = bars[2];
  EXPECT_EQ(outer.kind, 0);
  EXPECT_EQ(inner.kind, 0);
  EXPECT_GT(inner.rect.left(), outer.rect.right());
  EXPECT_LT(outer.rect.top(), inner.rect.top());
  EXPECT_GT(outer.rect.bottom(), inner.rect.bottom());
  EXPECT_GT(outer.rect.top(), bars[0].rect.bottom());
  // Two quotes one after the other: two bars, a gap between them.
  EXPECT_GT(bars[4].rect.top(), bars[3].rect.bottom() + 4);
  EXPECT_GT(bars[3].rect.top(), outer.rect.bottom() + 4);
  // No bar beside the plain text.
  const double lastBottom = doc.documentLayout()->blockBoundingRect(doc.lastBlock()).top();
  EXPECT_LT(bars[4].rect.bottom(), lastBottom + 1);
}

// A notice's text is made on its card and moved into its body box: a table's opaque cells
// take the colour of the box it is shown on.
TEST(PanelRichText, PaintsTableCellsInTheColourBehindTheText) {
  QWidget window;
  auto* view = new PanelRichText(QStringLiteral("| a |\n|---|\n| 1 |\n"), RichTextVariant::notice,
                                 lightScheme(), &window);
  auto* box = new QWidget(&window);
  QPalette boxPalette = box->palette();
  boxPalette.setColor(QPalette::AlternateBase, QColor(0x20, 0x40, 0x60));
  box->setPalette(boxPalette);
  box->setAutoFillBackground(true);
  box->setBackgroundRole(QPalette::AlternateBase);
  (new QVBoxLayout(box))->addWidget(view);
  (new QVBoxLayout(&window))->addWidget(box);
  window.show();
  ASSERT_TRUE(spinUntilRendered([&] { return view->height() > 20; }));
  QTextTable* table = nullptr;
  for (QTextFrame* frame : view->document()->rootFrame()->childFrames()) {
    if (!table) table = qobject_cast<QTextTable*>(frame);
  }
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->cellAt(1, 0).format().background().color(), QColor(0x20, 0x40, 0x60));
  EXPECT_NE(table->format().background().color(), QColor(0x20, 0x40, 0x60));
}

TEST(PanelRichText, LoadsOnlyWebPicturesAndNamesTheFailedOnes) {
  PictureServer server;
  ASSERT_FALSE(server.base.isEmpty()) << (server.peer ? server.peer->log() : "no python3");
  // As HTML (read by the engine) and as Markdown (built from its tree).
  const QString bodies[] = {
      QStringLiteral("<p>pictures</p><img src=\"%1red.png\" alt=\"red\">"
                     "<img src=\"%1missing.png\" alt=\"gone\"><img alt=\"no source\">"
                     "<img src=\"file:///etc/hostname\" alt=\"local\">")
          .arg(server.base),
      QStringLiteral("**pictures**\n\n![red](%1red.png) ![gone](%1missing.png) ![no source]() "
                     "![local](file:///etc/hostname)\n")
          .arg(server.base)};
  for (const QString& body : bodies) {
    SCOPED_TRACE(body.toStdString());
    QWidget window;
    window.resize(480, 400);
    auto* layout = new QVBoxLayout(&window);
    auto* notice = new PanelRichText(body, RichTextVariant::notice, lightScheme(), &window);
    auto* article = new PanelRichText(body, RichTextVariant::knowledge, lightScheme(), &window);
    layout->addWidget(notice);
    layout->addWidget(article);
    window.show();
    ASSERT_TRUE(spinUntilRendered(
        [&] { return notice->pendingImages() == 0 && article->pendingImages() == 0; }));
    EXPECT_EQ(notice->failedImages(), 1);
    const QString noticeText = notice->toPlainText();
    EXPECT_TRUE(noticeText.contains(QStringLiteral("图片加载失败: gone")))
        << (noticeText).toStdString();
    EXPECT_FALSE(noticeText.contains(QStringLiteral("local"))) << (noticeText).toStdString();
    EXPECT_FALSE(noticeText.contains(QStringLiteral("no source"))) << (noticeText).toStdString();
    EXPECT_TRUE(article->toPlainText().contains(QStringLiteral("gone")));
    EXPECT_FALSE(article->toPlainText().contains(QStringLiteral("图片加载失败")));
    // The pop-up words the same failure apart.
    auto* popup = new PanelRichText(body, RichTextVariant::notice, lightScheme());
    popup->usePopupImageFailureText();
    layout->addWidget(popup);
    ASSERT_TRUE(spinUntilRendered([&] { return popup->pendingImages() == 0; }));
    EXPECT_TRUE(popup->toPlainText().contains(
        QStringLiteral("Failed to load data, please try again later gone")))
        << popup->toPlainText().toStdString();
    EXPECT_FALSE(popup->toPlainText().contains(QStringLiteral("图片加载失败")));
    EXPECT_EQ(panelImageFailureText(RichTextVariant::notice, {}), QStringLiteral("图片加载失败"));
    EXPECT_EQ(panelImageFailureText(RichTextVariant::knowledge, {}),
              QStringLiteral("Loading failed"));
    // The loaded picture is in the text, at its own width in the article (narrower than the view).
    EXPECT_TRUE(article->toHtml().contains(QStringLiteral("width=\"40\"")))
        << (article->toHtml()).toStdString();
    EXPECT_EQ(article->builtFromTree(), !body.startsWith(u'<'));
  }
  // The file: picture was never asked for; only the two web ones reached the server.
  const std::string log = server.peer->log();
  EXPECT_NE(log.find("GET /red.png"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /missing.png"), std::string::npos) << log;
  EXPECT_EQ(log.find("hostname"), std::string::npos) << log;
}

// A picture server that sends the head and the first half of a picture, then holds the rest
// until `finish`; with `sized` the head names the length, else the size stays unknown.
struct HalfPictureServer {
  QTcpServer server;
  QByteArray png;
  std::vector<QPointer<QTcpSocket>> clients;
  bool sized;

  explicit HalfPictureServer(bool sized) : sized(sized) {
    QImage blue(300, 90, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    blue.save(&buffer, "BMP");
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      QTcpSocket* client = server.nextPendingConnection();
      clients.emplace_back(client);
      QObject::connect(client, &QTcpSocket::readyRead, client, [this, client] {
        if (!client->readAll().contains("\r\n\r\n")) return;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: image/bmp\r\nConnection: close\r\n";
        if (this->sized) head += "Content-Length: " + QByteArray::number(png.size()) + "\r\n";
        client->write(head + "\r\n" + png.left(png.size() / 2));
      });
    });
  }
  QString address() const {
    return QStringLiteral("http://127.0.0.1:%1/half.bmp").arg(server.serverPort());
  }
  void finish() {
    for (const auto& client : clients) {
      if (!client) continue;
      client->write(png.mid(png.size() / 2));
      client->disconnectFromHost();
    }
  }
};

QImage loadingRowOf(PanelRichText& view) {
  static const QRegularExpression row(QStringLiteral(R"re(src="(panel-image-loading:\d+)")re"));
  const auto m = row.match(view.toHtml());
  if (!m.hasMatch()) return {};
  return view.document()
      ->resource(QTextDocument::ImageResource, QUrl(m.captured(1)))
      .value<QImage>();
}

TEST(PanelRichText, ALoadingPictureShowsItsRingUntilItArrives) {
  for (const bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "size known" : "size unknown");
    HalfPictureServer server(sized);
    ASSERT_TRUE(server.server.isListening());
    // HTML read by the engine first, then Markdown built from its tree.
    const QString body =
        sized ? QStringLiteral("<p>before</p><img src=\"%1\" alt=\"blue\"><p>after</p>")
                    .arg(server.address())
              : QStringLiteral("**before**\n\n![blue](%1)\n\nafter\n").arg(server.address());
    QWidget window;
    window.resize(480, 600);
    auto* layout = new QVBoxLayout(&window);
    auto* article = new PanelRichText(body, RichTextVariant::knowledge, lightScheme(), &window);
    auto* notice = new PanelRichText(body, RichTextVariant::notice, lightScheme(), &window);
    layout->addWidget(article);
    layout->addWidget(notice);
    layout->addStretch(1);
    window.show();
    // The article's box is 120 high, the notice's ring has 24 around it; both as wide as the
    // view.
    const auto rowFits = [](PanelRichText& view, int height) {
      const QImage row = loadingRowOf(view);
      return row.height() == height && row.width() == view.viewport()->width();
    };
    EXPECT_TRUE(spinUntilRendered([&] { return rowFits(*article, 120); }));
    EXPECT_TRUE(spinUntilRendered([&] { return rowFits(*notice, 36 + 2 * 24); }));
    EXPECT_EQ(article->pendingImages(), 1);
    if (sized) {
      // Half of the bytes: the ring shows half a turn, and stands still.
      ASSERT_TRUE(
          spinUntilRendered([&] { return article->imageShare(server.address()).has_value(); }));
      EXPECT_NEAR(*article->imageShare(server.address()), 0.5, 0.01);
    } else {
      // Unknown size: the ring turns.
      const QImage first = loadingRowOf(*article);
      EXPECT_FALSE(article->imageShare(server.address()));
      EXPECT_TRUE(spinUntilRendered([&] { return loadingRowOf(*article) != first; }));
    }
    ui::testing::screenshot(
        window, sized ? "panel_rich_text_loading_half" : "panel_rich_text_loading_turning");
    server.finish();
    ASSERT_TRUE(spinUntilRendered(
        [&] { return article->pendingImages() == 0 && notice->pendingImages() == 0; }));
    EXPECT_EQ(article->failedImages(), 0);
    EXPECT_TRUE(loadingRowOf(*article).isNull());
    EXPECT_TRUE(article->toHtml().contains(QStringLiteral("width=\"300\"")))
        << article->toHtml().toStdString();
  }
}

TEST(PanelRichText, HandsOnlyWebLinksToTheLauncher) {
  std::vector<QUrl> opened;
  ui::LinkLauncher::Replacement recorder([&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  PanelRichText view(QStringLiteral("[a](https://example.com/a) [b](file:///etc/passwd) "
                                    "[c](docs/page.html) [d](#section) [e](mailto:x@y.z)"),
                     RichTextVariant::knowledge, lightScheme());
  for (const char* target :
       {"https://example.com/a", "file:///etc/passwd", "docs/page.html", "#section", ""}) {
    emit view.anchorClicked(QUrl(QString::fromLatin1(target)));
  }
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl("https://example.com/a"));
}

TEST(PanelRichText, LaysAnArticleOutAsTallAsItsText) {
  QFile fixture(QStringLiteral(TESSIK_APP_DIR "/account/testdata/rich_text_article.md"));
  ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
  QWidget window;
  window.resize(640, 900);
  window.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&window);
  auto* view = new PanelRichText(QString::fromUtf8(fixture.readAll()), RichTextVariant::knowledge,
                                 lightScheme(), &window);
  layout->addWidget(view);
  layout->addStretch(1);
  window.show();
  ASSERT_TRUE(spinUntilRendered([&] { return view->height() > 200; }));
  const int tall = view->height();
  // Narrower: the text wraps into more lines, and the view grows with it.
  window.resize(320, 900);
  ASSERT_TRUE(spinUntilRendered([&] { return view->height() > tall; }));
  window.resize(640, 900);
  spinUntilRendered([&] { return view->height() == tall; });
  EXPECT_EQ(view->height(), tall);
  ui::testing::screenshot(window, "panel_rich_text_article");
}

}  // namespace
}  // namespace tessik::app::account
