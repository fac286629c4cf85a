#include "controls/dialogs.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/app_messages.h"

namespace tessik::app::controls {

namespace msg = ui::messages;

QString textWith(std::string_view key, const QString& arg) {
  QString t = msg::text(key);
  t.replace(QStringLiteral("{0}"), arg);
  return t;
}

InputDialog::InputDialog(const InputDialogOptions& options, ModalAnswer<QString> answer,
                         QWidget* parent)
    : QWidget(parent), options_(options), answer_(std::move(answer)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  field_ = new QLineEdit(options_.value, this);
  field_->setAccessibleName(options_.label.isEmpty() ? options_.title : options_.label);
  field_->setPlaceholderText(options_.label);
  auto* row = new QHBoxLayout;
  row->addWidget(field_, 1);
  if (!options_.suffix.isEmpty()) row->addWidget(new QLabel(options_.suffix, this));
  layout->addLayout(row);
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("fieldError"));
  error_->setWordWrap(true);
  QPalette p = error_->palette();
  p.setColor(QPalette::WindowText, QColor(0xba, 0x1a, 0x1a));
  error_->setPalette(p);
  error_->hide();
  layout->addWidget(error_);
  submit_ = new QPushButton(msg::text("submit"));
  submit_->setDefault(true);
  reset_ = new QPushButton(msg::text("reset"));
  connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
  connect(reset_, &QPushButton::clicked, this, [this] {
    if (options_.resetValue) answer_.close(*options_.resetValue);
  });
  connect(field_, &QLineEdit::returnPressed, this, [this] { submit(); });
  // Validation on user interaction: a field not yet touched shows no complaint.
  connect(field_, &QLineEdit::textEdited, this, [this] {
    edited_ = true;
    revalidate();
  });
  revalidate();
}

void InputDialog::revalidate() {
  const QString text = field_->text();
  reset_->setVisible(options_.resetValue && text != *options_.resetValue);
  const QString why = options_.validator ? options_.validator(text) : QString();
  error_->setText(why);
  error_->setVisible(edited_ && !why.isEmpty());
}

void InputDialog::submit() {
  edited_ = true;
  revalidate();
  if (!error_->text().isEmpty()) return;
  answer_.close(field_->text());
}

async::Future<std::optional<QString>> showInputDialog(QWidget* context,
                                                      InputDialogOptions options) {
  return showAppModal<QString>(context, [&](QWidget* parent, const ModalAnswer<QString>& a) {
    auto* body = new InputDialog(options, a);
    return makeDialogCard(parent, options.title, body, {body->resetButton(), body->submitButton()});
  });
}

async::Future<std::optional<KeyValue>> showKeyValueDialog(QWidget* context, const QString& title,
                                                          KeyValue value, Validator keyValidator) {
  return showAppModal<KeyValue>(context, [&](QWidget* parent, const ModalAnswer<KeyValue>& a) {
    auto* body = new QWidget;
    auto* form = new QFormLayout(body);
    auto* key = new QLineEdit(value.first, body);
    auto* val = new QLineEdit(value.second, body);
    key->setAccessibleName(msg::text("key"));
    val->setAccessibleName(msg::text("value"));
    auto* error = new QLabel(body);
    error->setObjectName(QStringLiteral("fieldError"));
    error->setWordWrap(true);
    form->addRow(msg::text("key"), key);
    form->addRow(msg::text("value"), val);
    form->addRow(error);
    auto* submit = new QPushButton(msg::text("submit"));
    submit->setDefault(true);
    QObject::connect(submit, &QPushButton::clicked, body,
                     [a, key, val, error, keyValidator, original = value.first] {
                       const QString k = key->text().trimmed();
                       QString why;
                       if (k.isEmpty() || val->text().isEmpty())
                         why = msg::text("emptyTip");
                       else if (keyValidator && k != original)
                         why = keyValidator(k);
                       error->setText(why);
                       if (why.isEmpty()) a.close({k, val->text()});
                     });
    return makeDialogCard(parent, title, body, {submit});
  });
}

async::Future<std::optional<int>> showOptionsDialog(QWidget* context, const QString& title,
                                                    const QStringList& texts,
                                                    std::optional<int> current) {
  return showAppModal<int>(context, [&](QWidget* parent, const ModalAnswer<int>& a) {
    auto* list = new QWidget;
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* group = new QButtonGroup(list);
    for (int i = 0; i < texts.size(); ++i) {
      auto* option = new QRadioButton(texts[i], list);
      option->setChecked(current == i);
      group->addButton(option, i);
      layout->addWidget(option);
    }
    // A tap answers, including a tap on the option already marked.
    QObject::connect(group, &QButtonGroup::idClicked, list, [a](int id) { a.close(id); });
    auto* scroll = new QScrollArea;
    scroll->setWidget(list);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMinimumHeight(std::min(static_cast<int>(texts.size()), 8) * 32);
    return makeDialogCard(parent, title, scroll, {});
  });
}

async::Future<std::optional<QString>> showUrlDialog(QWidget* context, const QString& title,
                                                    const QString& value,
                                                    const std::optional<QString>& defaultValue) {
  return showAppModal<QString>(context, [&](QWidget* parent, const ModalAnswer<QString>& a) {
    auto* field = new QPlainTextEdit(value);
    field->setAccessibleName(title);
    field->setMinimumHeight(90);
    auto* reset = new QPushButton(msg::text("reset"));
    auto* submit = new QPushButton(msg::text("submit"));
    submit->setDefault(true);
    auto refresh = [field, reset, defaultValue] {
      reset->setVisible(defaultValue && !defaultValue->isEmpty() &&
                        field->toPlainText() != *defaultValue);
    };
    refresh();
    QObject::connect(field, &QPlainTextEdit::textChanged, reset, refresh);
    QObject::connect(reset, &QPushButton::clicked, reset, [a, defaultValue] {
      if (defaultValue) a.close(*defaultValue);
    });
    QObject::connect(submit, &QPushButton::clicked, submit, [a, field] {
      const QString text = field->toPlainText().trimmed();
      if (!text.isEmpty()) a.close(text);
    });
    return makeDialogCard(parent, title, field, {reset, submit});
  });
}

}  // namespace tessik::app::controls
