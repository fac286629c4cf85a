#include "account/notice_bar.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <algorithm>

#include "account/account_logic.h"
#include "account/notice_centre.h"
#include "account/panel_markdown.h"
#include "panel/panel_client.h"
#include "ui/language_change.h"
#include "ui/theme.h"

namespace tessik::app::account {
namespace {

constexpr int kBarHeight = 34;
constexpr int kMarqueeGap = 48;
constexpr char32_t kBarNoticeGlyph = 0xE7F4;
constexpr char32_t kBarChevronGlyph = 0xE5CC;

// Reads HTML for its text alone: a notice's pictures and links are not fetched here.
class TextOnlyDocument : public QTextDocument {
 protected:
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

Int createdAt(const Json& notice) {
  const auto it = notice.find("created_at");
  return it != notice.end() && it->is_number_integer() ? it->get<Int>() : 0;
}

}  // namespace

std::optional<QString> latestNoticeText(const std::vector<Json>& notices) {
  const Json* newest = nullptr;
  for (const Json& n : notices) {
    if (!isShownNotice(n)) continue;
    if (!newest || createdAt(n) > createdAt(*newest)) newest = &n;
  }
  if (!newest) return std::nullopt;
  TextOnlyDocument doc;
  doc.setHtml(
      panelBodyHtml(QString::fromStdString(noticeContent(*newest)), RichTextVariant::notice));
  QString text = doc.toPlainText().simplified();
  // The toolkit's object-replacement character stands for an image.
  text.remove(QChar::ObjectReplacementCharacter);
  text = text.simplified();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

int marqueePeriodMs(int cycleWidth) {
  return std::clamp(cycleWidth * 35, 45000, 180000);
}

NoticeBar::NoticeBar(Options options, QWidget* parent)
    : QAbstractButton(parent), o_(std::move(options)) {
  setObjectName(QStringLiteral("noticeBar"));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  hide();
  marquee_ = new QVariantAnimation(this);
  marquee_->setLoopCount(-1);
  connect(marquee_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (o_.open) o_.open(this);
  });
  // A scroll not started yet (no text) stays as it is; a paused one goes on from where it
  // stands.
  watch_ = std::make_unique<ui::ActivityWatch>(
      o_.activity,
      [this] {
        if (text_ && marquee_->state() == QAbstractAnimation::Paused) marquee_->resume();
      },
      [this] {
        if (marquee_->state() == QAbstractAnimation::Running) marquee_->pause();
      });
  runDetached(loadLatestNotice());
}

NoticeBar::~NoticeBar() {
  *alive_ = false;
}

async::Future<void> NoticeBar::loadLatestNotice() {
  auto alive = alive_;
  std::optional<QString> text;
  try {
    // The dashboard may come up before the panel's address is known.
    co_await ensureApiBase(*o_.services.panel);
    text = latestNoticeText(co_await o_.services.panel->client().getNotices());
  } catch (...) {
    // No notice line then; the notice centre shows the failure when asked.
  }
  if (!*alive) co_return;
  loading_ = false;
  text_ = std::move(text);
  setVisible(text_.has_value());
  if (text_) {
    setAccessibleName(pageText("noticeCenter"));
    setAccessibleDescription(*text_);
    setToolTip(*text_);
    startMarquee();
  }
  updateGeometry();
}

void NoticeBar::startMarquee() {
  QFont f = font();
  f.setWeight(QFont::Medium);
  cycleWidth_ = QFontMetrics(f).horizontalAdvance(*text_) + kMarqueeGap;
  marquee_->stop();
  marquee_->setStartValue(0);
  marquee_->setEndValue(cycleWidth_);
  marquee_->setDuration(marqueePeriodMs(cycleWidth_));
  marquee_->start();
}

QSize NoticeBar::sizeHint() const {
  if (!text_) return {0, 0};
  return {200, kBarHeight + 6};
}

void NoticeBar::paintEvent(QPaintEvent*) {
  if (!text_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bar = QRectF(4, 0, width() - 8, kBarHeight).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor surface = palette().color(QPalette::Base);
  surface.setAlphaF(isDown() ? 0.95 : 0.75);
  QColor border = palette().color(QPalette::Mid);
  border.setAlphaF(0.5);
  p.setPen(QPen(border, 1));
  p.setBrush(surface);
  p.drawRoundedRect(bar, kBarHeight / 2.0, kBarHeight / 2.0);

  const QColor primary = palette().color(QPalette::Highlight);
  int x = 4 + 10;
  const int mid = kBarHeight / 2;
  p.drawPixmap(x, mid - 7, ui::theme::glyphIcon(kBarNoticeGlyph, primary).pixmap(14));
  x += 14 + 10;
  p.fillRect(QRect(x, mid - 8, 1, 16), border);
  x += 1 + 2;
  QColor muted = palette().color(QPalette::WindowText);
  muted.setAlphaF(0.45);
  const int chevronX = width() - 4 - 10 - 16;
  p.drawPixmap(chevronX, mid - 8, ui::theme::glyphIcon(kBarChevronGlyph, muted).pixmap(16));

  const QRect lane(x + 6, 0, std::max(chevronX - x - 12, 0), kBarHeight);
  p.setClipRect(lane);
  QFont f = font();
  f.setWeight(QFont::Medium);
  p.setFont(f);
  p.setPen(palette().color(QPalette::WindowText));
  const int offset = marquee_->currentValue().toInt();
  for (int start = lane.left() - offset; start < lane.right(); start += cycleWidth_) {
    p.drawText(QRect(start, 0, cycleWidth_, kBarHeight), Qt::AlignVCenter | Qt::AlignLeft, *text_);
    if (cycleWidth_ <= 0) break;
  }
}

}  // namespace tessik::app::account
