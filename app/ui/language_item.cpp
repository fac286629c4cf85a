#include "ui/language_item.h"

#include <QVBoxLayout>

#include "l10n/locale_text.h"
#include "l10n/message_lookup.h"
#include "model/providers.h"
#include "model/record.h"
#include "ui/theme.h"

namespace tessik::app::ui {

using namespace providers;

QString LanguageItem::title() const {
  return l10n::currentMessages().language();
}

QString LanguageItem::subtitle() const {
  const std::optional<std::string>& stored = c_.read(appSettingProvider).locale;
  return stored ? l10n::computedText(*stored) : l10n::currentMessages().defaultText();
}

std::vector<LanguageItem::Option> LanguageItem::options() const {
  std::vector<Option> out{{std::nullopt, l10n::currentMessages().defaultText()}};
  for (const l10n::LocaleId& locale : l10n::supportedAppLocales()) {
    out.push_back({locale, l10n::computedText(l10n::localeText(locale))});
  }
  return out;
}

std::optional<l10n::LocaleId> LanguageItem::current() const {
  const std::optional<l10n::LocaleId> stored =
      l10n::localeFromString(c_.read(appSettingProvider).locale);
  if (!stored) return std::nullopt;
  for (const l10n::LocaleId& locale : l10n::supportedAppLocales()) {
    if (locale.name() == stored->name()) return locale;
  }
  return std::nullopt;
}

void LanguageItem::choose(const std::optional<l10n::LocaleId>& answer) {
  const std::optional<std::string> text =
      answer ? std::optional<std::string>(l10n::localeText(*answer)) : std::nullopt;
  c_.update(appSettingProvider, [&](const AppSettingProps& a) {
    return copyWith(a, set(&AppSettingProps::locale, text));
  });
}

LanguageDialog::LanguageDialog(const LanguageItem& item, QWidget* parent) : QDialog(parent) {
  setObjectName("languageDialog");
  setWindowTitle(item.dialogTitle());
  list_ = new QListWidget(this);
  const std::optional<l10n::LocaleId> current = item.current();
  const std::vector<LanguageItem::Option> options = item.options();
  for (const LanguageItem::Option& option : options) {
    auto* row = new QListWidgetItem(option.text, list_);
    const bool marked =
        option.locale ? current && option.locale->name() == current->name() : !current;
    row->setCheckState(marked ? Qt::Checked : Qt::Unchecked);
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  }
  // A click or the Enter key on a row answers.
  const auto answer = [this, options](QListWidgetItem* row) {
    answer_ = options.at(static_cast<std::size_t>(list_->row(row)));
    accept();
  };
  connect(list_, &QListWidget::itemClicked, this, answer);
  connect(list_, &QListWidget::itemActivated, this, answer);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  resize(280, 320);
}

LanguageTile::LanguageTile(state::Container& c, QWidget* parent) : QToolButton(parent), item_(c) {
  setObjectName("languageItem");
  setAutoRaise(true);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setIcon(theme::glyphIcon(0xE894));
  setIconSize(QSize(24, 24));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  connect(this, &QToolButton::clicked, this, [this] { openDialog(); });
  localeSub_ = c.listen<AppSettingProps>(
      appSettingProvider,
      [this](const std::optional<AppSettingProps>& before, const AppSettingProps& now) {
        if (!before || before->locale != now.locale) retext();
      });
  retext();
}

void LanguageTile::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retext();
}

void LanguageTile::retext() {
  setText(item_.title() + QStringLiteral("\n") + item_.subtitle());
  setAccessibleName(item_.title());
  setAccessibleDescription(item_.subtitle());
}

void LanguageTile::openDialog() {
  LanguageDialog dialog(item_, this);
  if (dialog.exec() == QDialog::Accepted && dialog.answer()) item_.choose(dialog.answer()->locale);
}

}  // namespace tessik::app::ui
