#include "more/more_page.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVariantAnimation>

#include "account/account_logic.h"
#include "account/panel_rich_text.h"
#include "controls/drag_gestures.h"
#include "model/app_log.h"
#include "more/banner_carousel.h"
#include "panel/panel_services.h"
#include "ui/link_launcher.h"
#include "ui/theme.h"

namespace tessik::app::more {
namespace {

using account::pageText;

constexpr char32_t kMoreRefreshGlyph = 0xE5D5;
constexpr char32_t kMoreErrorGlyph = 0xE000;
constexpr char32_t kMoreEmptyGlyph = 0xE2C8;
constexpr char32_t kLinkGlyph = 0xE157;
constexpr char32_t kInfoGlyph = 0xE88E;

QLabel* sizedLabel(const QString& text, double size, int weight, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setPointSizeF(size * 0.75);
  f.setWeight(static_cast<QFont::Weight>(weight));
  l->setFont(f);
  return l;
}

// A symbol in a tinted circle, `diameter` across.
QLabel* circledGlyph(char32_t glyph, QColor ink, int diameter, QWidget* parent) {
  QPixmap pm(diameter, diameter);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QColor tint = ink;
  tint.setAlpha(30);
  p.setPen(Qt::NoPen);
  p.setBrush(tint);
  p.drawEllipse(pm.rect());
  const int g = diameter / 2;
  p.drawPixmap((diameter - g) / 2, (diameter - g) / 2, ui::theme::glyphIcon(glyph, ink).pixmap(g));
  p.end();
  auto* l = new QLabel(parent);
  l->setPixmap(pm);
  return l;
}

// The square of a tile: the item's picture, the built-in link symbol on a two-tone gradient
// when it names none, or on a tint when the picture does not load.
class TileIcon : public QWidget {
 public:
  TileIcon(const QString& icon, QNetworkAccessManager& network, QWidget* parent) : QWidget(parent) {
    setFixedSize(58 + 8, 58 + 8);
    // The picture fades in over 180 ms while the spinner fades out over the first 80.
    fade_.setDuration(180);
    fade_.setStartValue(0.0);
    fade_.setEndValue(1.0);
    connect(&fade_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    if (icon.isEmpty()) {
      state_ = State::builtIn;
    } else if (!account::isWebImage(icon)) {
      state_ = State::failed;
    } else {
      // The spinner turns while the picture loads.
      spin_.setDuration(1000);
      spin_.setStartValue(0.0);
      spin_.setEndValue(360.0);
      spin_.setLoopCount(-1);
      connect(&spin_, &QVariantAnimation::valueChanged, this, [this] { update(); });
      spin_.start();
      account::fetchPanelImage(network, icon, this, [this](QImage image) {
        state_ = image.isNull() ? State::failed : State::loaded;
        if (!image.isNull()) {
          // Cropped to fill, kept at 232 by 232.
          image = image.scaled(232, 232, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
          image = image.copy((image.width() - 232) / 2, (image.height() - 232) / 2, 232, 232);
        }
        image_ = std::move(image);
        spin_.stop();
        if (state_ == State::loaded) fade_.start();
        update();
      });
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(4, 3, 58, 58);
    for (int i = 3; i >= 1; --i) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0, 0, 0, 10));
      p.drawRoundedRect(box.translated(0, 1.5).adjusted(-i, -i, i, i), 16 + i, 16 + i);
    }
    QPainterPath clip;
    clip.addRoundedRect(box, 16, 16);
    p.setClipPath(clip);
    const QColor primary = palette().color(QPalette::Highlight);
    switch (state_) {
      case State::loaded: {
        const double t =
            fade_.state() == QAbstractAnimation::Running ? fade_.currentValue().toDouble() : 1;
        if (t < 1) {
          p.fillRect(box, palette().color(QPalette::AlternateBase));
          p.setOpacity(std::max(0.0, 1 - t * 180 / 80));
          drawSpinner(p, box, primary);
        }
        p.setOpacity(t);
        p.drawImage(box, image_);
        return;
      }
      case State::loading:
        p.fillRect(box, palette().color(QPalette::AlternateBase));
        drawSpinner(p, box, primary);
        return;
      case State::builtIn: {
        QLinearGradient g(box.topLeft(), box.bottomRight());
        g.setColorAt(0, primary.lighter(160));
        g.setColorAt(1, primary.lighter(120));
        p.fillRect(box, g);
        break;
      }
      case State::failed: {
        QColor tint = primary;
        tint.setAlpha(40);
        p.fillRect(box, tint);
        break;
      }
    }
    const QPixmap glyph =
        ui::theme::glyphIcon(kLinkGlyph, state_ == State::builtIn ? Qt::white : primary).pixmap(28);
    p.drawPixmap(QPointF(box.center().x() - 14, box.center().y() - 14), glyph);
  }

