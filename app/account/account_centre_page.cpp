#include "account/account_centre_page.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "account/account_glyphs.h"
#include "account/account_logic.h"
#include "account/account_page_openers.h"
#include "account/account_status.h"
#include "account/change_password_page.h"
#include "account/knowledge_centre.h"
#include "controls/adaptive.h"
#include "controls/app_modal.h"
#include "model/app_controller.h"
#include "model/providers.h"
#include "panel/panel_client.h"
#include "panel/panel_session.h"
#include "panel/remote_config.h"
#include "ui/language_change.h"
#include "ui/theme.h"

namespace tessik::app::account {
namespace {

constexpr char32_t kRefreshGlyph = 0xE5D5;
constexpr char32_t kLogoutGlyph = 0xE9BA;

QFrame* makeCard(QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setFrameShape(QFrame::StyledPanel);
  card->setObjectName(QStringLiteral("accountCard"));
  return card;
}

QLabel* makeChip(QWidget* parent) {
  auto* chip = new QLabel(parent);
  chip->setContentsMargins(8, 2, 8, 2);
  chip->setAutoFillBackground(true);
  chip->setBackgroundRole(QPalette::AlternateBase);
  return chip;
}

void setTextColour(QWidget* w, QColor colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::ButtonText, colour);
  w->setPalette(p);
}

}  // namespace

AccountCentrePage::AccountCentrePage(AccountCentre::Options options, QWidget* parent)
    : QWidget(parent), s_(options.services) {
  auto user = options.changed;
  options.changed = [this, user] {
    redraw();
    if (user) user();
  };
  centre_ = std::make_unique<AccountCentre>(std::move(options));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 16);
  auto* titleRow = new QHBoxLayout;
  auto* title = new QLabel(pageText("my"), this);
  QFont titleFont = title->font();
  titleFont.setPixelSize(22);
  titleFont.setWeight(QFont::Bold);
  title->setFont(titleFont);
  auto* refresh = new QToolButton(this);
  refresh->setIcon(ui::theme::glyphIcon(kRefreshGlyph));
  refresh->setToolTip(pageText("refresh"));
  refresh->setAccessibleName(pageText("refresh"));
  titleRow->addWidget(title);
  titleRow->addStretch(1);
  titleRow->addWidget(refresh);
  column->addLayout(titleRow);

  stack_ = new QStackedWidget(this);
  column->addWidget(stack_, 1);
  auto* loading = new QLabel(pageText("loading"), stack_);
  loading->setAlignment(Qt::AlignCenter);
  stack_->addWidget(loading);

  auto* error = new QWidget(stack_);
  auto* errorColumn = new QVBoxLayout(error);
  errorColumn->addStretch(1);
  auto* errorIcon = new QLabel(error);
  errorIcon->setAlignment(Qt::AlignCenter);
  errorIcon->setPixmap(ui::theme::glyphIcon(kErrorGlyph, QColor(0xBA, 0x1A, 0x1A, 128)).pixmap(48));
  errorText_ = new QLabel(error);
  errorText_->setAlignment(Qt::AlignCenter);
  errorText_->setWordWrap(true);
  setTextColour(errorText_, QColor(0xBA, 0x1A, 0x1A));
  auto* retry = new QPushButton(ui::theme::glyphIcon(kRefreshGlyph), pageText("retry"), error);
  auto* logout = new QPushButton(ui::theme::glyphIcon(kLogoutGlyph), pageText("logout"), error);
  for (QWidget* w : {static_cast<QWidget*>(errorIcon), static_cast<QWidget*>(errorText_)})
    errorColumn->addWidget(w);
  errorColumn->addWidget(retry, 0, Qt::AlignHCenter);
  errorColumn->addWidget(logout, 0, Qt::AlignHCenter);
  errorColumn->addStretch(1);
  stack_->addWidget(error);

  auto* empty = new QLabel(pageText("noMessage"), stack_);
  empty->setAlignment(Qt::AlignCenter);
  stack_->addWidget(empty);

  auto* scroll = new QScrollArea(stack_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  auto* cards = new QVBoxLayout(content);
  cards->setContentsMargins(0, 0, 0, 0);
  cards->setSpacing(6);
  cards->addWidget(buildUserCard());
  cards->addWidget(buildHelpCard(content));
  cards->addWidget(buildLogoutCard());
  cards->addStretch(1);
  scroll->setWidget(content);
  stack_->addWidget(scroll);

  auto reload = [this] { runDetached(centre_->loadAccountData(false, true)); };
  connect(refresh, &QToolButton::clicked, this, reload);
  connect(retry, &QPushButton::clicked, this, reload);
  connect(logout, &QPushButton::clicked, this,
          [this] { runDetached(centre_->logoutFromAccountPage()); });
  ui::onLanguageChange(this, [this] { redraw(); });
  redraw();
  runDetached(centre_->initAccountCentre());
}

