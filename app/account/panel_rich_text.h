#pragma once

// The view of a panel text (a knowledge article's body, an expanded notice): Markdown built
// straight into the toolkit's rich-text document (panel_document.h), other bodies as their HTML
// (panel_markdown.h) read by the toolkit's rich-text engine with the panel's style table,
// images fetched over http(s) only, and taps on web or mail links handed to the link launcher.
// It is as tall as its text at the width it is given and never scrolls; the page around it does.
//
// Threads: the event loop's thread.

#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QString>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

#include "account/panel_document.h"
#include "account/panel_markdown.h"
#include "ui/color_scheme.h"

class QNetworkAccessManager;
class QTextDocument;

namespace tessik::app::account {

// The style sheet of the panel's HTML for the variant, in the scheme's colours, over `ground`
// (the colour the text sits on: a table's cells are painted in opaque colours).
QString panelHtmlStyles(RichTextVariant variant, const ui::ColorScheme& scheme, QColor ground);

// What the toolkit's engine cannot draw, in forms it can: a quote (and an alert) keeps its
// margin and names its kind for the bar the view draws in it, a Markdown table is spaced for
// its grid, a task box is a ballot-box character.
QString adaptHtmlForTextEngine(const QString& html);

// A quote's bar beside the laid-out document: its rectangle and its colour's index (0 for a
// quote, 1 + the alert's kind for an alert), one for each run of blocks of one quote level.
struct QuoteBar {
  QRectF rect;
  int kind = 0;
};
std::vector<QuoteBar> panelQuoteBars(const QTextDocument& document);

// The scheme of the rich text over a widget: the window's own colours, seeded by its highlight.
ui::ColorScheme panelTextScheme(const QWidget& over);

// An address a panel picture may be fetched from: absolute http or https with a host.
bool isWebImage(const QString& src);
// Fetches a panel picture (redirects only to as safe a scheme, bounded in size and time); `done`
// gets a null image on any failure, and nothing once `context` is gone. `progress`, when given,
// hears the bytes received and the expected total (-1 while unknown).
void fetchPanelImage(QNetworkAccessManager& network, const QString& src, QObject* context,
                     std::function<void(QImage)> done,
                     std::function<void(qint64 received, qint64 total)> progress = {});

// The place of a picture that is still loading: a ring centred in a box `width` wide (120 high
// in an article, the ring with 24 around it in a notice), filled to `share` of a turn when the
// size is known, else a three-quarter arc turned by `turn` degrees.
QImage panelImageLoadingRow(RichTextVariant variant, int width, std::optional<double> share,
                            double turn, QColor colour);

// The failure row of an image that could not be loaded.
QString panelImageFailureText(RichTextVariant variant, const QString& alt);
// The same in the notice pop-up, which words it apart from the notice centre.
QString popupImageFailureText(const QString& alt);

class PanelRichText : public QTextBrowser {
 public:
  PanelRichText(const QString& body, RichTextVariant variant, const ui::ColorScheme& scheme,
                QWidget* parent = nullptr);

  RichTextVariant variant() const { return variant_; }
  // Pictures that cannot be loaded are named in the pop-up's words (set before any fails).
  void usePopupImageFailureText() { popupFailures_ = true; }
  // True when the document was built straight from the body's Markdown, false when it was read
  // from the body's HTML (panel_document.h).
  bool builtFromTree() const { return direct_; }
  // Images still loading.
  int pendingImages() const;
  // The share of a loading image's bytes received, none while its size is unknown or once it
  // is no longer loading.
  std::optional<double> imageShare(const QString& src) const;
  int failedImages() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  QVariant loadResource(int type, const QUrl& name) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  enum class ImageState { loading, loaded, failed };
  struct Image {
    ImageState state = ImageState::loading;
    QImage picture;
    qint64 received = 0;
    qint64 total = -1;
  };
  void onLink(const QUrl& url);
  void render();
  void fetch(const QString& src);
  void fitHeight();
  // Lays the text out at the view's width, placing the pictures again at a new one.
  void fitWidth();
  // The document's height at the view's width.
  int textHeight() const;
  QString imageHtml(const QString& src, const QString& alt);
  // What stands where the picture `src` is now (its fetch starts the first time it is asked).
  PanelPicture placePicture(const QString& src, const QString& alt);
  // The HTML path: the body's HTML in the engine's forms, and its pictures fetched.
  void readHtml();
  // Draws the loading row of `src` into the document's resources at the rendered width.
  QUrl drawLoadingRow(const QString& src);
  void turnLoadingRows();

  // The colour behind the text: the nearest ancestor that paints its background.
  QColor groundColour() const;

  RichTextVariant variant_;
  ui::ColorScheme scheme_;
  QColor ground_;
  QString body_;
  bool direct_ = true;
  bool popupFailures_ = false;
  QString adapted_;
  QHash<QString, Image> images_;
  QNetworkAccessManager* network_ = nullptr;
  int renderedWidth_ = -1;
  QColor ringColour_;
  // The quote bar's colour, then each alert kind's.
  std::vector<QColor> barColours_;
  // Turns the rings of the images whose size is not known yet.
  QTimer* ringTimer_ = nullptr;
  QElapsedTimer ringClock_;
};

}  // namespace tessik::app::account
