#include "account/reset_password_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/language_change.h"

namespace tessik::app::account {

ResetPasswordPage::ResetPasswordPage(AccountServices services, Navigator& nav, QWidget* parent)
    : CodeFormPage(std::move(services), nav, parent) {
  const PageColumn page = makePageColumn(14);
  QWidget* content = page.content;
  QVBoxLayout* column = page.column;
  heading_ = page.heading;
  subtitle_ = page.subtitle;
  banner_ = page.banner;
  email_ = new FormField({}, {}, content);
  code_ = new FormField({}, {}, content);
  send_ = new CodeSendButton;
  code_->addTrailing(send_);
  password_ = new FormField({}, {}, content);
  password_->makePassword();
  submit_ = new LoginButton(content);
  remember_ = new QLabel(content);
  back_ = makeTextButton(content);
  QHBoxLayout* bottom = makeQuestionRow(remember_, back_);
  column->addWidget(email_);
  column->addWidget(code_);
  column->addWidget(password_);
  column->addSpacing(10);
  column->addWidget(submit_);
  column->addSpacing(4);
  column->addLayout(bottom);
  mountForm(content, {email_, code_, password_});
  connect(send_, &QPushButton::clicked, this, [this] { runDetached(sendResetEmailCode()); });
  connect(submit_, &QPushButton::clicked, this, [this] { runDetached(submitResetPassword()); });
  connect(password_->edit(), &QLineEdit::returnPressed, this,
          [this] { runDetached(submitResetPassword()); });
  connect(back_, &QPushButton::clicked, this, [this] { nav_.pop(); });
  retext();
  ui::onLanguageChange(this, [this] { retext(); });
}

void ResetPasswordPage::retext() {
  heading_->setText(pageText("retrievePassword"));
  subtitle_->setText(pageText("resetPasswordDesc"));
  email_->setTexts(pageText("email"), pageText("pleaseInputEmail"));
  code_->setTexts(pageText("emailVerificationCode"), pageText("emailVerificationCode"));
  password_->setTexts(pageText("newPassword"), pageText("newPassword"));
  remember_->setText(pageText("rememberPassword"));
  back_->setText(pageText("backToLogin"));
  refresh();
}

void ResetPasswordPage::refresh() {
  showFormState(send_, submit_, "resetPassword", banner_);
}

bool ResetPasswordPage::validate() {
  const auto check = [](FormField* f, const char* key) {
    const bool empty = f->text().isEmpty();
    f->setMessage(empty ? pageText(key) : QString());
    return !empty;
  };
  bool ok = check(email_, "pleaseInputEmail");
  ok = check(code_, "pleaseInputEmailCode") && ok;
  // No length rule for the new password here; an empty one is named by its label.
  ok = check(password_, "newPassword") && ok;
  return ok;
}

async::Future<void> ResetPasswordPage::sendResetEmailCode() {
  return sendEmailCode(email_->text().toStdString(), "pleaseInputEmail");
}

async::Future<void> ResetPasswordPage::submitResetPassword() {
  auto alive = alive_;
  if (busy_) co_return;
  if (!validate()) co_return;
  busy_ = true;
  errorText_.reset();
  refresh();
  try {
    co_await ensureApiBase(*s_.panel);
    co_await s_.panel->client().forgetPassword(
        email_->text().toStdString(), code_->text().toStdString(), password_->text().toStdString());
    if (!*alive) co_return;
    nav_.showSnack(pageText("resetPasswordSuccess"));
    busy_ = false;
    nav_.pop();
    co_return;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    showFailure(e);
  }
  endFlow(alive);
}

}  // namespace tessik::app::account
