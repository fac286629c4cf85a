#include "account/login_page.h"

#include <QDate>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "account/account_page_openers.h"
#include "account/pickers.h"
#include "model/app_log.h"
#include "model/providers.h"
#include "panel/panel_client.h"
#include "ui/language_change.h"
#include "ui/theme.h"

namespace tessik::app::account {

namespace {

constexpr char32_t kConfigErrorGlyph = 0xE2C1;
constexpr char32_t kApiHostErrorGlyph = 0xE875;
constexpr char32_t kOtherErrorGlyph = 0xE000;
constexpr char32_t kReloadGlyph = 0xE5D5;
constexpr char32_t kServiceGlyph = 0xE0C6;

// The year of the footer, taken once.
int footerYear() {
  static const int year = QDate::currentDate().year();
  return year;
}

}  // namespace

LoginPage::LoginPage(AccountServices services, Navigator& nav, QWidget* parent)
    : QWidget(parent), s_(std::move(services)), nav_(nav) {
  const PageColumn page = makePageColumn(12);
  QWidget* content = page.content;
  QVBoxLayout* column = page.column;
  heading_ = page.heading;
  subtitle_ = page.subtitle;
  banner_ = page.banner;
  email_ = new FormField({}, {}, content);
  email_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  password_ = new FormField({}, {}, content);
  password_->makePassword();
  remember_ = new QCheckBox(content);
  autoLogin_ = new QCheckBox(content);
  auto* boxes = new QHBoxLayout;
  boxes->addWidget(remember_);
  boxes->addStretch(1);
  boxes->addWidget(autoLogin_);
  login_ = new LoginButton(content);
  registerLink_ = makeTextButton(content);
  forgotLink_ = makeTextButton(content);
  auto* links = new QHBoxLayout;
  links->addWidget(registerLink_);
  links->addStretch(1);
  links->addWidget(forgotLink_);
  column->addWidget(email_);
  column->addWidget(password_);
  column->addLayout(boxes);
  column->addWidget(login_);
  column->addLayout(links);

  name_ = new QLabel(QString::fromUtf8(kDisplayName));
  QFont nf = name_->font();
  nf.setBold(true);
  nf.setPixelSize(24);
  nf.setLetterSpacing(QFont::AbsoluteSpacing, 2.0);
  name_->setFont(nf);
  name_->setStyleSheet(QStringLiteral("color: white;"));
  footer_ = new QLabel;
  footer_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200); font-size: 11px;"));
  footer_->setText(QStringLiteral("© %1 ").arg(footerYear()) + QString::fromUtf8(kDisplayName));

  frame_ = new AuthFrame({content, name_, footer_}, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame_);
  frame_->onLayoutChange = [this](bool wide) {
    email_->setWide(wide);
    password_->setWide(wide);
  };

  // The toolbar: language, theme, customer service, 25 pixels apart.
  toolbar_ = new QWidget(this);
  auto* tools = new QHBoxLayout(toolbar_);
  tools->setContentsMargins(0, 0, 0, 0);
  tools->setSpacing(25);
  auto* language = new LanguagePickerButton(*s_.container, toolbar_);
  auto* theme = new ThemePickerButton(*s_.container, this, toolbar_);
  styleToolbarButton(language);
  styleToolbarButton(theme);
  languagePicker_ = language;
  themePicker_ = theme;
  service_ = new QToolButton(toolbar_);
  styleToolbarButton(service_);
  service_->setFont(ui::theme::glyphFont(20));
  service_->setText(ui::theme::glyphText(kServiceGlyph));
  tools->addWidget(language);
  tools->addWidget(theme);
  tools->addWidget(service_);
  toolbar_->move(16, 16);

  reloadBox_ = new QWidget(this);
  auto* reloadRow = new QHBoxLayout(reloadBox_);
  reloadRow->setContentsMargins(0, 0, 0, 0);
  chip_ = new QLabel(reloadBox_);
  chip_->setStyleSheet(
      QStringLiteral("QLabel { background: rgba(0,0,0,90); color: white; "
                     "border-radius: 12px; padding: 4px 10px; }"));
  reload_ = new QToolButton(reloadBox_);
  styleToolbarButton(reload_);
  // It stands on the page's light side in the wide layout: a tinted box, the primary colour.
  reload_->setStyleSheet(
      QStringLiteral("QToolButton { background: rgba(0,0,0,30); border-radius: "
                     "8px; color: palette(highlight); padding: 4px 8px; }"));
  reload_->setFont(ui::theme::glyphFont(20));
  reload_->setText(ui::theme::glyphText(kReloadGlyph));
  reloadRow->addWidget(chip_);
  reloadRow->addWidget(reload_);

