#include "account/code_form_page.h"

#include <QVBoxLayout>

#include "account/account_logic.h"

namespace tessik::app::account {

CodeFormPage::CodeFormPage(AccountServices services, Navigator& nav, QWidget* parent)
    : QWidget(parent),
      s_(std::move(services)),
      nav_(nav),
      countdown_(s_.timers, [this] { refresh(); }) {}

CodeFormPage::~CodeFormPage() {
  *alive_ = false;
}

void CodeFormPage::showFailure(const std::exception& e) {
  errorText_ = withoutExceptionWord(e.what());
}

AuthFrame* CodeFormPage::mountForm(QWidget* content, std::initializer_list<FormField*> fields) {
  auto* frame = new AuthFrame({content, nullptr, nullptr}, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame);
  frame->onLayoutChange = [list = std::vector<FormField*>(fields)](bool wide) {
    for (FormField* f : list) f->setWide(wide);
  };
  addBackButton(this, [this] { nav_.pop(); });
  return frame;
}

void CodeFormPage::showFormState(CodeSendButton* send, LoginButton* submit, const char* labelKey,
                                 ErrorBanner* banner) {
  send->show(countdown_.value(), busy_);
  if (busy_) {
    submit->setLook(LoginButton::Look::busy);
  } else {
    submit->setLook(LoginButton::Look::ready, pageText(labelKey));
  }
  submit->setAccessibleName(pageText(labelKey));
  banner->showText(errorText_);
}

void CodeFormPage::endFlow(const std::shared_ptr<bool>& alive) {
  if (!*alive) return;
  busy_ = false;
  refresh();
}

async::Future<void> CodeFormPage::sendEmailCode(std::string address, const char* emptyKey) {
  auto alive = alive_;
  if (countdown_.value() > 0) co_return;
  if (address.empty()) {
    errorText_ = l10nText(emptyKey);
    refresh();
    co_return;
  }
  busy_ = true;
  errorText_.reset();
  refresh();
  try {
    co_await ensureApiBase(*s_.panel);
    co_await s_.panel->client().sendEmailVerify(address);
    if (!*alive) co_return;
    countdown_.start(60);
    nav_.showSnack(pageText("emailCodeSendSuccess"));
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    showFailure(e);
  }
  endFlow(alive);
}

}  // namespace tessik::app::account
