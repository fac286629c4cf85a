#include "account/theme_page.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "account/account_services.h"
#include "account/pickers.h"
#include "controls/app_modal.h"
#include "controls/color_controls.h"
#include "controls/dialogs.h"
#include "controls/message_layer.h"
#include "controls/setting_item.h"
#include "model/enum_traits.h"
#include "model/providers.h"
#include "ui/language_change.h"
#include "ui/theme.h"

namespace tessik::app::account {

namespace {

using providers::themeSettingProvider;
constexpr Int kDefaultPrimary = 0xFF1976D2;
constexpr int kCellGap = 16;
constexpr int kLongPressMs = 500;

QString schemeText(SchemeVariant v) {
  return pageText(std::string(enumName(v)) + "Scheme");
}

// One colour cell: a tap chooses, a press held for half a second marks it for deletion.
class ColorCell : public QWidget {
 public:
  ColorCell(std::optional<Int> colour, bool selected, bool marked, ThemePage* page)
      : QWidget(page), colour_(colour), page_(page) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* swatch = new controls::ColorSwatch(colour, selected);
    swatch->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(new controls::PressScaleWrapper(swatch));
    setAccessibleName(
        colour ? QStringLiteral("#%1").arg(static_cast<quint32>(*colour), 8, 16, QLatin1Char('0'))
               : pageText("defaultText"));
    if (marked) {
      auto* remove = new QToolButton(this);
      remove->setFont(ui::theme::glyphFont(18));
      remove->setText(ui::theme::glyphText(0xE872));
      remove->setAccessibleName(pageText("delete"));
      remove->move(0, 0);
      connect(remove, &QToolButton::clicked, page, [page] { page->deleteMarked(); });
    }
    hold_.setSingleShot(true);
    hold_.setInterval(kLongPressMs);
    connect(&hold_, &QTimer::timeout, this, [this] {
      held_ = true;
      page_->markColor(colour_);
    });
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    held_ = false;
    hold_.start();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    hold_.stop();
    if (!held_ && rect().contains(e->pos())) {
      const auto colour = colour_;
      ThemePage* page = page_;
      // The page rebuilds its cells on the change: after this event.
      QTimer::singleShot(0, page, [page, colour] { page->tapColor(colour); });
    }
  }

 private:
  std::optional<Int> colour_;
  ThemePage* page_;
  QTimer hold_;
  bool held_ = false;
};

}  // namespace

ColorGrid themeColorGrid(double width) {
  const int columns = std::max(3, static_cast<int>(std::ceil(width / 96.0)));
  return {columns, (width - (columns - 1) * kCellGap) / columns};
}

bool isDefaultThemeColors(const ThemeProps& theme) {
  return theme.primaryColor == kDefaultPrimary && theme.primaryColors == defaultPrimaryColors() &&
         theme.schemeVariant == SchemeVariant::content;
}

ThemeProps withoutThemeColor(ThemeProps theme, Int colour) {
  auto& list = theme.primaryColors;
  const auto it = std::find(list.begin(), list.end(), colour);
  if (it == list.end()) return theme;
  list.erase(it);
  if (theme.primaryColor == colour) {
    const bool defaultLeft = std::find(list.begin(), list.end(), kDefaultPrimary) != list.end();
    theme.primaryColor = defaultLeft ? std::optional<Int>(kDefaultPrimary) : std::nullopt;
  }
  return theme;
}

ThemeProps withDefaultThemeColors(ThemeProps theme) {
  theme.primaryColor = kDefaultPrimary;
  theme.schemeVariant = SchemeVariant::content;
  theme.primaryColors = defaultPrimaryColors();
  return theme;
}

QString textScaleLabel(double scale) {
  return QString::number(static_cast<long>(std::lround(scale * 100))) + QStringLiteral("%");
}