 private:
  void drawSpinner(QPainter& p, const QRectF& box, const QColor& colour) {
    p.setPen(QPen(colour, 2));
    const int start = 90 * 16 - static_cast<int>(spin_.currentValue().toDouble() * 16);
    p.drawArc(QRectF(box.center().x() - 9, box.center().y() - 9, 18, 18), start, 270 * 16);
  }

  enum class State { loading, loaded, failed, builtIn };
  State state_ = State::loading;
  QImage image_;
  QVariantAnimation spin_;
  QVariantAnimation fade_;
};

// A tile: its icon over its label; a tap runs `tap`.
class LinkTile : public QWidget {
 public:
  LinkTile(const MoreLinkItem& item, int width, QNetworkAccessManager& network,
           std::function<void()> tap, QWidget* parent)
      : QWidget(parent), tap_(std::move(tap)) {
    setObjectName(QStringLiteral("moreLinkTile"));
    setAccessibleName(QString::fromStdString(item.text));
    setCursor(Qt::PointingHandCursor);
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    column->addWidget(new TileIcon(QString::fromStdString(item.icon), network, this), 0,
                      Qt::AlignHCenter);
    auto* label = sizedLabel(QString(), 11.5, 500, this);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
    // At most two lines, the rest cut with an ellipsis.
    const QFontMetrics fm(label->font());
    const QString text = QString::fromStdString(item.text);
    QString shown = text;
    if (fm.boundingRect(QRect(0, 0, width, 1000), Qt::TextWordWrap, text).height() >
        fm.lineSpacing() * 2) {
      shown = fm.elidedText(text, Qt::ElideRight, width * 2 - fm.averageCharWidth() * 2);
    }
    label->setText(shown);
    label->setFixedHeight(static_cast<int>(fm.lineSpacing() * 2 * 1.05) + 2);
    label->setToolTip(text);
    column->addWidget(label);
  }

 protected:
  // The press goes on to the page as well: a drag that starts on a tile may pull the page.
  void mousePressEvent(QMouseEvent* event) override {
    pressedAt_ = event->position().toPoint();
    event->ignore();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    const bool tapped = pressedAt_ && rect().contains(event->position().toPoint()) &&
                        (event->position().toPoint() - *pressedAt_).manhattanLength() <
                            QApplication::startDragDistance();
    pressedAt_.reset();
    if (!tapped) {
      event->ignore();
      return;
    }
    if (tap_) tap_();
  }

 private:
  std::function<void()> tap_;
  std::optional<QPoint> pressedAt_;
};

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    if (QLayout* l = item->layout()) clearLayout(l);
    delete item;
  }
}

Int monotonicMs() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