AccountCentrePage::~AccountCentrePage() = default;

QWidget* AccountCentrePage::buildUserCard() {
  auto* card = makeCard(this);
  auto* column = new QVBoxLayout(card);
  auto* header = new QHBoxLayout;
  avatar_ = new QLabel(card);
  avatar_->setFixedSize(46, 46);
  avatar_->setAlignment(Qt::AlignCenter);
  avatar_->setAutoFillBackground(true);
  avatar_->setBackgroundRole(QPalette::Highlight);
  avatar_->setForegroundRole(QPalette::HighlightedText);
  auto* who = new QVBoxLayout;
  auto* emailRow = new QHBoxLayout;
  email_ = new QLabel(card);
  email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long address gives way to the expiry column on a narrow window.
  email_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  email_->setMinimumWidth(std::min(email_->fontMetrics().averageCharWidth() * 12, 140));
  eye_ = new QPushButton(card);
  eye_->setFlat(true);
  eye_->setAccessibleName(QStringLiteral("toggleEmailMask"));
  emailRow->addWidget(email_, 1);
  emailRow->addWidget(eye_);
  plan_ = makeChip(card);
  who->addLayout(emailRow);
  who->addWidget(plan_, 0, Qt::AlignLeft);
  auto* expiryColumn = new QVBoxLayout;
  auto* expiryTitle = new QLabel(pageText("expirationTime"), card);
  expiry_ = makeChip(card);
  expiryColumn->addWidget(expiryTitle, 0, Qt::AlignRight);
  expiryColumn->addWidget(expiry_, 0, Qt::AlignRight);
  header->addWidget(avatar_);
  header->addLayout(who, 1);
  header->addLayout(expiryColumn);
  column->addLayout(header);

  auto* usedRow = new QHBoxLayout;
  usedRow->addWidget(new QLabel(pageText("alreadyTraffic"), card));
  usedRow->addStretch(1);
  traffic_ = new QLabel(card);
  usedRow->addWidget(traffic_);
  column->addLayout(usedRow);
  bar_ = new QProgressBar(card);
  bar_->setFixedHeight(18);
  bar_->setRange(0, 1000);
  bar_->setTextVisible(true);
  column->addWidget(bar_);
  devices_ = new QLabel(card);
  column->addWidget(devices_);
  reset_ = new QLabel(card);
  column->addWidget(reset_);
  renew_ = new QPushButton(card);
  renew_->setMinimumHeight(36);
  column->addWidget(renew_);
  connect(renew_, &QPushButton::clicked, this, [this] { onAccountPlanButton(); });
  connect(eye_, &QPushButton::clicked, this, [this] {
    showFullEmail_ = !showFullEmail_;
    redraw();
  });
  return card;
}

