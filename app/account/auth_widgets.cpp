#include "account/auth_widgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>
#include <functional>

#include "account/account_glyphs.h"
#include "account/account_logic.h"
#include "ui/desktop_brightness.h"
#include "ui/theme.h"

// Outside any namespace, as the resource's registration wants.
static void initAccountResources() {
  Q_INIT_RESOURCE(account);
}

namespace tessik::app::account {

namespace {

constexpr char32_t kBrandGlyph = 0xE569;
constexpr char32_t kInfoGlyph = 0xE88E;
constexpr char32_t kLoginGlyph = 0xE3B2;
constexpr char32_t kBackGlyph = 0xE5C4;

bool darkOf(const QWidget* w) {
  return ui::paletteLooksDark(w->palette());
}

const QImage& backgroundPicture() {
  static const QImage picture = [] {
    // The resource lives in a static library: registered before its first use.
    initAccountResources();
    return QImage(QStringLiteral(":/assets/images/bgm.jpg"));
  }();
  return picture;
}

void paintSpinner(QPainter& p, QRectF box, int angle, QColor colour) {
  QPen pen(colour, std::max(2.0, box.width() / 10));
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const double inset = pen.widthF() / 2;
  p.drawArc(box.adjusted(inset, inset, -inset, -inset), -angle * 16, 270 * 16);
}

}  // namespace

QColor primaryOf(const QWidget* w) {
  return w->palette().color(QPalette::Highlight);
}

// ---- brand panel, placeholder, splash ------------------------------------------------------

AuthBrandPanel::AuthBrandPanel(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void paintBadge(QPainter& p, QPointF centre, double diameter, double glyphSize) {
  const QRectF circle(centre.x() - diameter / 2, centre.y() - diameter / 2, diameter, diameter);
  p.setPen(Qt::NoPen);
  for (int i = 3; i >= 1; --i) {
    p.setBrush(QColor(0, 0, 0, 12 * i));
    p.drawEllipse(circle.adjusted(-i * 2, -i * 2 + 4, i * 2, i * 2 + 4));
  }
  p.setBrush(QColor(255, 255, 255, 50));
  p.setPen(QPen(QColor(255, 255, 255, 120), 2));
  p.drawEllipse(circle);
  p.setPen(Qt::white);
  p.setFont(ui::theme::glyphFont(static_cast<int>(glyphSize)));
  p.drawText(circle, Qt::AlignCenter, ui::theme::glyphText(kBrandGlyph));
}

void AuthBrandPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double d = std::min(160.0, height() * 0.55);
  const QPointF centre(width() / 2.0, d / 2 + 8);
  paintBadge(p, centre, d, d / 2);
  QFont name = font();
  name.setBold(true);
  name.setPixelSize(22);
  name.setLetterSpacing(QFont::AbsoluteSpacing, 2.0);
  p.setFont(name);
  p.setPen(Qt::white);
  p.drawText(QRectF(0, d + 24, width(), 40), Qt::AlignHCenter | Qt::AlignTop,
             QString::fromUtf8(kDisplayName));
}

StartPlaceholder::StartPlaceholder(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
}

SplashLogo::SplashLogo(QWidget* parent) : QWidget(parent) {}

void SplashLogo::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintBadge(p, QPointF(width() / 2.0, 60), 110, 56);
  QFont name = font();
  name.setBold(true);
  name.setPixelSize(26);
  p.setFont(name);
  p.setPen(Qt::white);
  p.drawText(QRectF(0, 130, width(), 50), Qt::AlignHCenter | Qt::AlignTop,
             QString::fromUtf8(kDisplayName));
}

// ---- error banner --------------------------------------------------------------------------