ThemePage::ThemePage(state::Container& c, QWidget* parent) : QWidget(parent), c_(c) {
  setWindowTitle(pageText("theme"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(16);
  modes_ = new QWidget(this);
  auto* modeColumn = new QVBoxLayout(modes_);
  modeColumn->setContentsMargins(0, 0, 0, 0);
  modeColumn->addWidget(new QLabel(pageText("themeMode"), modes_));
  auto* cards = new QHBoxLayout;
  cards->setSpacing(16);
  for (const auto& [mode, key] : std::vector<std::pair<ThemeMode, const char*>>{
           {ThemeMode::system, "auto"}, {ThemeMode::light, "light"}, {ThemeMode::dark, "dark"}}) {
    auto* card = new QPushButton(pageText(key), modes_);
    card->setCheckable(true);
    card->setMinimumHeight(56);
    card->setObjectName(QString::fromUtf8(enumName(mode).data()));
    connect(card, &QPushButton::clicked, this,
            [this, m = mode] { updateTheme(c_, [m](ThemeProps& t) { t.themeMode = m; }); });
    cards->addWidget(card);
  }
  modeColumn->addLayout(cards);
  column->addWidget(modes_);
  colourHead_ = new QWidget(this);
  new QHBoxLayout(colourHead_);
  column->addWidget(colourHead_);
  grid_ = new QWidget(this);
  column->addWidget(grid_);
  pureBlack_ = new controls::SettingItem(ui::theme::glyphIcon(0xE3A7), pageText("pureBlackMode"));
  column->addWidget(pureBlack_);
  textScale_ = new controls::SettingItem(ui::theme::glyphIcon(0xE262), pageText("textScale"));
  column->addWidget(textScale_);
  auto* scaleRow = new QHBoxLayout;
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setRange(80, 140);
  scaleLabel_ = new QLabel(this);
  scaleRow->addWidget(slider_, 1);
  scaleRow->addWidget(scaleLabel_);
  column->addLayout(scaleRow);
  column->addSpacing(16);
  column->addStretch(1);
  connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    updateTheme(c_, [v](ThemeProps& t) { t.textScale.scale = v / 100.0; });
  });
  sub_ = c_.listen<ThemeProps>(themeSettingProvider,
                               [this](const std::optional<ThemeProps>&, const ThemeProps&) {
                                 QTimer::singleShot(0, this, [this] { rebuild(); });
                               });
  ui::onLanguageChange(this, [this] { rebuild(); });
  rebuild();
}

bool ThemePage::resetShown() const {
  return !marked_ && !isDefaultThemeColors(c_.read(themeSettingProvider));
}

std::vector<std::optional<Int>> ThemePage::cells() const {
  std::vector<std::optional<Int>> out{std::nullopt};
  for (Int colour : c_.read(themeSettingProvider).primaryColors) out.emplace_back(colour);
  return out;
}

void ThemePage::tapColor(std::optional<Int> colour) {
  marked_.reset();
  // A change rebuilds the cells through the theme's listener; the same colour only here.
  if (c_.read(themeSettingProvider).primaryColor == colour) return rebuild();
  updateTheme(c_, [colour](ThemeProps& t) { t.primaryColor = colour; });
}

void ThemePage::markColor(std::optional<Int> colour) {
  // The no-colour cell cannot be deleted.
  if (!colour) return;
  marked_ = colour;
  rebuild();
}

void ThemePage::deleteMarked() {
  if (!marked_) return;
  const Int colour = *marked_;
  QPointer<ThemePage> self(this);
  controls::showMessageDialog(
      this, pageText("deleteTip").replace(QStringLiteral("{0}"), pageText("colorSchemes")))
      .then([self, colour](const async::Future<bool>& f) {
        if (f.failed()) f.ignoreFailure();
        if (!self || f.failed() || !f.get()) return;
        self->c_.update(themeSettingProvider,
                        [colour](ThemeProps t) { return withoutThemeColor(std::move(t), colour); });
        self->marked_.reset();
        self->rebuild();
      });
}

void ThemePage::pickColor() {
  QPointer<ThemePage> self(this);
  const QSize view = window() ? window()->size() : size();
  controls::showAppModal<Int>(this, [view](QWidget* parent, const controls::ModalAnswer<Int>& a) {
    auto holder = std::make_shared<Int>(0x00000000);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* text = new QPushButton(QStringLiteral("#000000"));
    auto* tint = new controls::SchemeTintedBox(0xFF000000, SchemeVariant::content, text);
    auto* wheel = new controls::ColorWheelPicker([holder, text, tint](Int colour) {
      *holder = colour;
      text->setText(QStringLiteral("#%1")
                        .arg(static_cast<quint32>(colour) & 0xFFFFFFu, 6, 16, QLatin1Char('0'))
                        .toUpper()
                        .replace(QStringLiteral("#"), QStringLiteral("#")));
      tint->setSeed(colour);
    });
    wheel->setFixedSize(250, 250);
    column->addSpacing(8);
    column->addWidget(wheel, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    column->addWidget(tint);
    auto* cancel = new QPushButton(pageText("cancel"));
    auto* confirm = new QPushButton(pageText("confirm"));
    QObject::connect(cancel, &QPushButton::clicked, [a] { a.dismiss(); });
    QObject::connect(confirm, &QPushButton::clicked, [a, holder] { a.close(*holder); });
    return controls::makeCommonDialog(parent, pageText("palette"), content, {cancel, confirm},
                                      view);
  }).then([self](const async::Future<std::optional<Int>>& f) {
    if (f.failed()) f.ignoreFailure();
    if (!self || f.failed() || !f.get()) return;
    const Int colour = *f.get();
    const auto list = self->c_.read(themeSettingProvider).primaryColors;
    if (std::find(list.begin(), list.end(), colour) != list.end()) {
      controls::showMessage(
          self, pageText("existsTip").replace(QStringLiteral("{0}"), pageText("colorSchemes")));
      return;
    }
    updateTheme(self->c_, [colour](ThemeProps& t) { t.primaryColors.push_back(colour); });
  });
}

bool ThemePage::back() {
  if (marked_) {
    marked_.reset();
    rebuild();
    return false;
  }
  return true;
}

void ThemePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutCells();
}