MorePage::MorePage(Options options, QWidget* parent) : QWidget(parent), o_(std::move(options)) {
  setObjectName(QStringLiteral("morePage"));
  // The page's own surface, as the content's: the wide layout's host is a darker one.
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 8);
  auto* bar = new QHBoxLayout;
  bar->addWidget(sizedLabel(pageText("more"), 20, 600, this));
  bar->addStretch(1);
  auto* refresh = new QToolButton(this);
  refresh->setIcon(ui::theme::glyphIcon(kMoreRefreshGlyph));
  refresh->setToolTip(pageText("refresh"));
  refresh->setAccessibleName(pageText("refresh"));
  connect(refresh, &QToolButton::clicked, this,
          [this] { account::runDetached(refreshMoreLinks()); });
  bar->addWidget(refresh);
  column->addLayout(bar);

  stack_ = new QStackedWidget(this);
  column->addWidget(stack_, 1);
  // Loading.
  auto* loading = new QWidget(stack_);
  auto* loadingColumn = new QVBoxLayout(loading);
  loadingColumn->addStretch(1);
  auto* spinner = new QProgressBar(loading);
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(36, 36);
  loadingColumn->addWidget(spinner, 0, Qt::AlignHCenter);
  loadingColumn->addWidget(new QLabel(pageText("loading"), loading), 0, Qt::AlignHCenter);
  loadingColumn->addStretch(1);
  stack_->addWidget(loading);
  // The error with Retry.
  auto* error = new QWidget(stack_);
  auto* errorColumn = new QVBoxLayout(error);
  const QColor red(0xBA, 0x1A, 0x1A);
  errorColumn->addStretch(1);
  errorColumn->addWidget(circledGlyph(kMoreErrorGlyph, red, 72, error), 0, Qt::AlignHCenter);
  errorText_ = sizedLabel(QString(), 14, 400, error);
  errorText_->setObjectName(QStringLiteral("moreError"));
  errorText_->setWordWrap(true);
  errorText_->setAlignment(Qt::AlignCenter);
  errorColumn->addWidget(errorText_);
  auto* retry = new QPushButton(ui::theme::glyphIcon(kMoreRefreshGlyph), pageText("retry"), error);
  connect(retry, &QPushButton::clicked, this, [this] { account::runDetached(refreshMoreLinks()); });
  errorColumn->addWidget(retry, 0, Qt::AlignHCenter);
  errorColumn->addStretch(1);
  stack_->addWidget(error);
  // Nothing to show.
  auto* empty = new QWidget(stack_);
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->addStretch(1);
  emptyColumn->addWidget(
      circledGlyph(kMoreEmptyGlyph, palette().color(QPalette::PlaceholderText), 72, empty), 0,
      Qt::AlignHCenter);
  emptyColumn->addWidget(sizedLabel(pageText("noContent"), 16, 600, empty), 0, Qt::AlignHCenter);
  emptyColumn->addWidget(sizedLabel(pageText("pleaseCheckConfiguration"), 13, 400, empty), 0,
                         Qt::AlignHCenter);
  emptyColumn->addStretch(1);
  stack_->addWidget(empty);
  // The content.
  auto* scroll = new QScrollArea(stack_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new QWidget(scroll);
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(0, 4, 0, 4);
  column_->setSpacing(0);
  scroll->setWidget(content_);
  stack_->addWidget(scroll);
  controls::DragGestures::install(scroll, [this] { account::runDetached(pullMoreLinks()); });
  render();
}

int MorePage::contentWidth() const {
  // The page's own width is already the new one while its children still have the old one.
  return std::max(0, width() - 32 - style()->pixelMetric(QStyle::PM_ScrollBarExtent));
}

MorePage::~MorePage() {
  *alive_ = false;
}

void MorePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (started_) return;
  started_ = true;
  account::runDetached(loadMoreLinks());
  reloadMoreLinks();
}

void MorePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The tiles have fixed widths: a new width rebuilds them, not only a new number of columns.
  if (stack_->currentIndex() == contentView && contentWidth() != laidOutWidth_) fillContent();
}

async::Future<void> MorePage::loadMoreLinks() {
  auto alive = alive_;
  loading_ = true;
  error_.reset();
  render();
  const auto& remote = o_.services.panel->config().currentRemoteConfig();
  if (!remote || remote->more.empty()) {
    loading_ = false;
    links_.reset();
    render();
    co_return;
  }
  std::optional<MoreLinks> got =
      co_await getMoreLinks(o_.services.panel->config(), std::string(remote->more));
  if (!*alive) co_return;
  loading_ = false;
  if (got) {
    links_ = std::move(got);
  } else {
    error_ = account::l10nText("cannotGetConfigError");
    logApp("加载更多链接配置异常: the document gave nothing", AppLogLevel::warning);
  }
  render();
}