QWidget* AccountCentrePage::buildHelpCard(QWidget* parent) {
  auto* card = makeCard(parent);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(0, 0, 0, 0);
  panel::PanelServices* panel = s_.panel;
  giftCard_ = new GiftCardSection({panel,
                                   [panel] {
                                     const auto& config = panel->config().currentRemoteConfig();
                                     return config ? config->exchange : Int{0};
                                   },
                                   [this](const QString& text) {
                                     if (centre_->options().snack)
                                       centre_->options().snack(text.toStdString());
                                   },
                                   [this] {
                                     // The page reloads at once; the trigger tells the home card
                                     // (and this page again).
                                     runDetached(centre_->loadAccountData(false, true));
                                     toggleAccountRefresh(*s_.container);
                                   }},
                                  card);
  HelpSupportCard::Options o;
  o.config = [panel] { return panel->config().currentRemoteConfig(); };
  o.mobile = [c = s_.container] { return c->read(providers::isMobileViewProvider); };
  o.pendingOrders = [panel] { return panel->session().pendingOrderCount; };
  o.openTickets = [panel] { return panel->session().openTicketCount; };
  o.ticketReply = [panel] { return panel->session().badges.ticketReplyFlag.value(); };
  o.clearTicketReply = [panel] { panel->session().badges.ticketReplyFlag.set(false); };
  o.commissionText = [this, panel]() -> std::string {
    const auto& user = centre_->state().user;
    if (!user) return "";
    return l10nText("commissionBalance") +
           formatCommissionBalance(panel->session().currencySymbol(), user->commissionBalance);
  };
  o.openPage = [this](const std::string& key) { openTitledPage(key); };
  o.openCustomerService = [this] { openCustomerService(); };
  o.snack = [this](const std::string& text) {
    if (centre_->options().snack) centre_->options().snack(text);
  };
  o.giftCard = giftCard_;
  help_ = new HelpSupportCard(std::move(o), card);
  // The Tools and Settings row follows the layout.
  layoutSub_ = s_.container->listen<bool>(
      providers::isMobileViewProvider,
      [help = help_](const std::optional<bool>&, const bool&) { help->rebuild(); });
  layout->addWidget(help_);
  return card;
}

void openTitledPlaceholder(QWidget* context, const QString& title) {
  controls::openAdaptive<bool>(
      context, {450, false, std::nullopt},
      [title](QWidget* parent, SheetType type, const controls::ModalAnswer<bool>& a) {
        auto* frame = new controls::SheetFrame(type, title, new QWidget, {}, parent);
        frame->setOnBack([a] { a.close(false); });
        return frame;
      })
      .ignoreFailure();
}

void openPlanPurchaseFor(QWidget* context, const AccountServices& services,
                         const panel::PlanDetail& plan, bool forReset) {
  if (services.openPlanPurchase) {
    services.openPlanPurchase(context, plan, forReset);
  } else {
    openTitledPlaceholder(context, QString::fromStdString(plan.name));
  }
}

void AccountCentrePage::openTitledPage(const std::string& titleKey) {
  QPointer<AccountCentrePage> self(this);
  const auto redraw = [self] {
    if (self) self->help_->rebuild();
  };
  if (openAccountPage(titleKey, {this, redraw, {}})) return;
  if (titleKey == "knowledgeCenter") {
    openKnowledgeCentre(this, s_);
    return;
  }
  if (titleKey == "changePassword") {
    const AccountCentre::Options centre = centre_->options();
    ChangePasswordPage::Options o;
    o.services = s_;
    o.endSession = [centre] { return endSessionAfterPasswordChange(centre); };
    o.snack = centre.snack;
    o.leave = centre.goToLogin;
    openChangePassword(this, std::move(o));
    return;
  }
  openTitledPlaceholder(this, pageText(titleKey));
}

void AccountCentrePage::openCustomerService() {
  const auto& config = s_.panel->config().currentRemoteConfig();
  const CustomerServiceLink link = parseCustomerServiceLink(config ? config->crisp : "");
  const auto snack = [this](const std::string& text) {
    if (centre_->options().snack) centre_->options().snack(text);
  };
  switch (link.kind) {
    case CustomerServiceLink::Kind::none:
      snack(l10nText("noFoundSubscription"));
      return;
    case CustomerServiceLink::Kind::formatError:
      snack(l10nText(link.errorKey));
      return;
    default:
      if (openAccountPage("onlineCustomerService", {this, {}, config->crisp})) return;
      openTitledPage("onlineCustomerService");
      return;
  }
}