void ThemePage::rebuild() {
  const ThemeProps theme = c_.read(themeSettingProvider);
  for (auto* card : modes_->findChildren<QPushButton*>())
    card->setChecked(card->objectName() == QString::fromUtf8(enumName(theme.themeMode).data()));
  // The colour section's head: the title, then the scheme or Cancel, and the reset.
  QLayout* head = colourHead_->layout();
  while (QLayoutItem* item = head->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  auto* headRow = static_cast<QHBoxLayout*>(head);
  headRow->setContentsMargins(0, 0, 0, 0);
  headRow->setSpacing(8);
  headRow->addWidget(new QLabel(pageText("themeColor"), colourHead_), 1);
  if (!marked_) {
    auto* scheme = new QPushButton(schemeText(theme.schemeVariant), colourHead_);
    connect(scheme, &QPushButton::clicked, this, [this] {
      QPointer<ThemePage> self(this);
      controls::showOptionsDialog<SchemeVariant>(this, pageText("colorSchemes"), schemeChoices(),
                                                 schemeText,
                                                 c_.read(themeSettingProvider).schemeVariant)
          .then([self](const async::Future<std::optional<SchemeVariant>>& f) {
            if (f.failed()) f.ignoreFailure();
            if (!self || f.failed() || !f.get()) return;
            const SchemeVariant v = *f.get();
            updateTheme(self->c_, [v](ThemeProps& t) { t.schemeVariant = v; });
          });
    });
    headRow->addWidget(scheme);
  } else {
    auto* cancel = new QPushButton(pageText("cancel"), colourHead_);
    connect(cancel, &QPushButton::clicked, this, [this] { back(); });
    headRow->addWidget(cancel);
  }
  if (resetShown()) {
    auto* reset = new QToolButton(colourHead_);
    reset->setFont(ui::theme::glyphFont(20));
    reset->setText(ui::theme::glyphText(0xE8BA));
    reset->setAccessibleName(pageText("reset"));
    reset->setObjectName(QStringLiteral("reset"));
    connect(reset, &QToolButton::clicked, this, [this] {
      QPointer<ThemePage> self(this);
      controls::showMessageDialog(this, pageText("resetTip"))
          .then([self](const async::Future<bool>& f) {
            if (f.failed()) f.ignoreFailure();
            if (!self || f.failed() || !f.get()) return;
            self->c_.update(themeSettingProvider,
                            [](ThemeProps t) { return withDefaultThemeColors(std::move(t)); });
          });
    });
    headRow->addWidget(reset);
  }
  for (QWidget* cell : cells_) {
    cell->hide();
    cell->deleteLater();
  }
  cells_.clear();
  for (const auto& colour : cells())
    cells_.push_back(
        new ColorCell(colour, colour == theme.primaryColor, marked_ && colour == marked_, this));
  if (!marked_) {
    auto* add = new QToolButton(this);
    add->setFont(ui::theme::glyphFont(24));
    add->setText(ui::theme::glyphText(0xE145));
    add->setAccessibleName(pageText("add"));
    connect(add, &QToolButton::clicked, this, [this] { pickColor(); });
    cells_.push_back(add);
  }
  for (QWidget* cell : cells_) {
    cell->setParent(grid_);
    cell->show();
  }
  pureBlack_->setDelegate(controls::SwitchDelegate{
      theme.pureBlack,
      [this](bool on) { updateTheme(c_, [on](ThemeProps& t) { t.pureBlack = on; }); }});
  textScale_->setDelegate(controls::SwitchDelegate{
      theme.textScale.enable,
      [this](bool on) { updateTheme(c_, [on](ThemeProps& t) { t.textScale.enable = on; }); }});
  {
    const QSignalBlocker quiet(slider_);
    slider_->setValue(static_cast<int>(std::lround(theme.textScale.scale * 100)));
  }
  slider_->setEnabled(theme.textScale.enable);
  scaleLabel_->setText(textScaleLabel(theme.textScale.scale));
  layoutCells();
}

void ThemePage::layoutCells() {
  const ColorGrid g = themeColorGrid(grid_->width() > 0 ? grid_->width() : width() - 32);
  const int cell = std::max(24, static_cast<int>(g.cell));
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const int row = static_cast<int>(i) / g.columns;
    const int col = static_cast<int>(i) % g.columns;
    cells_[i]->setGeometry(static_cast<int>(col * (g.cell + kCellGap)),
                           static_cast<int>(row * (g.cell + kCellGap)), cell, cell);
  }
  const int rows = static_cast<int>((cells_.size() + g.columns - 1) / g.columns);
  grid_->setMinimumHeight(static_cast<int>(rows * (g.cell + kCellGap)));
}

}  // namespace tessik::app::account
