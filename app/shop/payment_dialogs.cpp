#include "shop/payment_dialogs.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "l10n/message_loader.h"

namespace tessik::app::shop {

namespace {

QLabel* wrapped(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

QPushButton* button(const QString& text, QWidget* parent, bool filled) {
  auto* b = new QPushButton(text, parent);
  b->setAccessibleName(text);
  b->setMinimumHeight(40);
  if (filled) b->setDefault(true);
  return b;
}

}  // namespace

async::Future<std::optional<PaymentConfirmChoice>> showPaymentConfirmDialog(QWidget* context) {
  using Answer = controls::ModalAnswer<PaymentConfirmChoice>;
  return controls::showAppModal<PaymentConfirmChoice>(context, [](QWidget* parent,
                                                                  const Answer& a) {
    auto* body = new QWidget;
    auto* col = new QVBoxLayout(body);
    auto* icon = new QLabel(QStringLiteral("▣"), body);
    QFont big = icon->font();
    big.setPixelSize(48);
    icon->setFont(big);
    icon->setAlignment(Qt::AlignCenter);
    auto* title = wrapped(shopText("paymentConfirmTitle"), body);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* question = wrapped(shopText("paymentConfirmContent"), body);
    question->setForegroundRole(QPalette::PlaceholderText);
    auto* paid = button(shopText("paymentCompleted"), body, true);
    auto* leave = button(shopText("cancelPayment"), body, false);
    leave->setStyleSheet(QStringLiteral("color:#B3261E;border:1px solid #B3261E;"));
    auto* stay = button(shopText("continuePayment"), body, false);
    stay->setFlat(true);
    for (QWidget* w : {static_cast<QWidget*>(icon), static_cast<QWidget*>(title),
                       static_cast<QWidget*>(question), static_cast<QWidget*>(paid),
                       static_cast<QWidget*>(leave), static_cast<QWidget*>(stay)}) {
      col->addWidget(w);
    }
    QObject::connect(paid, &QPushButton::clicked, [a] { a.close(PaymentConfirmChoice::paid); });
    QObject::connect(leave, &QPushButton::clicked, [a] { a.close(PaymentConfirmChoice::leave); });
    QObject::connect(stay, &QPushButton::clicked, [a] { a.close(PaymentConfirmChoice::cancel); });
    auto* card = controls::makeDialogCard(parent, {}, body, {});
    card->setObjectName(QStringLiteral("paymentConfirmDialog"));
    return card;
  });
}

async::Future<std::optional<bool>> showCancelOrderWarning(QWidget* context, const QString& title,
                                                          const QString& message,
                                                          const QString& confirmText,
                                                          const QString& cancelText) {
  return controls::showAppModal<bool>(
      context, [&](QWidget* parent, const controls::ModalAnswer<bool>& a) {
        auto* body = new QWidget;
        auto* col = new QVBoxLayout(body);
        auto* note = new QLabel(QStringLiteral("ⓘ ") + message, body);
        note->setWordWrap(true);
        note->setStyleSheet(QStringLiteral("background:#FFF3E0;padding:10px;border-radius:6px;"));
        col->addWidget(note);
        auto* cancel = button(cancelText, body, false);
        auto* confirm = button(confirmText, body, true);
        confirm->setStyleSheet(QStringLiteral("background:#EF6C00;color:white;"));
        QObject::connect(cancel, &QPushButton::clicked, [a] { a.close(false); });
        QObject::connect(confirm, &QPushButton::clicked, [a] { a.close(true); });
        auto* card =
            controls::makeDialogCard(parent, QStringLiteral("⚠ ") + title, body, {cancel, confirm});
        card->setObjectName(QStringLiteral("cancelOrderWarning"));
        card->setMaximumSize(360, 400);
        return card;
      });
}

QrPayDialog::QrPayDialog(ShopServices services, std::string tradeNo,
                         std::optional<std::string> qrText, QrPayCalls calls,
                         controls::ModalAnswer<bool> answer, QWidget* parent)
    : QWidget(parent),
      s_(std::move(services)),
      tradeNo_(std::move(tradeNo)),
      qrMode_(qrText.has_value()),
      calls_(std::move(calls)),
      answer_(std::move(answer)) {
  setObjectName(QStringLiteral("qrPayDialog"));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  if (qrMode_) {
    setMaximumSize(360, 600);
  } else {
    setMaximumSize(400, 500);
  }
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 16);
  auto* header = new QLabel(
      QStringLiteral("◉  ") + shopText(qrMode_ ? "scanCodeToPay" : "paymentConfirmTitle"), this);
  header->setObjectName(QStringLiteral("qrPayTitle"));
  header->setStyleSheet(QStringLiteral(
      "background:#1565C0;color:white;font-weight:bold;font-size:16px;padding:14px;"));
  col->addWidget(header);
  auto* inner = new QVBoxLayout;
  inner->setContentsMargins(20, 12, 20, 0);
  inner->setSpacing(12);
  col->addLayout(inner);
  if (qrMode_) {
    qrArea_ = new QFrame(this);
    qrArea_->setObjectName(QStringLiteral("qrArea"));
    qrArea_->setStyleSheet(
        QStringLiteral("QFrame#qrArea{background:white;border:1px solid #ccc;}"));
    qrArea_->setFixedSize(220, 220);
    auto* box = new QVBoxLayout(qrArea_);
    box->setContentsMargins(0, 0, 0, 0);
    qr_ = new QrView(*qrText, 218, qrArea_);
    box->addWidget(qr_, 0, Qt::AlignCenter);
    inner->addWidget(qrArea_, 0, Qt::AlignHCenter);
  } else {
    auto* note = wrapped(shopText("paymentConfirmDescription"), this);
    note->setStyleSheet(QStringLiteral("background:#E3F2FD;padding:10px;border-radius:6px;"));
    inner->addWidget(note);
  }
  status_ = wrapped({}, this);
  status_->setObjectName(QStringLiteral("qrPayStatus"));
  inner->addWidget(status_);
  auto* row = new QHBoxLayout;
  thinkAgain_ = button(shopText("thinkAgain"), this, false);
  paid_ = button(shopText("iHavePaid"), this, true);
  row->addWidget(thinkAgain_, 1);
  row->addWidget(paid_, 1);
  inner->addLayout(row);
  connect(paid_, &QPushButton::clicked, this, [this] { confirmPaid(); });
  connect(thinkAgain_, &QPushButton::clicked, this, [this] { thinkAgain(); });
  render();
}

QrPayDialog::~QrPayDialog() {
  *alive_ = false;
  if (timer_) s_.timers->cancel(timer_);
}

void QrPayDialog::render() {
  if (checking_) {
    status_->setText(shopText("checkpaymentstatus"));
    status_->setStyleSheet({});
  } else if (statusMessage_) {
    status_->setText(*statusMessage_);
    status_->setStyleSheet(QStringLiteral("background:#FFF3E0;padding:8px;border-radius:6px;"));
  } else {
    status_->setText(qrMode_ ? shopText("scancodetopay") : QString());
    status_->setStyleSheet({});
  }
  status_->setAccessibleName(status_->text());
  thinkAgain_->setEnabled(!checking_);
  const QString paidText = countdown_ > 0 ? l10n::currentMessages().iHavePaidCountdown(countdown_)
                                          : shopText("iHavePaid");
  paid_->setText(paidText);
  paid_->setAccessibleName(paidText);
  paid_->setEnabled(countdown_ < 1 && !checking_);
}

void QrPayDialog::close() {
  if (timer_) s_.timers->cancel(timer_);
  timer_ = 0;
  answer_.close(true);
}

void QrPayDialog::startPaidButtonCountdown() {
  if (countdownStarted_) return;
  countdownStarted_ = true;
  countdown_ = 10;
  timer_ = s_.timers->start(1000, [this] { tick(); });
  render();
}

void QrPayDialog::tick() {
  timer_ = 0;
  if (countdown_ > 0) --countdown_;
  render();
  if (countdown_ > 0) timer_ = s_.timers->start(1000, [this] { tick(); });
}

void QrPayDialog::confirmPaid() {
  runDetached(confirmPaidFlow());
}

void QrPayDialog::thinkAgain() {
  runDetached(thinkAgainFlow());
}

async::Future<void> QrPayDialog::confirmPaidFlow() {
  auto alive = alive_;
  startPaidButtonCountdown();
  checking_ = true;
  render();
  Int status = -2;
  try {
    status = co_await calls_.checkStatus(tradeNo_);
  } catch (const std::exception& e) {
    if (!*alive || answer_.done()) co_return;
    checking_ = false;
    render();
    showSnack(this, s_,
              shopText("checkOrderStatusFailed") + ": " + QString::fromStdString(failureText(e)));
    co_return;
  }
  if (!*alive || answer_.done()) co_return;
  checking_ = false;
  if (status == 0) {
    statusMessage_ = shopText("orderPaidWaiting");
    render();
  } else if (status == 1 || status == 3) {
    auto succeeded = calls_.onPaymentSucceeded;
    close();
    if (succeeded) succeeded();
  } else if (status == 2) {
    showSnack(this, s_, shopText("orderCanceled"));
    close();
  } else if (status == 4) {
    render();
    showSnack(this, s_, shopText("orderDeduction"));
  } else {
    render();
    showSnack(this, s_, shopText("orderStatusUpdated"));
  }
}

async::Future<void> QrPayDialog::thinkAgainFlow() {
  auto alive = alive_;
  if (checking_) co_return;
  checking_ = true;
  render();
  Int status = -2;
  try {
    status = co_await calls_.checkStatus(tradeNo_);
  } catch (const std::exception&) {
    status = -2;
  }
  if (!*alive || answer_.done()) co_return;
  checking_ = false;
  render();
  if (status == 1 || status == 3) {
    auto succeeded = calls_.onPaymentSucceeded;
    close();
    if (succeeded) succeeded();
    co_return;
  }
  const std::optional<bool> confirmed = co_await showCancelOrderWarning(
      this, shopText("cancelOrderConfirm"), shopText("cancelOrderDesc"), shopText("continueCancel"),
      shopText("confirmReturn"));
  if (!*alive || answer_.done() || confirmed != true) co_return;
  auto cancel = calls_.cancelOrder;
  close();
  if (cancel) co_await cancel();
}

void openQrPayDialog(QWidget* context, const ShopServices& services, std::string tradeNo,
                     std::optional<std::string> qrText, QrPayCalls calls) {
  auto answer = controls::showAppModal<bool>(
      context,
      [&](QWidget* parent, const controls::ModalAnswer<bool>& a) {
        return new QrPayDialog(services, std::move(tradeNo), std::move(qrText), std::move(calls), a,
                               parent);
      },
      false);
  answer.then([](const async::Future<std::optional<bool>>& f) {
    if (f.failed()) f.ignoreFailure();
  });
}

}  // namespace tessik::app::shop
