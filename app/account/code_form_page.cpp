#include "account/code_form_page.h"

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
  if (!*alive) co_return;
  busy_ = false;
  refresh();
}

}  // namespace tessik::app::account
