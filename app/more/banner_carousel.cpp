#include "more/banner_carousel.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <cmath>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "account/panel_rich_text.h"
#include "ui/link_launcher.h"
#include "ui/theme.h"

namespace tessik::app::more {
namespace {

constexpr char32_t kBrokenImageGlyph = 0xE3AD;

int windowWidthOf(const QWidget* w) {
  const QWidget* top = w->window();
  return top ? top->width() : w->width();
}

}  // namespace

int bannerHeightFor(int windowWidth) {
  return windowWidth >= 400 ? 180 : 130;
}

BannerCarousel::BannerCarousel(std::vector<CarouselItem> items,
                               std::function<void(const std::string&)> warn, QWidget* parent)
    : QWidget(parent), items_(std::move(items)), warn_(std::move(warn)) {
  setObjectName(QStringLiteral("bannerCarousel"));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  pictures_.resize(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const QString src = QString::fromStdString(items_[i].image);
    if (!account::isWebImage(src)) {
      pictures_[i].state = 2;
      continue;
    }
    account::fetchPanelImage(network_, src, this, [this, i](QImage image) {
      pictures_[i].state = image.isNull() ? 2 : 1;
      pictures_[i].image = std::move(image);
      update();
    });
  }
  slide_.setDuration(800);
  // Fast out, slow in.
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.4, 0), QPointF(0.2, 1), QPointF(1, 1));
  slide_.setEasingCurve(curve);
  slide_.setStartValue(0.0);
  slide_.setEndValue(1.0);
  connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    offset_ = v.toDouble();
    update();
  });
  connect(&slide_, &QVariantAnimation::finished, this, [this] {
    offset_ = 0;
    index_ = (index_ + 1) % static_cast<int>(items_.size());
    update();
  });
  dots_.setDuration(300);
  dots_.setStartValue(0.0);
  dots_.setEndValue(1.0);
  connect(&dots_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  if (items_.size() > 1) {
    timer_.setInterval(4000);
    connect(&timer_, &QTimer::timeout, this, [this] { slide_.start(); });
    timer_.start();
  }
  setFixedHeight(bannerHeightFor(windowWidthOf(this)));
}

QSize BannerCarousel::sizeHint() const {
  return {400, bannerHeightFor(windowWidthOf(this))};
}

void BannerCarousel::showIndex(int index) {
  if (items_.empty()) return;
  slide_.stop();
  offset_ = 0;
  index_ = ((index % static_cast<int>(items_.size())) + static_cast<int>(items_.size())) %
           static_cast<int>(items_.size());
  // A page the user chose waits its full time before the next move.
  if (timer_.isActive()) timer_.start();
  update();
}

void BannerCarousel::resizeEvent(QResizeEvent*) {
  const int h = bannerHeightFor(windowWidthOf(this));
  if (height() != h) setFixedHeight(h);
}

void BannerCarousel::paintBanner(QPainter& p, int index, QRectF box) {
  const bool dark = palette().color(QPalette::Window).lightness() < 128;
  // The soft shadow: a few widening rounded outlines, 2 down.
  for (int i = 4; i >= 1; --i) {
    QColor shade(0, 0, 0, (dark ? 76 : 26) / (i + 1));
    p.setPen(Qt::NoPen);
    p.setBrush(shade);
    p.drawRoundedRect(box.translated(0, 2).adjusted(-i, -i, i, i), 12 + i, 12 + i);
  }
  QPainterPath clip;
  clip.addRoundedRect(box, 12, 12);
  p.save();
  p.setClipPath(clip);
  p.fillRect(box, palette().color(QPalette::AlternateBase));
  const Picture& picture = pictures_[static_cast<std::size_t>(index)];
  if (picture.state == 1) {
    p.drawImage(box, picture.image);
  } else {
    const QColor ink = palette().color(QPalette::PlaceholderText);
    p.setPen(ink);
    const QString text =
        picture.state == 0 ? account::pageText("loading") : account::pageText("loadingFailed");
    if (picture.state == 2) {
      const QPixmap icon = ui::theme::glyphIcon(kBrokenImageGlyph, ink).pixmap(32);
      p.drawPixmap(QPointF(box.center().x() - 16, box.center().y() - 28), icon);
    }
    p.drawText(box.adjusted(0, 24, 0, 0), Qt::AlignCenter, text);
  }
  p.restore();
}

void BannerCarousel::paintEvent(QPaintEvent*) {
  if (items_.empty()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box = QRectF(rect()).adjusted(4, 2, -4, -6);
  const double shift = offset_ * width();
  paintBanner(p, index_, box.translated(-shift, 0));
  const int n = static_cast<int>(items_.size());
  if (offset_ > 0) paintBanner(p, (index_ + 1) % n, box.translated(width() - shift, 0));
  if (n < 2) return;
  // The dots, 12 above the banners' lower edge: the current one larger in the primary colour,
  // the change of size and colour drawn over 300 ms.
  const int shown = offset_ >= 0.5 ? (index_ + 1) % n : index_;
  if (shown != dotTo_) {
    dotFrom_ = dotTo_;
    dotTo_ = shown;
    dots_.start();
  }
  const double t =
      dots_.state() == QAbstractAnimation::Running ? dots_.currentValue().toDouble() : 1;
  const QColor primary = palette().color(QPalette::Highlight);
  const QColor white(255, 255, 255, 178);
  auto mix = [](QColor a, QColor b, double k) {
    return QColor::fromRgbF(
        a.redF() + (b.redF() - a.redF()) * k, a.greenF() + (b.greenF() - a.greenF()) * k,
        a.blueF() + (b.blueF() - a.blueF()) * k, a.alphaF() + (b.alphaF() - a.alphaF()) * k);
  };
  double total = 0;
  std::vector<double> sizes(static_cast<std::size_t>(n), 8.0);
  for (int i = 0; i < n; ++i) {
    double k = 0;  // 0 another dot, 1 the current one
    if (i == dotTo_) k = t;
    if (i == dotFrom_ && dotFrom_ != dotTo_) k = 1 - t;
    sizes[static_cast<std::size_t>(i)] = 8 + 2 * k;
    total += sizes[static_cast<std::size_t>(i)] + 8;
  }
  double x = width() / 2.0 - total / 2.0;
  const double y = box.bottom() - 12 - 5;
  for (int i = 0; i < n; ++i) {
    const double d = sizes[static_cast<std::size_t>(i)];
    const double k = (d - 8) / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(QRectF(x + 4, y + (10 - d) / 2 + 1, d, d));
    p.setBrush(mix(white, primary, k));
    p.drawEllipse(QRectF(x + 4, y + (10 - d) / 2, d, d));
    x += d + 8;
  }
}

void BannerCarousel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressX_ = event->position().x();
}

void BannerCarousel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || items_.empty()) return;
  // A drag sideways turns the page (wrapping around with two or more); a short one is a tap.
  const double dx = pressX_ ? event->position().x() - *pressX_ : 0;
  pressX_.reset();
  if (std::abs(dx) > 40) {
    if (items_.size() > 1) showIndex(index_ + (dx < 0 ? 1 : -1));
    return;
  }
  const std::string& link = items_[static_cast<std::size_t>(index_)].link;
  if (!link.empty()) openUrlOrWarn(link);
}

void BannerCarousel::openUrlOrWarn(const std::string& link) {
  const auto result = ui::LinkLauncher::instance().open(QString::fromStdString(link));
  if (result != ui::LinkOpenResult::opened && isVisible() && warn_) {
    warn_(account::l10nText("unableToOpenLink"));
  }
}

}  // namespace tessik::app::more