ErrorBanner::ErrorBanner(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 8, 10);
  row->setSpacing(10);
  icon_ = new QLabel(this);
  icon_->setFont(ui::theme::glyphFont(20));
  icon_->setStyleSheet(QStringLiteral("color: #b3261e;"));
  setIconGlyph(kErrorGlyph);
  text_ = new QLabel(this);
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_->setStyleSheet(QStringLiteral("color: #8c1d18;"));
  info_ = new QToolButton(this);
  info_->setAutoRaise(true);
  info_->setFont(ui::theme::glyphFont(18));
  info_->setText(ui::theme::glyphText(kInfoGlyph));
  info_->setStyleSheet(QStringLiteral("color: #8c1d18;"));
  info_->hide();
  connect(info_, &QToolButton::clicked, this, [this] {
    if (onInfo_) onInfo_();
  });
  row->addWidget(icon_, 0, Qt::AlignTop);
  row->addWidget(text_, 1);
  row->addWidget(info_, 0, Qt::AlignTop);
  hide();
}

void ErrorBanner::showText(const std::optional<std::string>& text) {
  text_->setText(text ? QString::fromStdString(*text) : QString());
  setVisible(text.has_value());
}

void ErrorBanner::setIconGlyph(char32_t glyph) {
  icon_->setText(ui::theme::glyphText(glyph));
}

void ErrorBanner::setInfoAction(std::function<void()> onInfo) {
  onInfo_ = std::move(onInfo);
  info_->setVisible(static_cast<bool>(onInfo_));
}

QString ErrorBanner::text() const {
  return isHidden() ? QString() : text_->text();
}

void ErrorBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0xb3, 0x26, 0x1e, 77), 1));
  p.setBrush(QColor(0xfd, 0xec, 0xea));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// ---- login button --------------------------------------------------------------------------

