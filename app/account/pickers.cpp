#include "account/pickers.h"

#include "account/auth_widgets.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "controls/dialogs.h"
#include "l10n/locale_text.h"
#include "model/enum_traits.h"
#include "model/providers.h"
#include "ui/language_change.h"
#include "ui/theme.h"

namespace tessik::app::account {

namespace {

using providers::appSettingProvider;
using providers::themeSettingProvider;

constexpr char32_t kThemeGlyph = 0xE40A;
constexpr char32_t kLanguageGlyph = 0xE894;
constexpr char32_t kCheckGlyph = 0xE5CA;
constexpr std::array<const char*, 7> kLocales = {"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"};

}  // namespace

void updateTheme(state::Container& c, const std::function<void(ThemeProps&)>& change) {
  c.update(themeSettingProvider, [&](ThemeProps t) {
    change(t);
    return t;
  });
}

// ---- swatch --------------------------------------------------------------------------------

ThemeColorChip::ThemeColorChip(std::optional<Int> colour, bool selected,
                               std::function<void()> onTap, QWidget* parent)
    : QWidget(parent),
      colour_(colour),
      selected_(selected),
      shown_(selected ? 1 : 0),
      onTap_(std::move(onTap)) {
  setCursor(Qt::PointingHandCursor);
  setMinimumSize(32, 32);
  setAccessibleName(
      colour ? QStringLiteral("#%1").arg(static_cast<quint32>(*colour), 8, 16, QLatin1Char('0'))
             : pageText("defaultText"));
}

void ThemeColorChip::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  if (!animation_) animation_ = startTimer(15);
}

void ThemeColorChip::timerEvent(QTimerEvent* event) {
  if (event->timerId() != animation_) return QWidget::timerEvent(event);
  // 150 ms from one look to the other, in 10 steps.
  const double target = selected_ ? 1 : 0;
  shown_ += (target > shown_ ? 0.1 : -0.1);
  if (std::abs(shown_ - target) < 0.05) {
    shown_ = target;
    killTimer(animation_);
    animation_ = 0;
  }
  update();
}

void ThemeColorChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor fill = colour_ ? QColor::fromRgba(static_cast<QRgb>(*colour_)) : primaryOf(this);
  const double side = std::min(width(), height()) - 8.0;
  const QRectF circle((width() - side) / 2, (height() - side) / 2, side, side);
  QColor glow = fill;
  glow.setAlphaF(0.4);
  p.setPen(Qt::NoPen);
  for (int i = 1; i <= 3; ++i) {
    QColor g = glow;
    g.setAlphaF(0.4 * (0.25 + 0.75 * shown_) / i);
    p.setBrush(g);
    const double grow = (1 + shown_) * i;
    p.drawEllipse(circle.adjusted(-grow, -grow + 1, grow, grow + 1));
  }
  p.setBrush(fill);
  p.drawEllipse(circle);
  if (shown_ > 0) {
    QColor ring = palette().color(QPalette::WindowText);
    ring.setAlphaF(shown_);
    p.setPen(QPen(ring, 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(circle.adjusted(1.5, 1.5, -1.5, -1.5));
    QColor check = Qt::white;
    check.setAlphaF(shown_);
    p.setPen(check);
    p.setFont(ui::theme::glyphFont(20));
    p.drawText(circle, Qt::AlignCenter, ui::theme::glyphText(kCheckGlyph));
  }
}

void ThemeColorChip::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->pos()) && onTap_) onTap_();
}

ColorGridShape colorGridShape(int windowWidth) {
  if (windowWidth > 600) return {8, 440, 200};
  return {4, 0, 280};
}

// ---- colour and scheme dialogs -------------------------------------------------------------