  connect(remember_, &QCheckBox::toggled, this, [this](bool on) {
    if (on) autoLogin_->setChecked(false);
  });
  connect(autoLogin_, &QCheckBox::toggled, this, [this](bool on) {
    if (on) remember_->setChecked(false);
  });
  connect(login_, &QPushButton::clicked, this, [this] { runDetached(submitLogin()); });
  connect(email_->edit(), &QLineEdit::returnPressed, this,
          [this] { password_->edit()->setFocus(); });
  connect(password_->edit(), &QLineEdit::returnPressed, this,
          [this] { runDetached(submitLogin()); });
  connect(registerLink_, &QPushButton::clicked, this, [this] { nav_.push("/register"); });
  connect(forgotLink_, &QPushButton::clicked, this, [this] { nav_.push("/reset_password"); });
  connect(reload_, &QToolButton::clicked, this, [this] {
    if (configRetryScheduled_) cancelConfigRetry();
    runDetached(loadLoginConfig(true));
  });
  connect(service_, &QToolButton::clicked, this, [this] { openLoginCustomerService(); });
  banner_->setInfoAction(nullptr);

  retext();
  ui::onLanguageChange(this, [this] { retext(); });
  refresh();
  started_ = initLoginPage();
  started_.then([](const async::Future<void>& f) {
    if (f.failed()) f.ignoreFailure();
  });
}

LoginPage::~LoginPage() {
  *alive_ = false;
  cancelConfigRetry(true);
}

void LoginPage::retext() {
  heading_->setText(pageText("login"));
  subtitle_->setText(pageText("welcomeBackPleaseLoginYourAccount"));
  email_->setTexts(pageText("email"), pageText("pleaseInputYourEmail"));
  password_->setTexts(pageText("password"), pageText("pleaseInputPassword"));
  remember_->setText(pageText("rememberMe"));
  autoLogin_->setText(pageText("autoLogin"));
  registerLink_->setText(pageText("registerAccount"));
  forgotLink_->setText(pageText("forgotPassword"));
  service_->setToolTip(pageText("onlineCustomerService"));
  service_->setAccessibleName(pageText("onlineCustomerService"));
  reload_->setAccessibleName(pageText("tryAgainGetConfig"));
  refresh();
}

void LoginPage::refresh() {
  const bool autoRunning = isAutoSigningIn_;
  email_->edit()->setEnabled(!autoRunning);
  password_->edit()->setEnabled(!autoRunning);
  if (isSigningIn_ || autoRunning) {
    login_->setLook(LoginButton::Look::busy);
  } else if (isLoadingConfig_ && configUnavailable_) {
    login_->setLook(LoginButton::Look::loadingConfig);
  } else {
    login_->setLook(LoginButton::Look::ready, pageText("login"));
  }
  login_->setAccessibleName(pageText("login"));
  banner_->showText(errorText_);
  const auto code = config().configErrorCode;
  banner_->setIconGlyph(code == "CONFIG_ERROR"     ? kConfigErrorGlyph
                        : code == "API_HOST_ERROR" ? kApiHostErrorGlyph
                                                   : kOtherErrorGlyph);
  if (code == "API_HOST_ERROR") {
    banner_->setInfoAction([this] {
      QMessageBox box(this);
      box.setWindowTitle(pageText("cannotConnectApiHost"));
      box.setText(pageText("cannotConnectApiHost"));
      box.setInformativeText(QString::fromStdString(config().lastProbeError.value_or("")));
      box.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
      box.addButton(pageText("confirm"), QMessageBox::AcceptRole);
      box.exec();
    });
  } else {
    banner_->setInfoAction(nullptr);
  }
  // The customer-service button exists only with a ready configuration naming a chat.
  service_->setVisible(configReady_ && !customerServiceValue().empty());
  reloadBox_->setVisible(configUnavailable_);
  chip_->setVisible(configRetryScheduled_ && countdown_.has_value());
  if (countdown_)
    chip_->setText(QString::fromStdString(configRetryChipText(*countdown_, configRetryCount_)));
  reload_->setEnabled(!isLoadingConfig_);
  reload_->setToolTip(
      pageText(configRetryScheduled_ ? "cancelAutoRetryAndRetryNow" : "tryAgainGetConfig"));
  reloadBox_->adjustSize();
  reloadBox_->move(width() - reloadBox_->width() - 16, 16);
  reloadBox_->raise();
  toolbar_->adjustSize();
  toolbar_->raise();
}