LoginButton::LoginButton(QWidget* parent) : QPushButton(parent) {
  setMinimumHeight(56);
  setMaximumHeight(56);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

void LoginButton::setLook(Look look, QString label, bool enabled) {
  look_ = look;
  label_ = std::move(label);
  setEnabled(look == Look::ready && enabled);
  // The accessible text says what the button shows.
  setText(look == Look::ready ? label_ : QString());
  const bool spins = look != Look::ready;
  if (spins && !spinTimer_) spinTimer_ = startTimer(30);
  if (!spins && spinTimer_) {
    killTimer(spinTimer_);
    spinTimer_ = 0;
  }
  update();
}

void LoginButton::setGradientLook(char32_t glyph) {
  leadingGlyph_ = glyph;
  update();
}

void LoginButton::timerEvent(QTimerEvent* event) {
  if (event->timerId() != spinTimer_) return QPushButton::timerEvent(event);
  spinAngle_ = (spinAngle_ + 12) % 360;
  update();
}

void LoginButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor bg = primaryOf(this);
  if (look_ == Look::ready && !isEnabled()) bg.setAlphaF(0.5);
  if (look_ == Look::ready && isDown()) bg = bg.darker(115);
  p.setPen(Qt::NoPen);
  if (leadingGlyph_) {
    QLinearGradient g(rect().topLeft(), rect().bottomRight());
    QColor faded = bg;
    faded.setAlphaF(bg.alphaF() * 0.8);
    g.setColorAt(0, bg);
    g.setColorAt(1, faded);
    p.setBrush(g);
  } else {
    p.setBrush(bg);
  }
  p.drawRoundedRect(rect(), 12, 12);
  const QPointF c = QRectF(rect()).center();
  switch (look_) {
    case Look::busy:
      paintSpinner(p, QRectF(c.x() - 12, c.y() - 12, 24, 24), spinAngle_, Qt::white);
      break;
    case Look::loadingConfig: {
      QFont f = font();
      const QString text = QString::fromStdString(l10nText("loadingConfig"));
      const int tw = QFontMetrics(f).horizontalAdvance(text);
      const double x = c.x() - (16 + 10 + tw) / 2.0;
      paintSpinner(p, QRectF(x, c.y() - 8, 16, 16), spinAngle_, Qt::white);
      p.setPen(Qt::white);
      p.setFont(f);
      p.drawText(QRectF(x + 26, 0, tw + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text);
      break;
    }
    case Look::ready: {
      QFont f = font();
      f.setBold(true);
      f.setPixelSize(18);
      const int tw = QFontMetrics(f).horizontalAdvance(label_);
      const double x = c.x() - (tw + 8 + 20) / 2.0;
      const double textX = leadingGlyph_ ? x + 20 + 8 : x;
      const double glyphX = leadingGlyph_ ? x : x + tw + 8;
      p.setPen(Qt::white);
      p.setFont(f);
      p.drawText(QRectF(textX, 0, tw + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
      p.setFont(ui::theme::glyphFont(20));
      p.drawText(QRectF(glyphX, 0, 24, height()), Qt::AlignVCenter | Qt::AlignLeft,
                 ui::theme::glyphText(leadingGlyph_ ? leadingGlyph_ : kLoginGlyph));
      break;
    }
  }
  if (hasFocus()) {
    p.setPen(QPen(QColor(255, 255, 255, 160), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 10, 10);
  }
}

// ---- form field ----------------------------------------------------------------------------

FormField::FormField(QString label, QString hint, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  label_ = new QLabel(this);
  QFont lf = label_->font();
  lf.setWeight(QFont::DemiBold);
  label_->setFont(lf);
  row_ = new QWidget(this);
  auto* row = new QHBoxLayout(row_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  edit_ = new QLineEdit(row_);
  edit_->setMinimumHeight(44);
  row->addWidget(edit_, 1);
  message_ = new QLabel(this);
  message_->setStyleSheet(QStringLiteral("color: #b3261e;"));
  message_->hide();
  column->addWidget(label_);
  column->addWidget(row_);
  column->addWidget(message_);
  setTexts(std::move(label), std::move(hint));
}

void FormField::setTexts(QString label, QString hint) {
  labelText_ = std::move(label);
  hintText_ = std::move(hint);
  label_->setText(labelText_);
  edit_->setAccessibleName(labelText_);
  setWide(wide_);
}

void FormField::setWide(bool wide) {
  wide_ = wide;
  label_->setVisible(wide);
  // Narrow: the label stands inside the field.
  edit_->setPlaceholderText(wide ? hintText_ : labelText_);
}

void FormField::setMessage(const QString& message) {
  message_->setText(message);
  message_->setVisible(!message.isEmpty());
}

QString FormField::message() const {
  return message_->isHidden() ? QString() : message_->text();
}

void FormField::addTrailing(QWidget* widget) {
  widget->setParent(row_);
  static_cast<QHBoxLayout*>(row_->layout())->addWidget(widget);
}

void FormField::addLeadingGlyph(char32_t glyph) {
  edit_->addAction(ui::theme::glyphIcon(glyph, palette().color(QPalette::PlaceholderText)),
                   QLineEdit::LeadingPosition);
}

namespace {

constexpr int kFocusFadeMs = 200;

// Runs `changed` with the field's focus: true when it comes, false when it goes.
class FocusWatch : public QObject {
 public:
  FocusWatch(QObject* watched, std::function<void(bool)> changed)
      : QObject(watched), changed_(std::move(changed)) {
    watched->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::FocusIn) changed_(true);
    if (event->type() == QEvent::FocusOut) changed_(false);
    return false;
  }

 private:
  std::function<void(bool)> changed_;
};

}  // namespace

void FormField::setFilledLook() {
  auto* fade = new QVariantAnimation(this);
  fade->setDuration(kFocusFadeMs);
  fade->setEasingCurve(QEasingCurve::InOutCubic);
  connect(fade, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { applyFilledLook(v.toDouble()); });
  new FocusWatch(edit_, [this, fade](bool focused) {
    fade->stop();
    fade->setStartValue(focusEdge_);
    fade->setEndValue(focused ? 1.0 : 0.0);
    fade->start();
  });
  applyFilledLook(edit_->hasFocus() ? 1.0 : 0.0);
}

void FormField::applyFilledLook(double edge) {
  focusEdge_ = edge;
  QColor line = primaryOf(this);
  line.setAlphaF(edge);
  QColor fill = palette().color(QPalette::Text);
  fill.setAlphaF(0.06);
  edit_->setStyleSheet(QStringLiteral("QLineEdit { border: 2px solid %1; border-radius: 12px; "
                                      "background: %2; padding: 0 6px; }")
                           .arg(line.name(QColor::HexArgb), fill.name(QColor::HexArgb)));
}

void FormField::makePassword() {
  edit_->setEchoMode(QLineEdit::Password);
  auto* eye = new QToolButton;
  eye->setAutoRaise(true);
  eye->setFont(ui::theme::glyphFont(20));
  eye->setText(ui::theme::glyphText(kEyeOffGlyph));
  eye->setFocusPolicy(Qt::NoFocus);
  addTrailing(eye);
  connect(eye, &QToolButton::clicked, this, [this, eye] {
    const bool hidden = edit_->echoMode() == QLineEdit::Password;
    edit_->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
    eye->setText(ui::theme::glyphText(hidden ? kEyeGlyph : kEyeOffGlyph));
  });
}

// ---- code button ---------------------------------------------------------------------------

CodeSendButton::CodeSendButton(QWidget* parent) : QPushButton(parent) {
  setMinimumHeight(40);
  setMinimumWidth(96);
  show(0, false);
}

void CodeSendButton::show(int secondsLeft, bool busy) {
  const QColor primary = primaryOf(this);
  if (secondsLeft > 0) {
    setText(QString::number(secondsLeft) + QString::fromStdString(l10nText("seconds")));
    setStyleSheet(
        QStringLiteral("QPushButton { color: #777; background: #eee; border: none; "
                       "border-radius: 8px; padding: 0 12px; }"));
  } else {
    setText(QString::fromStdString(l10nText("send")));
    QColor light = primary;
    light.setAlphaF(0.12);
    setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; "
                                 "border-radius: 8px; padding: 0 12px; }")
                      .arg(primary.name(), light.name(QColor::HexArgb)));
  }
  setEnabled(secondsLeft <= 0 && !busy);
}

// ---- frame ---------------------------------------------------------------------------------

AuthFrame::AuthFrame(Parts parts, QWidget* parent) : QWidget(parent), parts_(parts) {
  brand_ = new AuthBrandPanel(this);
  auto makeScroll = [this] {
    auto* s = new QScrollArea(this);
    s->setWidgetResizable(true);
    s->setFrameShape(QFrame::NoFrame);
    // The picture or gradient shows through: no surface of the area paints over it. (A style
    // sheet would do the same but keep the pages from following a change of the palette.)
    s->setAutoFillBackground(false);
    s->viewport()->setAutoFillBackground(false);
    return s;
  };
  wideScroll_ = makeScroll();
  narrowScroll_ = makeScroll();
  wideColumn_ = new QWidget;
  wideColumn_->setAutoFillBackground(false);
  auto* wl = new QVBoxLayout(wideColumn_);
  wl->setContentsMargins(24, 56, 24, 24);
  wl->addStretch(1);
  wl->addStretch(1);
  wideScroll_->setWidget(wideColumn_);
  wideColumn_->setAutoFillBackground(false);
  narrowColumn_ = new QWidget;
  auto* nl = new QVBoxLayout(narrowColumn_);
  nl->setContentsMargins(20, 56, 20, 20);
  nl->setSpacing(16);
  nl->addStretch(1);
  card_ = new QWidget(narrowColumn_);
  card_->setObjectName(QStringLiteral("authCard"));
  card_->setAttribute(Qt::WA_StyledBackground);
  auto* cl = new QVBoxLayout(card_);
  cl->setContentsMargins(16, 16, 16, 16);
  nl->addStretch(1);
  narrowScroll_->setWidget(narrowColumn_);
  // Set by the area when it takes the widget.
  narrowColumn_->setAutoFillBackground(false);
  if (parts_.content) parts_.content->setParent(this);
  setMinimumSize(320, 360);
}

void AuthFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void AuthFrame::place() {
  const bool wide = width() >= kWideLayoutMinWidth;
  const bool changed = !placed_ || wide != wide_;
  wide_ = wide;
  placed_ = true;
  const int left = wide ? width() * 4 / 10 : 0;
  brand_->setVisible(wide);
  wideScroll_->setVisible(wide);
  narrowScroll_->setVisible(!wide);
  if (wide) {
    brand_->setGeometry(0, height() / 2 - 150, left, 300);
    wideScroll_->setGeometry(left, 0, width() - left, height());
  } else {
    narrowScroll_->setGeometry(rect());
  }
  if (changed) {
    auto* wl = static_cast<QVBoxLayout*>(wideColumn_->layout());
    auto* nl = static_cast<QVBoxLayout*>(narrowColumn_->layout());
    auto* cl = static_cast<QVBoxLayout*>(card_->layout());
    for (QWidget* part : {parts_.narrowHeader, parts_.content, parts_.footer, card_}) {
      if (!part) continue;
      wl->removeWidget(part);
      nl->removeWidget(part);
      cl->removeWidget(part);
    }
    if (wide) {
      card_->hide();
      if (parts_.narrowHeader) parts_.narrowHeader->hide();
      if (parts_.content) {
        wl->insertWidget(1, parts_.content, 0, Qt::AlignHCenter);
        parts_.content->setMaximumWidth(420);
        parts_.content->setMinimumWidth(std::min(420, width() - left - 48));
      }
      // The footer lies on the picture in the wide layout.
      if (parts_.footer) parts_.footer->setParent(this);
    } else {
      int at = 1;
      if (parts_.narrowHeader) {
        nl->insertWidget(at++, parts_.narrowHeader, 0, Qt::AlignHCenter);
        parts_.narrowHeader->show();
      }
      nl->insertWidget(at++, card_, 0, Qt::AlignHCenter);
      card_->show();
      if (parts_.content) {
        cl->addWidget(parts_.content);
        parts_.content->setMinimumWidth(0);
        parts_.content->setMaximumWidth(QWIDGETSIZE_MAX);
      }
      if (parts_.footer) nl->insertWidget(at++, parts_.footer, 0, Qt::AlignHCenter);
    }
    if (parts_.footer) parts_.footer->show();
    const QColor surface = palette().color(QPalette::Window);
    card_->setStyleSheet(
        QStringLiteral("#authCard { background: %1; border-radius: 18px; }").arg(surface.name()));
  }
  if (wide && parts_.content) parts_.content->setMinimumWidth(std::min(420, width() - left - 48));
  if (!wide) card_->setFixedWidth(std::min(400, width() * 9 / 10));
  if (wide && parts_.footer) {
    const QSize s = parts_.footer->sizeHint();
    parts_.footer->setGeometry((left - s.width()) / 2, height() - 24 - s.height(), s.width(),
                               s.height());
    parts_.footer->raise();
  }
  if (changed && onLayoutChange) onLayoutChange(wide);
}

void AuthFrame::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const bool dark = darkOf(this);
  if (wide_) {
    const QImage& picture = backgroundPicture();
    if (!picture.isNull()) {
      p.drawImage(rect(), picture);
    } else {
      p.fillRect(rect(), primaryOf(this).darker(150));
    }
    const int left = width() * 4 / 10;
    p.fillRect(QRect(0, 0, left, height()), QColor(0, 0, 0, dark ? 153 : 102));
    p.fillRect(QRect(left, 0, width() - left, height()), palette().color(QPalette::Window));
    return;
  }
  if (dark) {
    p.fillRect(rect(), palette().color(QPalette::Window));
    return;
  }
  QLinearGradient g(rect().topLeft(), rect().bottomRight());
  const QColor primary = primaryOf(this);
  QColor faded = primary;
  faded.setAlphaF(0.8);
  g.setColorAt(0, primary);
  g.setColorAt(1, faded);
  p.fillRect(rect(), g);
}

// ---- pre-release band ----------------------------------------------------------------------

PreReleaseBanner::PreReleaseBanner(QWidget* window) : QWidget(window) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setObjectName(QStringLiteral("preReleaseBanner"));
  window->installEventFilter(this);
  setGeometry(window->rect());
  raise();
  show();
}

