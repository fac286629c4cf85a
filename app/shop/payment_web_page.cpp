#include "shop/payment_web_page.h"

#include <QHBoxLayout>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>

#include "shop/payment_dialogs.h"
#include "shop/shop_logic.h"
#include "web/web_engine.h"

namespace tessik::app::shop {

namespace {

// Every navigation is allowed; each is tested for a success address before it happens.
class PaymentPage : public QWebEnginePage {
 public:
  PaymentPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> onNavigate,
              QObject* parent)
      : QWebEnginePage(profile, parent), onNavigate_(std::move(onNavigate)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    onNavigate_(url);
    return true;
  }

 private:
  std::function<void(const QUrl&)> onNavigate_;
};

}  // namespace

PaymentWebPage::PaymentWebPage(QUrl url, controls::ModalAnswer<bool> answer, QWidget* parent)
    : QWidget(parent), answer_(std::move(answer)) {
  web::ensureWebEngineReady();
  setObjectName(QStringLiteral("paymentWebPage"));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(8, 6, 8, 6);
  back_ = new QPushButton(QStringLiteral("←"), this);
  back_->setAccessibleName(shopText("back"));
  back_->setFlat(true);
  auto* title = new QLabel(shopText("orderPayment"), this);
  QFont f = title->font();
  f.setBold(true);
  f.setPixelSize(18);
  title->setFont(f);
  bar->addWidget(back_);
  bar->addWidget(title, 1);
  col->addLayout(bar);
  bar_ = new QProgressBar(this);
  bar_->setFixedHeight(3);
  bar_->setTextVisible(false);
  col->addWidget(bar_);
  auto* body = new QWidget(this);
  auto* stack = new QStackedLayout(body);
  stack->setStackingMode(QStackedLayout::StackAll);
  view_ = new QWebEngineView(body);
  auto* page = new PaymentPage(
      QWebEngineProfile::defaultProfile(),
      [this](const QUrl& u) { checkPaymentSuccessUrl(u.toString()); }, view_);
  view_->setPage(page);
  web::installPermissionAnswers(page);
  errorView_ = new QWidget(body);
  errorView_->setAutoFillBackground(true);
  auto* ecol = new QVBoxLayout(errorView_);
  ecol->addStretch(1);
  auto* icon = new QLabel(QStringLiteral("⚠"), errorView_);
  icon->setAlignment(Qt::AlignCenter);
  errorLabel_ = new QLabel(errorView_);
  errorLabel_->setObjectName(QStringLiteral("paymentWebError"));
  errorLabel_->setWordWrap(true);
  errorLabel_->setAlignment(Qt::AlignCenter);
  auto* retryButton = new QPushButton(QStringLiteral("⟳ ") + shopText("retry"), errorView_);
  retryButton->setAccessibleName(shopText("retry"));
  ecol->addWidget(icon);
  ecol->addWidget(errorLabel_);
  ecol->addWidget(retryButton, 0, Qt::AlignHCenter);
  ecol->addStretch(1);
  spinner_ = new QLabel(QStringLiteral("…"), body);
  spinner_->setAlignment(Qt::AlignCenter);
  spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  stack->addWidget(view_);
  stack->addWidget(errorView_);
  stack->addWidget(spinner_);
  col->addWidget(body, 1);

  connect(back_, &QPushButton::clicked, this, [this] { handleBack(); });
  connect(retryButton, &QPushButton::clicked, this, [this] { retry(); });
  connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadStartedStatus:
        loading_ = true;
        progress_ = 0;
        render();
        break;
      case QWebEngineLoadingInfo::LoadSucceededStatus:
      case QWebEngineLoadingInfo::LoadStoppedStatus:
        loading_ = false;
        render();
        break;
      case QWebEngineLoadingInfo::LoadFailedStatus:
        // Only the main frame reports here: an image's or a script's error never does.
        loading_ = false;
        error_ = web::loadErrorTypeName(info.errorDomain()) + ": " + info.errorString();
        render();
        break;
    }
    checkPaymentSuccessUrl(info.url().toString());
  });
  connect(page, &QWebEnginePage::loadProgress, this, [this](int p) {
    progress_ = p / 100.0;
    render();
  });
  answer_.setOnBack([this] { handleBack(); });
  render();
  view_->load(url);
}

PaymentWebPage::~PaymentWebPage() {
  *alive_ = false;
}

void PaymentWebPage::render() {
  const bool showError = !error_.isEmpty();
  errorView_->setVisible(showError);
  errorLabel_->setText(error_);
  errorLabel_->setAccessibleName(error_);
  view_->setVisible(!showError);
  bar_->setVisible(loading_ && !showError);
  if (progress_ > 0) {
    bar_->setRange(0, 100);
    bar_->setValue(static_cast<int>(progress_ * 100));
  } else {
    bar_->setRange(0, 0);
  }
  spinner_->setVisible(loading_ && !showError && progress_ < 0.1);
}

void PaymentWebPage::checkPaymentSuccessUrl(const QString& url) {
  if (paid_ || answer_.done()) return;
  if (!isPaymentSuccessUrl(url.toStdString())) return;
  paid_ = true;
  answer_.close(true);
}

void PaymentWebPage::retry() {
  error_.clear();
  loading_ = true;
  progress_ = 0;
  render();
  view_->reload();
}

void PaymentWebPage::handleBack() {
  if (paid_) {
    answer_.close(true);
    return;
  }
  if (view_->history()->canGoBack()) {
    view_->back();
    return;
  }
  runDetached(askOnBack());
}

async::Future<void> PaymentWebPage::askOnBack() {
  auto alive = alive_;
  const auto choice = co_await showPaymentConfirmDialog(this);
  if (!*alive || answer_.done()) co_return;
  if (choice == PaymentConfirmChoice::paid) {
    paid_ = true;
    answer_.close(true);
  } else if (choice == PaymentConfirmChoice::leave) {
    answer_.close(false);
  }
}

async::Future<std::optional<bool>> openPaymentWebPage(QWidget* context, const QUrl& url) {
  return pageStack().push<bool>(context,
                                [&](QWidget* parent, const controls::ModalAnswer<bool>& a) {
                                  return new PaymentWebPage(url, a, parent);
                                });
}

}  // namespace tessik::app::shop