void LoginPage::setError(std::optional<std::string> text) {
  errorText_ = std::move(text);
  refresh();
}

bool LoginPage::validate() {
  bool ok = true;
  email_->setMessage({});
  password_->setMessage({});
  if (email_->text().isEmpty()) {
    email_->setMessage(pageText("pleaseInputEmail"));
    ok = false;
  }
  if (password_->text().isEmpty()) {
    password_->setMessage(pageText("pleaseInputPassword"));
    ok = false;
  }
  return ok;
}

async::Future<void> LoginPage::initLoginPage() {
  auto alive = alive_;
  try {
    co_await restoreLoginFields();
    if (!*alive) co_return;
    runDetached(loadLoginConfig(false, true));
    if (*alive && client().apiBaseUrl() && !client().apiBaseUrl()->empty())
      runDetached(tryAutoLogin());
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    autoLoginSettled_ = true;
    setError(std::string("初始化失败: ") + e.what());
  }
}

async::Future<void> LoginPage::restoreLoginFields() {
  auto alive = alive_;
  try {
    const StoredLogin stored = co_await readStoredLogin(s_);
    if (!*alive) co_return;
    if (!stored.email.empty()) {
      email_->edit()->setText(QString::fromStdString(stored.email));
      if (stored.autoLogin) {
        autoLogin_->setChecked(true);
      } else if (stored.rememberAccount || stored.hasLoggedInBefore) {
        remember_->setChecked(true);
      }
    } else if (stored.hasLoggedInBefore) {
      remember_->setChecked(true);
    }
    if (!stored.password.empty() &&
        (stored.autoLogin || stored.rememberAccount || stored.hasLoggedInBefore))
      password_->edit()->setText(QString::fromStdString(stored.password));
    fieldsRestored_ = true;
    if (!stored.autoLogin || stored.email.empty() || stored.password.empty())
      autoLoginSettled_ = true;
  } catch (...) {
    if (*alive) autoLoginSettled_ = true;
  }
  if (*alive) refresh();
}

async::Future<void> LoginPage::loadLoginConfig(bool resetRetries, bool quiet) {
  auto alive = alive_;
  if (isLoadingConfig_) co_return;
  if (!quiet) {
    if (resetRetries) {
      configRetryCount_ = 0;
      configRetryScheduled_ = false;
      countdown_.reset();
    }
    isLoadingConfig_ = true;
    configReady_ = false;
    errorText_.reset();
    refresh();
  }
  std::optional<std::string> failure;
  bool loaded = false;
  try {
    loaded = co_await config().refreshConfigAndApiHost();
  } catch (const std::exception& e) {
    failure = withoutExceptionWord(e.what());
  }
  if (!*alive) co_return;
  if (loaded) {
    countdown_.reset();
    configUnavailable_ = false;
    configReady_ = true;
    configRetryCount_ = 0;
    configRetryScheduled_ = false;
    if (!quiet) errorText_.reset();
    runDetached(tryAutoLogin());
  } else if (!quiet) {
    errorText_ = failure ? *failure : configErrorText(config().configErrorCode);
    configUnavailable_ = true;
    configReady_ = false;
    scheduleConfigRetry();
  }
  if (!quiet) isLoadingConfig_ = false;
  ++configLoadsEnded_;
  refresh();
}

void LoginPage::scheduleConfigRetry() {
  if (retryTimer_) s_.timers->cancel(retryTimer_);
  retryTimer_ = 0;
  if (configRetryCount_ >= kMaxConfigRetries) {
    configRetryScheduled_ = false;
    errorText_ = maxRetriesBannerText(errorText_);
    countdown_.reset();
    refresh();
    return;
  }
  const int delay = configRetryDelaySeconds(configRetryCount_);
  ++configRetryCount_;
  configRetryScheduled_ = true;
  countdown_ = delay;
  retryTimer_ = s_.timers->start(1000, [this] { tick(); });
  refresh();
}