void AccountCentrePage::onAccountPlanButton() {
  if (!isStoreEnabled(*s_.panel)) return;
  const auto& sub = centre_->state().subscription;
  if (!sub || sub->plan.id == 0) {
    if (AppController::instance().isAttached())
      AppController::instance().setPageLabel(PageLabel::plans);
    return;
  }
  const SubscriptionStatus status = subscriptionStatusOf(sub, s_.nowMs(), true);
  if (status.needsRenewal || status.nearlyUsedUp || status.expirySet) {
    runDetached(openRenewalPlan(sub->plan.id));
  }
}

async::Future<void> AccountCentrePage::openRenewalPlan(Int planId) {
  QPointer<AccountCentrePage> self(this);
  const auto& o = centre_->options();
  return account::openRenewalPlan(RenewalHost{this, s_, o.snack, true, o.errorSnack}, planId,
                                  [self](const panel::PlanDetail& detail) {
                                    if (self) openPlanPurchaseFor(self, self->s_, detail, false);
                                  });
}

async::Future<void> openRenewalPlan(RenewalHost host, Int planId,
                                    std::function<void(const panel::PlanDetail&)> open) {
  using Answer = controls::ModalAnswer<bool>;
  auto modal = std::make_shared<std::optional<Answer>>();
  controls::showAppModal<bool>(
      host.widget,
      [modal](QWidget* parent, const Answer& a) {
        *modal = a;
        auto* text = new QLabel(pageText("gettingPlanInfo"));
        return controls::makeDialogCard(parent, {}, text, {});
      },
      false)
      .ignoreFailure();
  QPointer<QWidget> self(host.widget);
  AccountServices s = host.services;
  auto snack = host.snack;
  std::optional<panel::PlanDetail> detail;
  std::exception_ptr failure;
  try {
    auto fetch = s.panel->client().fetchPlanDetail(planId);
    auto got = co_await async::withTimeout(*s.timers, fetch, 30000);
    if (!got) {
      // No value: the load failed in time, or the time ran out first.
      if (fetch.failed()) std::rethrow_exception(fetch.error());
      fetch.ignoreFailure();
      throw std::runtime_error(l10nText("requestTimeout"));
    }
    detail = std::move(*got);
  } catch (...) {
    failure = std::current_exception();
  }
  // Closed on every path: a modal left open over a page that went would block the app.
  if (*modal && !(*modal)->done()) (*modal)->dismiss();
  if (!self) co_return;
  if (!failure) {
    if (open) open(*detail);
    co_return;
  }
  if (isPlanNotExistError(failure)) {
    if (isStoreEnabled(*s.panel) && AppController::instance().isAttached())
      AppController::instance().setPageLabel(PageLabel::plans);
    if (snack) snack(l10nText("planNotExistRedirectToPlans"));
    co_return;
  }
  if (host.expiredLoginLogsOut && panel::isLoginExpiredError(failure)) {
    co_await s.panel->session().logoutAndGoToLogin();
    co_return;
  }
  std::string text = friendlyNetworkError(async::errorText(failure));
  if (text.find("未登录") != std::string::npos) text = l10nText("loginStatusExpired");
  const auto& failed = host.errorSnack ? host.errorSnack : snack;
  if (failed) failed(l10nText("gettingPlanInfoFailed") + ": " + withoutExceptionWord(text));
}

QWidget* AccountCentrePage::buildLogoutCard() {
  auto* card = makeCard(this);
  auto* row = new QHBoxLayout(card);
  auto* logout = new QPushButton(ui::theme::glyphIcon(kLogoutGlyph, QColor(0xBA, 0x1A, 0x1A)),
                                 pageText("logout"), card);
  logout->setFlat(true);
  setTextColour(logout, QColor(0xBA, 0x1A, 0x1A));
  row->addWidget(logout);
  row->addStretch(1);
  connect(logout, &QPushButton::clicked, this, [this] { confirmLogout(); });
  return card;
}

