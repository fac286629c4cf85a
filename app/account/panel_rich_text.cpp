#include "account/panel_rich_text.h"

#include <QAbstractTextDocumentLayout>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "account/account_services.h"
#include "account/panel_document.h"
#include "ui/link_launcher.h"

namespace tessik::app::account {
namespace {

// A panel picture larger than this is not a picture anyone wants in an article.
constexpr qint64 kMaxImageBytes = 16 * 1024 * 1024;
constexpr int kImageTimeoutMs = 30000;
constexpr QLatin1String kImageScheme("panel-image");
constexpr QLatin1String kLoadingScheme("panel-image-loading");
constexpr int kRingDiameter = 36;
constexpr int kRingStroke = 4;
constexpr int kRingTurnMs = 1000;
constexpr int kRingFrameMs = 40;
constexpr const char* kRichAlertKinds[kAlertCount] = {"note", "tip", "important", "warning",
                                                      "caution"};

QString rgba(ui::Argb argb, double opacity = 1.0) {
  const QColor c = QColor::fromRgba(argb);
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(QString::number(c.alphaF() * opacity, 'f', 2));
}

QString attribute(const QString& tag, const char* name) {
  const QRegularExpression re(
      QStringLiteral(R"re(\s%1\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+)))re")
          .arg(QLatin1String(name)),
      QRegularExpression::CaseInsensitiveOption);
  const auto m = re.match(tag);
  if (!m.hasMatch()) return {};
  QString v = m.captured(1) + m.captured(2) + m.captured(3);
  v.replace(QLatin1String("&quot;"), QLatin1String("\""));
  v.replace(QLatin1String("&lt;"), QLatin1String("<"));
  v.replace(QLatin1String("&gt;"), QLatin1String(">"));
  v.replace(QLatin1String("&amp;"), QLatin1String("&"));
  return v;
}

const QRegularExpression& imgTag() {
  static const QRegularExpression re(QStringLiteral(R"(<img\b[^>]*>)"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

QImage roundedImage(const QImage& source, int width, bool border, QColor borderColour) {
  if (source.isNull() || width <= 0) return {};
  const QImage scaled = source.width() > width || border
                            ? source.scaledToWidth(width, Qt::SmoothTransformation)
                            : source;
  QImage out(scaled.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(out.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  p.setClipPath(clip);
  p.drawImage(0, 0, scaled);
  if (border) {
    p.setClipping(false);
    p.setPen(QPen(borderColour, 1));
    p.drawPath(clip);
  }
  return out;
}

// A picture on a line of its own: the text's line height (160 %) would otherwise stretch the
// line by 60 % of the picture's height.
QString pictureBlock(const QUrl& name, QSize size, int margin) {
  return QStringLiteral(
             "<div style=\"line-height: 100%; margin-top: %4px; margin-bottom: %4px;\">"
             "<img src=\"%1\" width=\"%2\" height=\"%3\" /></div>")
      .arg(name.toString())
      .arg(size.width())
      .arg(size.height())
      .arg(margin);
}

}  // namespace

ui::ColorScheme panelTextScheme(const QWidget& over) {
  const QPalette p = over.palette();
  return ui::generateColorScheme(p.color(QPalette::Highlight).rgba(), SchemeVariant::tonalSpot,
                                 p.color(QPalette::Window).lightness() < 128);
}

bool isWebImage(const QString& src) {
  const QUrl url(src, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

void fetchPanelImage(QNetworkAccessManager& network, const QString& src, QObject* context,
                     std::function<void(QImage)> done,
                     std::function<void(qint64 received, qint64 total)> progress) {
  QNetworkRequest request{QUrl(src)};
  request.setTransferTimeout(kImageTimeoutMs);
  // A redirect may not leave the web (to file: or a custom scheme).
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = network.get(request);
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [reply](qint64 received, qint64) {
                     if (received > kMaxImageBytes) reply->abort();
                   });
  if (progress) {
    // Counted on every arrival: the toolkit's own progress signal skips the first 150 ms.
    QObject::connect(reply, &QNetworkReply::readyRead, context,
                     [reply, progress = std::move(progress)] {
                       const qint64 received = reply->bytesAvailable();
                       if (received > kMaxImageBytes) return;
                       const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                       const qint64 total = length.isValid() ? length.toLongLong() : -1;
                       progress(received, total > 0 ? total : -1);
                     });
  }
  QObject::connect(reply, &QNetworkReply::finished, context, [reply, done = std::move(done)] {
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QImage picture;
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
      picture.loadFromData(reply->readAll());
    }
    done(std::move(picture));
  });
}

QString panelHtmlStyles(RichTextVariant variant, const ui::ColorScheme& s, QColor ground) {
  const bool knowledge = variant == RichTextVariant::knowledge;
  const ui::Argb highest = s.surfaceContainer.value_or(s.surfaceVariant);
  const QString mono = QStringLiteral("'JetBrainsMono', 'JetBrains Mono', monospace");
  QString css;
  css += QStringLiteral(
             "body { font-size: 14px; line-height: 160%; color: %1; margin: 0; "
             "padding: 0; }\n")
             .arg(rgba(s.onSurface));
  css += QStringLiteral("div { margin: 0; padding: 0; }\n");
  css += QStringLiteral("a { color: %1; text-decoration: underline; font-weight: 500; }\n")
             .arg(rgba(s.primary));
  css += QStringLiteral("p { margin-top: 0; margin-bottom: %1px; line-height: 160%; }\n")
             .arg(knowledge ? 12 : 8);
  css += QStringLiteral("strong { font-weight: 700; color: %1; }\nb { font-weight: 700; }\n")
             .arg(rgba(s.primary));
  for (int i = 0; i < 6; ++i) {
    const PanelHeadingStyle& h = kPanelHeadings[i];
    // The notice variant has no entry for h5 and h6: they keep the engine's defaults.
    if (!knowledge && i >= 4) continue;
    css += QStringLiteral(
               "h%1 { font-size: %2px; font-weight: 700; color: %3; margin-top: %4px; "
               "margin-bottom: %5px; }\n")
               .arg(i + 1)
               .arg(h.size)
               .arg(rgba(s.onSurface))
               .arg(knowledge ? h.topK : h.topN)
               .arg(knowledge ? h.bottomK : h.bottomN);
  }
  css += QStringLiteral("ul, ol { margin-top: 4px; margin-bottom: 4px; }\n");
  css += QStringLiteral("li { margin-bottom: %1px; line-height: 160%; }\n").arg(knowledge ? 4 : 2);
  // A table's grid is the table's own colour between cells spaced one pixel apart (see
  // adaptHtmlForTextEngine), in opaque colours: it lays out far faster than cell borders.
  const QColor headGround = panelOpaqueOver(ground, highest, 0.5);
  css += QStringLiteral(
             "table { margin-top: 8px; margin-bottom: 8px; border-style: none; background-color: "
             "%1; }\n")
             .arg(panelOpaqueOver(ground, s.outline, 0.3).name());
  css += QStringLiteral("th { padding: 4px 6px; font-weight: 700; background-color: %1; }\n")
             .arg(panelOpaqueOver(headGround, s.primaryContainer, 0.3).name());
  css += QStringLiteral("td { padding: 4px 6px; background-color: %1; }\n").arg(ground.name());
  css += QStringLiteral("code { font-family: %1; font-size: 13px; background-color: %2; }\n")
             .arg(mono, rgba(highest, 0.5));
  css += QStringLiteral(
             "pre { margin-top: 8px; margin-bottom: 8px; padding: 8px; font-family: "
             "%1; background-color: %2; }\n")
             .arg(mono, rgba(highest, 0.3));
  css += QStringLiteral("hr { margin-top: 12px; margin-bottom: 12px; }\n");
  if (knowledge) css += QStringLiteral("img { margin-top: 8px; margin-bottom: 8px; }\n");
  // The engine strikes nothing on its own.
  css += QStringLiteral("del, s, strike { text-decoration: line-through; }\n");
  // The quote: a margin the view draws its bar in (see paintEvent); the blocks inside carry the
  // bar's kind as their user state.
  css += QStringLiteral(
             "blockquote { margin-left: %1px; margin-right: 0; margin-top: 8px; "
             "margin-bottom: 8px; font-style: italic; color: %2; }\n")
             .arg(kQuoteIndent)
             .arg(rgba(s.onSurfaceVariant));
  for (int kind = 0; kind <= kAlertCount; ++kind) {
    for (int parity = 0; parity < 2; ++parity) {
      QStringList selectors;
      for (const char* block : {"p", "li", "pre", "h1", "h2", "h3", "h4", "h5", "h6"}) {
        selectors << QStringLiteral("blockquote.q%1-%2 %3").arg(kind).arg(parity).arg(block);
      }
      css += QStringLiteral("%1 { -qt-user-state: %2; }\n")
                 .arg(selectors.join(QStringLiteral(", ")))
                 .arg(kQuoteState + 2 * kind + parity);
    }
  }
  for (int i = 0; i < kAlertCount; ++i) {
    css += QStringLiteral("p.alert-title-%1 { color: %2; font-weight: 700; font-style: normal; }\n")
               .arg(QLatin1String(kRichAlertKinds[i]), rgba(panelAlertColour(s, i)));
  }
  const QColor failed = panelOpaqueOver(ground, s.errorContainer, 0.3);
  css += QStringLiteral("table.image-failed { border-width: 0; background-color: %1; }\n")
             .arg(failed.name());
  css += QStringLiteral(
             "td.image-failed { border-width: 0; padding: 12px; font-size: 12px; "
             "color: %1; background-color: %2; }\n")
             .arg(rgba(s.onErrorContainer), failed.name());
  css += QStringLiteral(
             "span.image-failed-icon { font-family: 'Material Icons'; font-size: 20px; "
             "color: %1; }\n")
             .arg(rgba(s.error));
  return css;
}

QString adaptHtmlForTextEngine(const QString& html) {
  static const QRegularExpression quoteTag(QStringLiteral(R"(<(/?)blockquote\b([^>]*)>)"),
                                           QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression alertKind(QStringLiteral(R"(markdown-alert-([a-z]+))"));
  static const QRegularExpression alertTitle(QStringLiteral(R"(<p class="markdown-alert-title">)"));
  static const QRegularExpression checkbox(QStringLiteral(R"(<input\b[^>]*>)"),
                                           QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression checkedMark(QStringLiteral(R"(\schecked\b)"),
                                              QRegularExpression::CaseInsensitiveOption);
  QString out;
  out.reserve(html.size() + html.size() / 16);
  qsizetype last = 0;
  // The quotes opened so far at each level inside the quote that holds them.
  std::vector<int> quotes(1, 0);
  for (auto it = quoteTag.globalMatch(html); it.hasNext();) {
    const auto m = it.next();
    out += html.mid(last, m.capturedStart() - last);
    last = m.capturedEnd();
    if (!m.captured(1).isEmpty()) {
      if (quotes.size() > 1) quotes.pop_back();
      out += m.captured(0);
      continue;
    }
    const int parity = quotes.back()++ % 2;
    quotes.push_back(0);
    const auto alert = alertKind.match(m.captured(2));
    int kind = 0;
    for (int i = 0; alert.hasMatch() && i < kAlertCount; ++i) {
      if (alert.captured(1) == QLatin1String(kRichAlertKinds[i])) kind = 1 + i;
    }
    out += QStringLiteral("<blockquote class=\"q%1-%2\">").arg(kind).arg(parity);
  }
  out += html.mid(last);
  // The tables the Markdown makes (raw HTML tables keep their own attributes).
  out.replace(QLatin1String("<table>"),
              QLatin1String("<table cellspacing=\"1\" cellpadding=\"0\">"));
  for (const char* title : {"Note", "Tip", "Important", "Warning", "Caution"}) {
    const QString t = QLatin1String(title);
    out.replace(QStringLiteral("<p class=\"markdown-alert-title\">") + t + QStringLiteral("</p>"),
                QStringLiteral("<p class=\"alert-title-%1\">%2</p>").arg(t.toLower(), t));
  }
  out.replace(alertTitle, QStringLiteral("<p>"));
  QString result;
  result.reserve(out.size());
  last = 0;
  for (auto it = checkbox.globalMatch(out); it.hasNext();) {
    const auto m = it.next();
    result += out.mid(last, m.capturedStart() - last);
    const QString tag = m.captured(0);
    if (tag.contains(QLatin1String("checkbox"), Qt::CaseInsensitive)) {
      const bool checked = checkedMark.match(tag).hasMatch();
      result += checked ? QStringLiteral("\u2611") : QStringLiteral("\u2610");
    }
    last = m.capturedEnd();
  }
  result += out.mid(last);
  return result;
}

std::vector<QuoteBar> panelQuoteBars(const QTextDocument& document) {
  std::vector<QuoteBar> bars;
  // The open bar of each quote level, by depth (a block's margin is its quotes' margins).
  struct OpenBar {
    QuoteBar bar;
    int state;
  };
  std::vector<std::optional<OpenBar>> open;
  const auto close = [&](size_t depth) {
    while (open.size() > depth) {
      if (open.back()) bars.push_back(open.back()->bar);
      open.pop_back();
    }
  };
  QAbstractTextDocumentLayout* layout = document.documentLayout();
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    const int state = block.userState() - kQuoteState;
    if (state < 0 || state > 2 * kAlertCount + 1) {
      close(0);
      continue;
    }
    const QTextBlockFormat format = block.blockFormat();
    const auto depth =
        static_cast<size_t>(std::max(1L, std::lround(format.leftMargin() / kQuoteIndent)));
    QRectF r = layout->blockBoundingRect(block);
    // A proportional line height spaces the lines out, past the block's bounding box.
    const QTextLayout* lines = block.layout();
    if (format.lineHeightType() == QTextBlockFormat::ProportionalHeight && lines &&
        lines->lineCount() > 0) {
      const QTextLine line = lines->lineAt(lines->lineCount() - 1);
      r.setBottom(
          std::max(r.bottom(), r.top() + line.y() + line.height() * format.lineHeight() / 100.0));
    }
    close(depth);
    // Another quote at the innermost level, right after the last one: a bar of its own.
    if (open.size() == depth && open.back() && open.back()->state != -1 &&
        open.back()->state != state) {
      close(depth - 1);
    }
    open.resize(depth);
    for (size_t level = 0; level < depth; ++level) {
      std::optional<OpenBar>& bar = open[level];
      if (!bar) {
        const bool innermost = level + 1 == depth;
        bar = OpenBar{{QRectF(level * kQuoteIndent + kQuoteBarGap, r.top(), kQuoteBarWidth, 0),
                       innermost ? state / 2 : 0},
                      innermost ? state : -1};
      }
      // A quote that opened with a quote inside learns its kind from its own first block.
      if (level + 1 == depth && bar->state == -1) {
        bar->state = state;
        bar->bar.kind = state / 2;
      }
      bar->bar.rect.setBottom(r.bottom());
    }
  }
  close(0);
  return bars;
}

QImage panelImageLoadingRow(RichTextVariant variant, int width, std::optional<double> share,
                            double turn, QColor colour) {
  const int height = variant == RichTextVariant::knowledge ? 120 : kRingDiameter + 2 * 24;
  QImage row(std::max(width, kRingDiameter), height, QImage::Format_ARGB32_Premultiplied);
  row.fill(Qt::transparent);
  QPainter p(&row);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal inset = kRingStroke / 2.0;
  const QRectF ring(
      QPointF((row.width() - kRingDiameter) / 2.0 + inset, (height - kRingDiameter) / 2.0 + inset),
      QSizeF(kRingDiameter - kRingStroke, kRingDiameter - kRingStroke));
  QColor track = colour;
  track.setAlphaF(0.15);
  p.setPen(QPen(track, kRingStroke));
  p.drawEllipse(ring);
  p.setPen(QPen(colour, kRingStroke, Qt::SolidLine, Qt::FlatCap));
  // Angles in sixteenths of a degree, counter-clockwise from three o'clock.
  if (share) {
    p.drawArc(ring, 90 * 16, -static_cast<int>(std::clamp(*share, 0.0, 1.0) * 360 * 16));
  } else {
    p.drawArc(ring, static_cast<int>((90 - turn) * 16), -270 * 16);
  }
  return row;
}

QString panelImageFailureText(RichTextVariant variant, const QString& alt) {
  if (variant == RichTextVariant::notice) {
    return alt.isEmpty() ? QStringLiteral("图片加载失败") : QStringLiteral("图片加载失败: ") + alt;
  }
  return alt.isEmpty() ? pageText("loadingFailed") : alt;
}

QString popupImageFailureText(const QString& alt) {
  const QString text = pageText("loadingFailedDesc");
  return alt.isEmpty() ? text : text + QLatin1Char(' ') + alt;
}

PanelRichText::PanelRichText(const QString& body, RichTextVariant variant,
                             const ui::ColorScheme& scheme, QWidget* parent)
    : QTextBrowser(parent), variant_(variant), scheme_(scheme), body_(body) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  viewport()->setAutoFillBackground(false);
  document()->setDocumentMargin(0);
  ground_ = groundColour();
  document()->setDefaultStyleSheet(panelHtmlStyles(variant, scheme, ground_));
  ringColour_ = QColor::fromRgba(scheme.primary);
  barColours_.push_back(QColor::fromRgba(scheme.primary));
  barColours_.back().setAlphaF(barColours_.back().alphaF() * 0.5);
  for (int i = 0; i < kAlertCount; ++i)
    barColours_.push_back(QColor::fromRgba(panelAlertColour(scheme, i)));
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { onLink(url); });
  render();
  if (!images_.isEmpty()) {
    ringClock_.start();
    ringTimer_ = new QTimer(this);
    ringTimer_->setInterval(kRingFrameMs);
    connect(ringTimer_, &QTimer::timeout, this, [this] { turnLoadingRows(); });
    ringTimer_->start();
  }
}

void PanelRichText::readHtml() {
  direct_ = false;
  adapted_ = adaptHtmlForTextEngine(panelBodyHtml(body_, variant_));
  for (auto it = imgTag().globalMatch(adapted_); it.hasNext();) {
    const QString src = attribute(it.next().captured(0), "src").trimmed();
    if (isWebImage(src) && !images_.contains(src)) {
      images_.insert(src, {});
      fetch(src);
    }
  }
}

int PanelRichText::pendingImages() const {
  int n = 0;
  for (const Image& i : images_) n += i.state == ImageState::loading;
  return n;
}

std::optional<double> PanelRichText::imageShare(const QString& src) const {
  const auto it = images_.constFind(src);
  if (it == images_.cend() || it->state != ImageState::loading || it->total <= 0) return {};
  return static_cast<double>(it->received) / static_cast<double>(it->total);
}

QUrl PanelRichText::drawLoadingRow(const QString& src) {
  const QUrl name(QStringLiteral("%1:%2").arg(kLoadingScheme).arg(qHash(src)));
  const double turn =
      ringClock_.isValid() ? (ringClock_.elapsed() % kRingTurnMs) * 360.0 / kRingTurnMs : 0;
  document()->addResource(
      QTextDocument::ImageResource, name,
      panelImageLoadingRow(variant_, qMax(1, renderedWidth_), imageShare(src), turn, ringColour_));
  return name;
}

void PanelRichText::turnLoadingRows() {
  bool loading = false;
  for (auto it = images_.cbegin(); it != images_.cend(); ++it) {
    if (it->state != ImageState::loading) continue;
    loading = true;
    drawLoadingRow(it.key());
  }
  if (loading) {
    // Same size, new picture: a repaint, no new layout.
    viewport()->update();
  } else {
    ringTimer_->stop();
  }
}

int PanelRichText::failedImages() const {
  int n = 0;
  for (const Image& i : images_) n += i.state == ImageState::failed;
  return n;
}

void PanelRichText::onLink(const QUrl& url) {
  // Links inside the text (footnotes, "#top") and relative paths have no page to go to here.
  if (url.isEmpty() || url.isRelative() || url.scheme().isEmpty()) return;
  ui::LinkLauncher::instance().open(url);
}

PanelPicture PanelRichText::placePicture(const QString& src, const QString& alt) {
  // No source, or one that is not a web address: nothing is drawn.
  if (!isWebImage(src)) return {};
  auto it = images_.find(src);
  if (it == images_.end()) {
    it = images_.insert(src, {});
    fetch(src);
  }
  PanelPicture shown;
  switch (it->state) {
    case ImageState::loading: {
      shown.kind = PanelPicture::Kind::picture;
      shown.name = drawLoadingRow(src);
      shown.size =
          document()->resource(QTextDocument::ImageResource, shown.name).value<QImage>().size();
      break;
    }
    case ImageState::failed:
      shown.kind = PanelPicture::Kind::failed;
      shown.failureText =
          popupFailures_ ? popupImageFailureText(alt) : panelImageFailureText(variant_, alt);
      break;
    case ImageState::loaded: {
      const int width = qMax(1, viewport()->width());
      const bool notice = variant_ == RichTextVariant::notice;
      const QImage picture =
          roundedImage(it->picture, notice ? width : qMin(width, it->picture.width()), notice,
                       palette().color(QPalette::Mid));
      shown.kind = PanelPicture::Kind::picture;
      shown.name = QUrl(QStringLiteral("%1:%2").arg(kImageScheme).arg(qHash(src)));
      shown.size = picture.size();
      shown.margin = 8;
      document()->addResource(QTextDocument::ImageResource, shown.name, picture);
      break;
    }
  }
  return shown;
}

QString PanelRichText::imageHtml(const QString& src, const QString& alt) {
  const PanelPicture shown = placePicture(src, alt);
  switch (shown.kind) {
    case PanelPicture::Kind::none:
      return {};
    case PanelPicture::Kind::picture:
      return pictureBlock(shown.name, shown.size, shown.margin);
    case PanelPicture::Kind::failed:
      return QStringLiteral(
                 "<table class=\"image-failed\" width=\"100%\" border=\"0\" cellspacing=\"0\" "
                 "style=\"border-style: none;\"><tr>"
                 "<td class=\"image-failed\" style=\"border-style: none;\"><span "
                 "class=\"image-failed-icon\">&#xE000;</span>"
                 "&nbsp;&nbsp;%1</td></tr></table>")
          .arg(shown.failureText.toHtmlEscaped());
  }
  return {};
}

void PanelRichText::render() {
  renderedWidth_ = viewport()->width();
  const int scroll = verticalScrollBar()->value();
  if (direct_) {
    const auto place = [this](const QString& src, const QString& alt) {
      return placePicture(src, alt);
    };
    if (buildPanelDocument(*document(), body_, variant_, scheme_, ground_, place)) {
      verticalScrollBar()->setValue(scroll);
      fitHeight();
      return;
    }
    readHtml();
  }
  QString html;
  html.reserve(adapted_.size());
  qsizetype last = 0;
  for (auto it = imgTag().globalMatch(adapted_); it.hasNext();) {
    const auto m = it.next();
    html += adapted_.mid(last, m.capturedStart() - last);
    const QString tag = m.captured(0);
    html += imageHtml(attribute(tag, "src").trimmed(), attribute(tag, "alt"));
    last = m.capturedEnd();
  }
  html += adapted_.mid(last);
  setHtml(html);
  verticalScrollBar()->setValue(scroll);
  fitHeight();
}

void PanelRichText::fetch(const QString& src) {
  if (!network_) network_ = new QNetworkAccessManager(this);
  fetchPanelImage(
      *network_, src, this,
      [this, src](QImage picture) {
        Image& image = images_[src];
        image.state = picture.isNull() ? ImageState::failed : ImageState::loaded;
        image.picture = std::move(picture);
        render();
      },
      [this, src](qint64 received, qint64 total) {
        Image& image = images_[src];
        if (image.state != ImageState::loading) return;
        image.received = received;
        image.total = total;
        drawLoadingRow(src);
        viewport()->update();
      });
}

QVariant PanelRichText::loadResource(int type, const QUrl& name) {
  // Only the pictures placed above: nothing in the panel's text reads files or other schemes.
  if (type == QTextDocument::ImageResource &&
      (name.scheme() == kImageScheme || name.scheme() == kLoadingScheme)) {
    return document()->resource(type, name);
  }
  return {};
}

void PanelRichText::fitHeight() {
  // Until it is shown the view has no width of its own yet (a new widget's is 100 px): a layout
  // of a long text at that width is wasted, and can take longer than the real one.
  if (!isVisible()) return;
  // A new text width lays the whole document out again, even the same width: the editor has
  // set it already on its own resize.
  if (document()->textWidth() != viewport()->width()) document()->setTextWidth(viewport()->width());
  const int h = static_cast<int>(std::ceil(document()->size().height()));
  if (h != height()) {
    setFixedHeight(h);
    updateGeometry();
  }
}

void PanelRichText::fitWidth() {
  // Pictures and loading rows are sized to the width: a new width places them again.
  bool hasPictures = false;
  for (const Image& i : images_) hasPictures = hasPictures || i.state != ImageState::failed;
  if (hasPictures && viewport()->width() != renderedWidth_) {
    render();
  } else {
    fitHeight();
  }
}

void PanelRichText::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  // A hidden view's sizes are settled when it is shown.
  if (event->size().width() == event->oldSize().width() || !isVisible()) return;
  fitWidth();
}

void PanelRichText::paintEvent(QPaintEvent* event) {
  QTextBrowser::paintEvent(event);
  QPainter p(viewport());
  const QPoint scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
  p.translate(-scroll);
  const QRectF exposed = event->rect().translated(scroll);
  for (const QuoteBar& bar : panelQuoteBars(*document())) {
    if (bar.rect.intersects(exposed)) {
      p.fillRect(bar.rect, barColours_[static_cast<size_t>(bar.kind)]);
    }
  }
}

QColor PanelRichText::groundColour() const {
  for (const QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (w->autoFillBackground() || w->isWindow()) return w->palette().color(w->backgroundRole());
  }
  return palette().color(QPalette::Window);
}

void PanelRichText::showEvent(QShowEvent* event) {
  QTextBrowser::showEvent(event);
  // Moved onto another background since it was made (a notice's body box): the tables' opaque
  // cells take its colour.
  if (const QColor ground = groundColour(); ground != ground_) {
    ground_ = ground;
    document()->setDefaultStyleSheet(panelHtmlStyles(variant_, scheme_, ground_));
    render();
    return;
  }
  fitWidth();
}

int PanelRichText::textHeight() const {
  // Asked before the view is shown (a dialog sizing itself to its text), the height is the
  // document's at the width the view has so far.
  if (document()->textWidth() != viewport()->width()) document()->setTextWidth(viewport()->width());
  return static_cast<int>(std::ceil(document()->size().height()));
}

QSize PanelRichText::sizeHint() const {
  return {QTextBrowser::sizeHint().width(), textHeight()};
}

QSize PanelRichText::minimumSizeHint() const {
  return {0, textHeight()};
}

}  // namespace tessik::app::account
