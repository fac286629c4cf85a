#pragma once

// The small dialogs of the settings tiles and editors: one text field (`InputDialog`), a key
// and a value (`KeyValueDialog`), one choice out of a list (`OptionsDialog`). Each answers
// what the user submitted, or none when the dialog was dismissed: a caller writes nothing
// then.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

#include "controls/app_modal.h"

namespace tessik::app::controls {

// The catalogue text of `key` with its "{0}" made `arg` ("{0} cannot be empty").
QString textWith(std::string_view key, const QString& arg);

// The reason a text is refused, or the empty text when it is acceptable.
using Validator = std::function<QString(const QString&)>;

struct InputDialogOptions {
  QString title;
  QString value;
  Validator validator;
  // The value "Reset" answers; without one there is no "Reset".
  std::optional<QString> resetValue;
  QString suffix;
  QString label;  // the field's label ("Value")
};

// The field validates as the user types; "Submit" answers the text as typed only when valid,
// "Reset" (shown while the text differs from the reset value) answers the reset value without
// validation.
class InputDialog : public QWidget {
  Q_OBJECT

 public:
  InputDialog(const InputDialogOptions& options, ModalAnswer<QString> answer,
              QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* resetButton() const { return reset_; }
  QString errorText() const { return error_->text(); }
  void submit();

 private:
  void revalidate();
  InputDialogOptions options_;
  ModalAnswer<QString> answer_;
  QLineEdit* field_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* submit_ = nullptr;
  QPushButton* reset_ = nullptr;
  bool edited_ = false;
};

async::Future<std::optional<QString>> showInputDialog(QWidget* context, InputDialogOptions options);

// A key and a value; both must be given, and `keyValidator` may refuse the key.
using KeyValue = std::pair<QString, QString>;
async::Future<std::optional<KeyValue>> showKeyValueDialog(QWidget* context, const QString& title,
                                                          KeyValue value, Validator keyValidator);

// The options with the current one marked; a tap on one answers its index.
async::Future<std::optional<int>> showOptionsDialog(QWidget* context, const QString& title,
                                                    const QStringList& texts,
                                                    std::optional<int> current);

template <class T>
async::Future<std::optional<T>> showOptionsDialog(QWidget* context, const QString& title,
                                                  std::vector<T> options,
                                                  const std::function<QString(const T&)>& textOf,
                                                  const std::optional<T>& current) {
  QStringList texts;
  std::optional<int> at;
  for (std::size_t i = 0; i < options.size(); ++i) {
    texts << textOf(options[i]);
    if (current && options[i] == *current) at = static_cast<int>(i);
  }
  async::Promise<std::optional<T>> done;
  showOptionsDialog(context, title, texts, at)
      .then([done, options = std::move(options)](const async::Future<std::optional<int>>& f) {
        if (f.failed() || !f.get()) {
          done.set(std::nullopt);
          return;
        }
        done.set(options[static_cast<std::size_t>(*f.get())]);
      });
  return done.future();
}

// The multi-line field of a download address: "Reset" answers `defaultValue` (shown only when
// one exists and differs from the text), "Submit" the text when it is not empty.
async::Future<std::optional<QString>> showUrlDialog(QWidget* context, const QString& title,
                                                    const QString& value,
                                                    const std::optional<QString>& defaultValue);

}  // namespace tessik::app::controls
