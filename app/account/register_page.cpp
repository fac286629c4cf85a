#include "account/register_page.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "model/app_log.h"
#include "model/providers.h"
#include "panel/panel_client.h"
#include "ui/language_change.h"

namespace tessik::app::account {

async::Future<Json> getGuestConfig(panel::PanelServices& panel) {
  if (const auto& cached = panel.config().cachedGuestConfig)
    co_return normaliseGuestConfig(*cached);
  co_await ensureApiBase(panel);
  if (const auto& cached = panel.config().cachedGuestConfig)
    co_return normaliseGuestConfig(*cached);
  panel::PanelApiClient& client = panel.client();
  const Json data = co_await client.limitedCall<Json>(
      [&client](panel::SharedCancelToken cancel) { return client.requestGuestConfig(cancel); });
  co_return normaliseGuestConfig(data);
}

RegisterPage::RegisterPage(AccountServices services, Navigator& nav, QWidget* parent)
    : CodeFormPage(std::move(services), nav, parent) {
  const PageColumn page = makePageColumn(12);
  QWidget* content = page.content;
  QVBoxLayout* column = page.column;
  heading_ = page.heading;
  subtitle_ = page.subtitle;
  banner_ = page.banner;
  loading_ = new QWidget(content);
  auto* loadingColumn = new QVBoxLayout(loading_);
  loadingText_ = new QLabel(loading_);
  loadingText_->setAlignment(Qt::AlignCenter);
  loadingColumn->addWidget(loadingText_);
  emailField_ = new FormField({}, {}, content);
  domains_ = new QComboBox;
  emailField_->addTrailing(domains_);
  password_ = new FormField({}, {}, content);
  password_->makePassword();
  invite_ = new FormField({}, {}, content);
  code_ = new FormField({}, {}, content);
  send_ = new CodeSendButton;
  code_->addTrailing(send_);
  register_ = new LoginButton(content);
  already_ = new QLabel(content);
  back_ = makeTextButton(content);
  QHBoxLayout* bottom = makeQuestionRow(already_, back_);
  column->addWidget(loading_);
  column->addWidget(emailField_);
  column->addWidget(password_);
  column->addWidget(invite_);
  column->addWidget(code_);
  column->addWidget(register_);
  column->addLayout(bottom);

  frame_ = mountForm(content, {emailField_, password_, invite_, code_});

  connect(emailField_->edit(), &QLineEdit::textChanged, this,
          [this](const QString& t) { onEmailChanged(t); });
  connect(domains_, &QComboBox::activated, this, [this](int index) {
    chosen_ = domains_->itemText(index).toStdString();
    email_ = composeRegisterEmail(emailField_->text().toStdString(), rules_.whitelist, chosen_);
  });
  connect(send_, &QPushButton::clicked, this, [this] { runDetached(sendRegisterEmailCode()); });
  connect(register_, &QPushButton::clicked, this, [this] { runDetached(submitRegister()); });
  connect(back_, &QPushButton::clicked, this, [this] { nav_.pop(); });
  retext();
  ui::onLanguageChange(this, [this] { retext(); });
  runDetached(checkClipboardInviteCode());
  started_ = loadRegisterConfig();
  started_.then([](const async::Future<void>& f) {
    if (f.failed()) f.ignoreFailure();
  });
}

RegisterPage::~RegisterPage() {
  *alive_ = false;
  if (fillTimer_) s_.timers->cancel(fillTimer_);
  // The clipboard check waiting for its half second ends now (it finds the page gone).
  if (fillWait_) fillWait_->set();
}

void RegisterPage::retext() {
  heading_->setText(pageText("createAccount"));
  subtitle_->setText(pageText("joinUs"));
  loadingText_->setText(pageText("loadingConfig"));
  refresh();
}

void RegisterPage::refresh() {
  const bool whitelist = !rules_.whitelist.empty();
  emailField_->setTexts(pageText("email"),
                        pageText(whitelist ? "emailInput" : "pleaseInputFullEmail"));
  password_->setTexts(pageText("password"), pageText("pleaseInputPassword"));
  invite_->setTexts(
      pageText(rules_.inviteForced ? "inviteCodeInputRequired" : "inviteCodeInput"),
      pageText(rules_.inviteForced ? "inviteCodeInputRequiredDesc" : "inviteCodeInputDesc"));
  code_->setTexts(pageText("emailVerificationCode"), pageText("emailVerificationCode"));
  domains_->setVisible(whitelist);
  domains_->setPlaceholderText(QStringLiteral("@") + pageText("domainInput"));
  loading_->setVisible(configLoading_);
  for (QWidget* w : {static_cast<QWidget*>(emailField_), static_cast<QWidget*>(password_),
                     static_cast<QWidget*>(invite_), static_cast<QWidget*>(register_),
                     static_cast<QWidget*>(already_), static_cast<QWidget*>(back_)})
    w->setVisible(!configLoading_);
  code_->setVisible(!configLoading_ && rules_.emailVerify);
  showFormState(send_, register_, "register", banner_);
  already_->setText(pageText("alreadyHaveAccount"));
  back_->setText(pageText("backToLogin"));
}

void RegisterPage::onEmailChanged(const QString& text) {
  email_ = composeRegisterEmail(text.toStdString(), rules_.whitelist, chosen_);
}

async::Future<void> RegisterPage::loadRegisterConfig() {
  auto alive = alive_;
  try {
    const Json config = co_await getGuestConfig(*s_.panel);
    if (!*alive) co_return;
    rules_ = registerRulesOf(config);
    chosen_ = rules_.whitelist.empty() ? std::nullopt
                                       : std::optional<std::string>(rules_.whitelist.front());
    domains_->clear();
    for (const auto& d : rules_.whitelist) domains_->addItem(QString::fromStdString(d));
    onEmailChanged(emailField_->text());
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    logApp(std::string("registration rules: ") + e.what(), AppLogLevel::warning);
    errorText_ = "获取配置失败，请稍后重试";
  }
  if (!*alive) co_return;
  configLoading_ = false;
  refresh();
}

async::Future<void> RegisterPage::checkClipboardInviteCode() {
  auto alive = alive_;
  try {
    const std::string text =
        s_.clipboardText ? QString::fromStdString(s_.clipboardText()).trimmed().toStdString() : "";
    if (text.empty()) co_return;
    const auto code = extractInviteCode(text);
    if (!code || code->empty()) co_return;
    async::Promise<void> waited;
    fillWait_ = waited;
    fillTimer_ = s_.timers->start(500, [waited] { waited.set(); });
    co_await waited.future();
    if (!*alive) co_return;
    fillTimer_ = 0;
    invite_->edit()->setText(QString::fromStdString(*code));
    nav_.showSnack(
        pageText("inviteCodeAutoFilled") + QStringLiteral(": ") + QString::fromStdString(*code),
        2000, true);
  } catch (const std::exception& e) {
    logApp(std::string("检查剪贴板失败: ") + e.what(), AppLogLevel::warning);
  }
}

async::Future<void> RegisterPage::sendRegisterEmailCode() {
  return sendEmailCode(email_.address, "emailInput");
}

bool RegisterPage::validate() {
  bool ok = true;
  const std::string problem =
      registerEmailProblem(emailField_->text().toStdString(), rules_.whitelist);
  emailField_->setMessage(problem.empty() ? QString() : pageText(problem));
  ok = ok && problem.empty();
  const QString pw = password_->text();
  password_->setMessage(pw.isEmpty()    ? pageText("pleaseInputPassword")
                        : pw.size() < 8 ? pageText("passwordInputMustBeAtLeast8Characters")
                                        : QString());
  ok = ok && !pw.isEmpty() && pw.size() >= 8;
  const bool inviteMissing = rules_.inviteForced && invite_->text().isEmpty();
  invite_->setMessage(inviteMissing ? pageText("inviteCodeInputRequiredDesc") : QString());
  ok = ok && !inviteMissing;
  if (rules_.emailVerify) {
    const bool codeMissing = code_->text().isEmpty();
    code_->setMessage(codeMissing ? pageText("pleaseInputEmailCode") : QString());
    ok = ok && !codeMissing;
  }
  return ok;
}

async::Future<void> RegisterPage::submitRegister() {
  auto alive = alive_;
  if (busy_) co_return;
  if (!validate()) co_return;
  if (rules_.emailVerify && code_->text().isEmpty()) {
    errorText_ = l10nText("pleaseInputEmailCode");
    refresh();
    co_return;
  }
  if (rules_.inviteForced && invite_->text().isEmpty()) {
    errorText_ = l10nText("inviteCodeInputRequiredDesc");
    refresh();
    co_return;
  }
  busy_ = true;
  errorText_.reset();
  refresh();
  const std::string address = email_.address;
  const std::string password = password_->text().toStdString();
  bool registered = false;
  try {
    co_await ensureApiBase(*s_.panel);
    co_await s_.panel->client().registerAccount(
        address,
        rules_.emailVerify ? std::optional<std::string>(code_->text().toStdString()) : std::nullopt,
        invite_->text().toStdString(), password);
    registered = true;
    co_await saveRegisteredAccount(s_, address, password);
    // The sign-in with the new account.
    co_await s_.panel->client().login(address, password);
    if (!*alive) co_return;
    if (s_.updateTray) s_.updateTray();
    toggleAccountRefresh(*s_.container);
    toggleSignInRefresh(*s_.container);
    busy_ = false;
    QTimer::singleShot(0, &nav_, [nav = &nav_, alive] {
      if (*alive) nav->replaceAll("/home");
    });
    co_return;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    showFailure(e);
    if (registered) logApp("registration: the account exists, the sign-in failed");
  }
  endFlow(alive);
}

}  // namespace tessik::app::account
