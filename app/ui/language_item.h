#pragma once

// The language setting: the tile that heads the "Settings" section of the tools page, with its
// options dialog. The choice is the stored text of `locale` in the app settings (none: follow
// the system); the app's localisation loads the catalogue when it changes.
//
// `LanguageItem` is the tile's logic, what a settings tile asks of it: title, subtitle, the
// options with the current one, and the answer. `LanguageTile` draws it.
//
// Threads: the event loop's thread.

#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QToolButton>
#include <optional>
#include <string>
#include <vector>

#include "l10n/message_loader.h"
#include "model/state.h"

namespace tessik::app::ui {

class LanguageItem {
 public:
  struct Option {
    std::optional<l10n::LocaleId> locale;  // none: "Default", the system's language
    QString text;
  };

  explicit LanguageItem(state::Container& c) : c_(c) {}

  QString title() const;
  // "Default" while no locale is stored, else the current catalogue's text under the stored
  // text as key (a text that is no key, such as "fr", shows as it is).
  QString subtitle() const;
  QString dialogTitle() const { return title(); }
  // "Default", then the seven supported locales in order.
  std::vector<Option> options() const;
  // The option marked current: the supported locale the stored text reads as; none ("Default")
  // when none is stored, the text does not read, or it names a locale with no option ("fr").
  std::optional<l10n::LocaleId> current() const;
  // An answer of the dialog: stores the locale's text, or none for "Default", keeping every
  // other setting. A dismissed dialog gives no answer and writes nothing.
  void choose(const std::optional<l10n::LocaleId>& answer);

 private:
  state::Container& c_;
};

// The options dialog: one row per option, the current one checked; a click answers.
class LanguageDialog : public QDialog {
 public:
  LanguageDialog(const LanguageItem& item, QWidget* parent = nullptr);
  // The chosen option, none until one is chosen (and after a dismissal).
  const std::optional<LanguageItem::Option>& answer() const { return answer_; }
  QListWidget* list() const { return list_; }

 private:
  QListWidget* list_ = nullptr;
  std::optional<LanguageItem::Option> answer_;
};

class LanguageTile : public QToolButton {
 public:
  LanguageTile(state::Container& c, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retext();
  void openDialog();
  LanguageItem item_;
  state::Subscription localeSub_;
};

}  // namespace tessik::app::ui