void MorePage::reloadMoreLinks() {
  // A refresh that ends after the user moved to another page leaves the banners as they were.
  if (!shown()) return;
  const auto& remote = o_.services.panel->config().currentRemoteConfig();
  banners_.clear();
  if (remote) {
    for (const auto& item : remote->carousel)
      if (!item.image.empty()) banners_.push_back(item);
  }
  initializing_ = false;
  render();
}

async::Future<void> MorePage::refreshMoreLinks() {
  auto alive = alive_;
  const Int now = o_.services.nowMs ? o_.services.nowMs() : monotonicMs();
  if (lastRefresh_ && now - *lastRefresh_ < 1000) {
    if (shown() && o_.snack) o_.snack(account::l10nText("refreshTooFrequent"), 1500);
    logApp("刷新操作被防抖限制，距离上次刷新仅 " + std::to_string(now - *lastRefresh_) + "ms");
    co_return;
  }
  lastRefresh_ = now;
  co_await loadMoreLinks();
  if (!*alive) co_return;
  reloadMoreLinks();
}

async::Future<void> MorePage::pullMoreLinks() {
  auto alive = alive_;
  co_await loadMoreLinks();
  if (!*alive) co_return;
  reloadMoreLinks();
}

void MorePage::openMoreLink(const MoreLinkItem& item) {
  const QUrl url(QString::fromStdString(item.link), QUrl::StrictMode);
  if (!url.isValid()) {
    logApp("Unable to open link: " + url.errorString().toStdString(), AppLogLevel::warning);
    return;
  }
  if (ui::LinkLauncher::instance().open(url) != ui::LinkOpenResult::opened && shown() && o_.snack) {
    o_.snack(account::l10nText("unableToOpenLink"), 4000);
  }
}

void MorePage::render() {
  View view;
  if (loading_ || initializing_) {
    view = loadingView;
  } else if (error_) {
    errorText_->setText(QString::fromStdString(*error_));
    view = errorView;
  } else if (!banners_.empty() || (links_ && !links_->groups.empty())) {
    view = contentView;
  } else {
    view = emptyView;
  }
  if (view == contentView) fillContent();
  stack_->setCurrentIndex(view);
}

void MorePage::fillContent() {
  clearLayout(column_);
  carousel_ = nullptr;
  const int width = contentWidth();
  laidOutWidth_ = width;
  columns_ = moreLinkColumns(width);
  if (!banners_.empty()) {
    auto warn = [snack = o_.errorSnack ? o_.errorSnack : o_.snack](const std::string& text) {
      if (snack) snack(text, 4000);
    };
    carousel_ = new BannerCarousel(banners_, warn, content_);
    column_->addWidget(carousel_);
    column_->addSpacing(20);
  }
  const int tileWidth = static_cast<int>(moreTileWidth(width, columns_));
  if (links_) {
    for (const auto& group : links_->groups) {
      const auto items = shownItems(group);
      if (items.empty()) continue;
      auto* heading = new QHBoxLayout;
      heading->setSpacing(8);
      heading->addWidget(sizedLabel(QString::fromStdString(group.name), 15, 700, content_));
      heading->addWidget(sizedLabel(QString::number(items.size()), 13, 500, content_));
      heading->addStretch(1);
      column_->addLayout(heading);
      column_->addSpacing(14);
      auto* grid = new QGridLayout;
      grid->setHorizontalSpacing(8);
      grid->setVerticalSpacing(4);
      grid->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto* t = new LinkTile(
            items[i], tileWidth, network_, [this, item = items[i]] { openMoreLink(item); },
            content_);
        grid->addWidget(t, static_cast<int>(i) / columns_, static_cast<int>(i) % columns_);
      }
      column_->addLayout(grid);
      column_->addSpacing(28);
    }
  }
  if ((!links_ || links_->groups.empty()) && !banners_.empty()) {
    column_->addSpacing(20);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* icon = new QLabel(content_);
    icon->setPixmap(
        ui::theme::glyphIcon(kInfoGlyph, palette().color(QPalette::PlaceholderText)).pixmap(16));
    row->addWidget(icon);
    row->addWidget(sizedLabel(pageText("noMoreLinksConfigured"), 13, 400, content_));
    row->addStretch(1);
    column_->addLayout(row);
  }
  column_->addStretch(1);
}

}  // namespace tessik::app::more