void AccountCentrePage::confirmLogout() {
  auto answer =
      controls::showAppModal<bool>(this, [](QWidget* parent, const controls::ModalAnswer<bool>& a) {
        auto* text = new QLabel(pageText("logoutConfirm"));
        text->setWordWrap(true);
        auto* cancel = new QPushButton(pageText("cancel"));
        auto* yes = new QPushButton(pageText("confirmLogout"));
        setTextColour(yes, QColor(0xBA, 0x1A, 0x1A));
        QObject::connect(cancel, &QPushButton::clicked, [a] { a.close(false); });
        QObject::connect(yes, &QPushButton::clicked, [a] { a.close(true); });
        return controls::makeDialogCard(parent, pageText("logout"), text, {cancel, yes});
      });
  // The logout outlives the page: it is the app's, and it ends on the sign-in page.
  AccountCentre* centre = centre_.get();
  QPointer<AccountCentrePage> self(this);
  answer.then([self, centre](const async::Future<std::optional<bool>>& f) {
    if (f.failed()) return f.ignoreFailure();
    if (self && f.get().value_or(false)) runDetached(centre->performAccountLogout());
  });
}

void AccountCentrePage::redraw() {
  const AccountCentreState& st = centre_->state();
  if (st.loading) {
    stack_->setCurrentIndex(0);
    return;
  }
  if (st.errorText) {
    errorText_->setText(QString::fromStdString(*st.errorText));
    stack_->setCurrentIndex(1);
    return;
  }
  if (!st.user || !st.subscription) {
    stack_->setCurrentIndex(2);
    return;
  }
  const Int now = s_.nowMs();
  const SubscribeInfo& sub = *st.subscription;
  const SubscriptionStatus status = subscriptionStatusOf(sub, now, isStoreEnabled(*s_.panel));
  const std::string& address = st.user->email;
  avatar_->setText(QString::fromStdString(avatarLetter(address)));
  email_->setText(QString::fromStdString(showFullEmail_ ? address : maskEmail(address)));
  eye_->setIcon(ui::theme::glyphIcon(showFullEmail_ ? kEyeGlyph : kEyeOffGlyph));
  plan_->setText(status.hasPlan || !sub.plan.name.empty() ? QString::fromStdString(sub.plan.name)
                                                          : pageText("noSubscription"));
  expiry_->setText(QString::fromStdString(formatExpiryDate(sub.expiredAt, now)));
  const QColor primary = palette().color(QPalette::Highlight);
  const QColor error(0xBA, 0x1A, 0x1A);
  const QColor usage = usageColour(status.usage, primary, error, kAccountHighUsage);
  traffic_->setText(QString::fromStdString(formatTrafficGb(status.usedBytes) + " / " +
                                           formatTrafficGb(status.totalBytes)));
  setTextColour(traffic_, usage);
  bar_->setValue(static_cast<int>(status.ratio * 1000));
  bar_->setFormat(QString::fromStdString(usagePercentText(status.ratio)));
  QPalette barPalette = bar_->palette();
  barPalette.setColor(QPalette::Highlight, usage);
  bar_->setPalette(barPalette);
  devices_->setVisible(sub.deviceLimit.has_value());
  if (sub.deviceLimit) {
    devices_->setText(
        pageText("Onlinedevices") + QStringLiteral(": ") +
        QString::number(sub.aliveIp.value_or(0)) + QStringLiteral(" / ") +
        (*sub.deviceLimit == 0 ? pageText("unlimited") : QString::number(*sub.deviceLimit)));
  }
  reset_->setVisible(status.resetLineShown);
  if (status.resetLineShown)
    reset_->setText(QString::fromStdString(trafficResetText(*sub.resetDay)));
  help_->rebuild();
  renew_->setVisible(status.renewShown);
  renew_->setText(QString::fromStdString(status.renewLabel));
  setTextColour(renew_, status.renewAlarming ? error : primary);
  stack_->setCurrentIndex(3);
}

}  // namespace tessik::app::account