ThemeColorDialog::ThemeColorDialog(state::Container& c, int windowWidth, QWidget* parent)
    : QDialog(parent), shape_(colorGridShape(windowWidth)) {
  setWindowTitle(pageText("themeColor"));
  auto* column = new QVBoxLayout(this);
  auto* title = new QLabel(
      ui::theme::glyphText(kThemeGlyph) + QStringLiteral("  ") + pageText("themeColor"), this);
  QFont tf = title->font();
  tf.setBold(true);
  title->setFont(tf);
  column->addWidget(title);
  column->addWidget(new QLabel(pageText("themeDesc"), this));
  auto* box = new QWidget(this);
  auto* grid = new QGridLayout(box);
  grid->setSpacing(12);
  grid->setContentsMargins(0, 0, 0, 0);
  if (shape_.width)
    box->setFixedSize(shape_.width, shape_.height);
  else
    box->setFixedHeight(shape_.height);
  const ThemeProps theme = c.read(themeSettingProvider);
  std::vector<std::optional<Int>> choices{std::nullopt};
  for (Int colour : theme.primaryColors) choices.emplace_back(colour);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const auto colour = choices[i];
    auto tap = [this, &c, colour] {
      updateTheme(c, [&](ThemeProps& t) { t.primaryColor = colour; });
      accept();
    };
    auto* chip = new ThemeColorChip(colour, colour == theme.primaryColor, tap, box);
    const int row = static_cast<int>(i) / shape_.columns;
    const int col = static_cast<int>(i) % shape_.columns;
    grid->addWidget(chip, row, col);
    chips_.push_back(chip);
  }
  for (int col = 0; col < shape_.columns; ++col) grid->setColumnStretch(col, 1);
  column->addWidget(box);
  auto* cancel = new QPushButton(pageText("cancel"), this);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  column->addLayout(buttons);
}

std::vector<SchemeVariant> schemeChoices() {
  return {SchemeVariant::tonalSpot, SchemeVariant::fidelity, SchemeVariant::monochrome,
          SchemeVariant::neutral,   SchemeVariant::vibrant,  SchemeVariant::expressive,
          SchemeVariant::content,   SchemeVariant::rainbow,  SchemeVariant::fruitSalad};
}

namespace {

QString schemeName(SchemeVariant v) {
  return pageText(std::string(enumName(v)) + "Scheme");
}

void showSchemeDialog(state::Container& c, QWidget* page) {
  QPointer<QWidget> guard(page);
  const auto current = c.read(themeSettingProvider).schemeVariant;
  controls::showOptionsDialog<SchemeVariant>(page, pageText("colorSchemes"), schemeChoices(),
                                             schemeName, current)
      .then([&c, guard](const async::Future<std::optional<SchemeVariant>>& f) {
        if (f.failed()) {
          f.ignoreFailure();
          return;
        }
        // Closed without a choice, or the page gone: nothing changes.
        if (!guard || !f.get()) return;
        const SchemeVariant chosen = *f.get();
        updateTheme(c, [&](ThemeProps& t) { t.schemeVariant = chosen; });
      });
}

void showLoginThemePicker(state::Container& c, QWidget* page) {
  if (!page || !page->isVisible()) return;
  QWidget* window = page->window();
  auto* dialog = new ThemeColorDialog(c, window ? window->width() : page->width(), page);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

}  // namespace

void applyThemeMenuChoice(state::Container& c, QWidget* page, const std::string& value) {
  if (auto mode = enumFromName<ThemeMode>(value)) {
    updateTheme(c, [&](ThemeProps& t) { t.themeMode = *mode; });
  } else if (value == "pureBlack") {
    updateTheme(c, [](ThemeProps& t) { t.pureBlack = !t.pureBlack; });
  } else if (value == "color") {
    showLoginThemePicker(c, page);
  } else if (value == "schemeVariant") {
    showSchemeDialog(c, page);
  }
}

// ---- theme button --------------------------------------------------------------------------

ThemePickerButton::ThemePickerButton(state::Container& c, QWidget* page, QWidget* parent)
    : QToolButton(parent), c_(c), page_(page) {
  setFont(ui::theme::glyphFont(20));
  setText(ui::theme::glyphText(kThemeGlyph));
  setPopupMode(QToolButton::InstantPopup);
  setMenu(new QMenu(this));
  connect(menu(), &QMenu::aboutToShow, this, [this] { rebuildMenu(); });
  rebuildMenu();
  sub_ = c_.listen<ThemeProps>(themeSettingProvider,
                               [this](const std::optional<ThemeProps>&, const ThemeProps&) {
                                 rebuildMenu();
                                 update();
                               });
  ui::onLanguageChange(this, [this] { rebuildMenu(); });
}

std::optional<QColor> ThemePickerButton::dot() const {
  switch (c_.read(themeSettingProvider).themeMode) {
    case ThemeMode::light:
      return QColor(0xFF, 0xC1, 0x07);
    case ThemeMode::dark:
      return QColor(0x3F, 0x51, 0xB5);
    default:
      return std::nullopt;
  }
}

void ThemePickerButton::paintEvent(QPaintEvent* event) {
  QToolButton::paintEvent(event);
  const auto colour = dot();
  if (!colour) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 1.5));
  p.setBrush(*colour);
  p.drawEllipse(QRectF(width() - 14, height() - 14, 10, 10));
}