void LoginPage::tick() {
  retryTimer_ = 0;
  if (!configRetryScheduled_) return;
  if (countdown_.value_or(0) <= 1) {
    countdown_.reset();
    refresh();
    runDetached(loadLoginConfig());
    return;
  }
  countdown_ = *countdown_ - 1;
  retryTimer_ = s_.timers->start(1000, [this] { tick(); });
  refresh();
}

void LoginPage::cancelConfigRetry(bool silent) {
  if (retryTimer_) s_.timers->cancel(retryTimer_);
  retryTimer_ = 0;
  countdown_.reset();
  configRetryScheduled_ = false;
  if (!silent) refresh();
}

async::Future<void> LoginPage::tryAutoLogin() {
  auto alive = alive_;
  if (!fieldsRestored_ || isAutoSigningIn_ || autoLoginSettled_ || !*alive) co_return;
  isAutoSigningIn_ = true;
  refresh();
  const bool wanted = s_.preferences() && s_.preferences()->getBool("autoLogin").value_or(false);
  const bool haveToken = client().getToken().has_value();
  const bool haveBase = client().apiBaseUrl() && !client().apiBaseUrl()->empty();
  if (wanted && haveToken && haveBase) {
    std::exception_ptr failure;
    try {
      co_await client().getUserInfo();
      co_await s_.panel->session().refreshSessionIfStale(true);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*alive) co_return;
    if (!failure) {
      autoLoginSettled_ = true;
      isAutoSigningIn_ = false;
      leaveForHome();
      co_return;
    }
    // Only a refused login forgets what was remembered; a blip of the network keeps it and
    // leaves the form as it is.
    if (panel::isLoginExpiredError(failure)) {
      co_await s_.panel->session().clearSession();
      s_.panel->session().resetCurrencySymbol();
    } else {
      logApp("auto login: the token check failed: " + async::errorText(failure),
             AppLogLevel::warning);
    }
    if (!*alive) co_return;
  }
  isAutoSigningIn_ = false;
  autoLoginSettled_ = true;
  refresh();
}

void LoginPage::leaveForHome() {
  if (s_.updateTray) s_.updateTray();
  state::Container& c = *s_.container;
  c.set(providers::currentPageLabelProvider, PageLabel::dashboard);
  toggleAccountRefresh(c);
  toggleSignInRefresh(c);
  // After the current frame: the page's own handlers finish before it goes.
  QTimer::singleShot(0, &nav_, [nav = &nav_, alive = alive_] {
    if (*alive) nav->replaceTop("/home");
  });
}

async::Future<void> LoginPage::submitLogin() {
  auto alive = alive_;
  // One sign-in at a time: the password field's "done" during a sign-in is refused too.
  if (isAutoSigningIn_ || isSigningIn_) co_return;
  if (!validate()) co_return;
  isSigningIn_ = true;
  errorText_.reset();
  refresh();
  const std::string email = email_->text().toStdString();
  const std::string password = password_->text().toStdString();
  const bool autoLogin = autoLogin_->isChecked();
  try {
    co_await ensureApiBase(*s_.panel);
    ++loginRequests_;
    co_await client().login(email, password);
    co_await saveLoginPreferences(s_, email, password, autoLogin);
    co_await s_.panel->session().refreshSessionIfStale(true);
    if (!*alive) co_return;
    isSigningIn_ = false;
    leaveForHome();
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    errorText_ = withoutExceptionWord(e.what());
  }
  if (!*alive) co_return;
  isSigningIn_ = false;
  refresh();
}

std::string LoginPage::customerServiceValue() {
  const auto& current = config().notifier().current();
  if (current && current->is_object() && current->contains("crisp") &&
      (*current)["crisp"].is_string())
    return (*current)["crisp"].get<std::string>();
  return {};
}

CustomerServiceLink LoginPage::openLoginCustomerService() {
  if (!configReady_) {
    nav_.showSnack(pageText("configLoading"));
    return {};
  }
  const std::string value = customerServiceValue();
  CustomerServiceLink link = parseCustomerServiceLink(value);
  using Kind = CustomerServiceLink::Kind;
  if (link.kind == Kind::none) nav_.showSnack(pageText("noFoundSubscription"));
  if (link.kind == Kind::formatError) nav_.showSnack(pageText(link.errorKey));
  // The chat's sheet, from the support area (none in a program without it).
  if (link.kind != Kind::none && link.kind != Kind::formatError)
    openAccountPage("loginCustomerService", {this, {}, value});
  return link;
}

}  // namespace tessik::app::account