bool PreReleaseBanner::eventFilter(QObject*, QEvent* event) {
  if (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded) {
    setGeometry(parentWidget()->rect());
    raise();
  }
  return false;
}

void PreReleaseBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A band 24 high across the top-right corner, its middle 40 from the corner.
  const double inset = 40 / std::sqrt(2.0);
  p.translate(width() - inset, inset);
  p.rotate(45);
  const QRectF band(-60, -12, 120, 24);
  for (int i = 3; i >= 1; --i) {
    p.fillRect(band.adjusted(-i, -i, i, i), QColor(0, 0, 0, 127 / (i * 3)));
  }
  p.fillRect(band, QColor(183, 28, 28, 160));
  QFont f = font();
  f.setWeight(QFont::Black);
  f.setPointSizeF(10.2);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(band, Qt::AlignCenter, QStringLiteral("PRE"));
}

PreReleaseBanner* installPreReleaseBanner(QWidget* window, bool preRelease) {
  if (!preRelease || !window) return nullptr;
  return new PreReleaseBanner(window);
}

// ---- small helpers -------------------------------------------------------------------------

void styleToolbarButton(QToolButton* button) {
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral(
      "QToolButton { background: rgba(255,255,255,46); border-radius: 8px; color: white; "
      "padding: 4px 8px; } QToolButton::menu-indicator { image: none; }"));
}