void ThemePickerButton::rebuildMenu() {
  setToolTip(pageText("themeMode"));
  setAccessibleName(pageText("themeMode"));
  QMenu* m = menu();
  m->clear();
  const ThemeProps theme = c_.read(themeSettingProvider);
  const QColor primary = primaryOf(this);
  auto addChoice = [&](const QString& label, const std::string& value, bool checked,
                       QWidget* trailing = nullptr) {
    QAction* a = m->addAction(label);
    a->setData(QString::fromStdString(value));
    a->setCheckable(checked);
    a->setChecked(checked);
    if (checked) {
      QFont f = a->font();
      f.setBold(true);
      a->setFont(f);
    }
    (void)trailing;
    connect(a, &QAction::triggered, this,
            [this, value] { applyThemeMenuChoice(c_, page_, value); });
    return a;
  };
  addChoice(pageText("auto"), "system", theme.themeMode == ThemeMode::system);
  addChoice(pageText("light"), "light", theme.themeMode == ThemeMode::light);
  addChoice(pageText("dark"), "dark", theme.themeMode == ThemeMode::dark);
  m->addSeparator();
  QAction* pure = addChoice(pageText("pureBlackMode"), "pureBlack", false);
  pure->setCheckable(true);
  pure->setChecked(theme.pureBlack);
  m->addSeparator();
  QPixmap swatch(24, 24);
  swatch.fill(Qt::transparent);
  {
    QPainter p(&swatch);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme.primaryColor ? QColor::fromRgba(static_cast<QRgb>(*theme.primaryColor))
                                  : primary);
    p.drawEllipse(0, 0, 24, 24);
  }
  QAction* colour = addChoice(pageText("themeColor"), "color", false);
  colour->setIcon(QIcon(swatch));
  m->addSeparator();
  addChoice(pageText("colorSchemes") + QStringLiteral("    ") + schemeName(theme.schemeVariant),
            "schemeVariant", false);
}

// ---- language button -----------------------------------------------------------------------

LanguagePickerButton::LanguagePickerButton(state::Container& c, QWidget* parent)
    : QToolButton(parent), c_(c) {
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setPopupMode(QToolButton::InstantPopup);
  setMenu(new QMenu(this));
  connect(menu(), &QMenu::aboutToShow, this, [this] { refresh(); });
  refresh();
  sub_ = c_.listen<AppSettingProps>(
      appSettingProvider,
      [this](const std::optional<AppSettingProps>& before, const AppSettingProps& now) {
        if (!before || before->locale != now.locale) refresh();
      });
  ui::onLanguageChange(this, [this] { refresh(); });
}

void LanguagePickerButton::refresh() {
  setToolTip(pageText("language"));
  setAccessibleName(pageText("language"));
  setIcon(ui::theme::glyphIcon(kLanguageGlyph, Qt::white));
  const auto locale = c_.read(appSettingProvider).locale;
  const auto id = l10n::localeFromString(locale);
  const std::string current = id ? l10n::localeText(*id) : std::string();
  if (id) {
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(12);
    setFont(f);
    setText(pageText(current));
  } else {
    setText(QString());
  }
  QMenu* m = menu();
  m->clear();
  auto add = [&](const QString& label, const std::string& value, bool selected) {
    QAction* a = m->addAction(label);
    a->setData(QString::fromStdString(value));
    a->setCheckable(true);
    a->setChecked(selected);
    if (selected) {
      QFont f = a->font();
      f.setBold(true);
      a->setFont(f);
    }
    connect(a, &QAction::triggered, this, [this, value] {
      c_.update(appSettingProvider, [&](AppSettingProps p) {
        if (value == "system") {
          p.locale = std::nullopt;
        } else {
          p.locale = value;
        }
        return p;
      });
    });
  };
  add(pageText("defaultText"), "system", !id);
  for (const char* name : kLocales) add(pageText(name), name, id && current == name);
}

}  // namespace tessik::app::account