QToolButton* addBackButton(QWidget* page, std::function<void()> onBack) {
  auto* back = new QToolButton(page);
  styleToolbarButton(back);
  back->setFont(ui::theme::glyphFont(22));
  back->setText(ui::theme::glyphText(kBackGlyph));
  back->setAccessibleName(QString::fromStdString(l10nText("backToLogin")));
  back->move(16, 16);
  back->raise();
  QObject::connect(back, &QToolButton::clicked, page, std::move(onBack));
  return back;
}

QPushButton* makeTextButton(QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(
      QStringLiteral("QPushButton { color: palette(highlight); border: none; "
                     "padding: 4px; font-weight: 600; }"));
  return b;
}

QHBoxLayout* makeQuestionRow(QLabel* question, QPushButton* link) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(question);
  row->addWidget(link);
  row->addStretch(1);
  return row;
}

PageColumn makePageColumn(int spacing) {
  PageColumn p;
  p.content = new QWidget;
  p.column = new QVBoxLayout(p.content);
  p.column->setContentsMargins(0, 0, 0, 0);
  p.column->setSpacing(spacing);
  p.heading = new QLabel(p.content);
  QFont f = p.heading->font();
  f.setBold(true);
  f.setPixelSize(28);
  p.heading->setFont(f);
  p.subtitle = new QLabel(p.content);
  p.subtitle->setWordWrap(true);
  p.subtitle->setStyleSheet(QStringLiteral("color: grey;"));
  p.banner = new ErrorBanner(p.content);
  p.column->addWidget(p.heading);
  p.column->addWidget(p.subtitle);
  p.column->addSpacing(12);
  p.column->addWidget(p.banner);
  return p;
}

}  // namespace tessik::app::account
