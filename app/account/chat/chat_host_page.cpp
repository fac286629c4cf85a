#include <QDesktopServices>
#include <QFileDialog>
#include <QPointer>
#include <QVBoxLayout>

#include "account/account_services.h"
#include "account/chat/chat_pages.h"
#include "l10n/message_loader.h"
#include "shop/shop_widgets.h"
#include "ui/link_launcher.h"

namespace tessik::app::chat {

using account::pageText;

namespace {

QLabel* centred(const QString& text, QWidget* parent, bool bold = false, int pixelSize = 0) {
  QLabel* l = shop::shopLabel(text, parent, bold, pixelSize);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

async::Future<std::optional<QString>> platformPicker() {
  async::Promise<std::optional<QString>> answer;
  auto* dialog = new QFileDialog(nullptr, {}, {},
                                 QStringLiteral("(*.jpg *.jpeg *.png *.gif *.webp *.bmp *.pdf)"));
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                   [answer](const QString& path) mutable { answer.set(path); });
  QObject::connect(dialog, &QFileDialog::rejected, dialog,
                   [answer]() mutable { answer.set(std::nullopt); });
  dialog->open();
  return answer.future();
}

}  // namespace

ChatHostPage::ChatHostPage(ChatServices services, QWidget* parent)
    : QWidget(parent), s_(std::move(services)) {
  setObjectName(QStringLiteral("chatPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  column->addWidget(stack_);

  // The missing-runtime and error views are made when first shown: a chat that loads never
  // pays for their widgets, nor for the fonts their signs would pull in for their sizes.
  missingView_ = new QWidget(stack_);
  missingView_->setObjectName(QStringLiteral("chatRuntimeMissing"));
  stack_->addWidget(missingView_);
  errorView_ = new QWidget(stack_);
  stack_->addWidget(errorView_);

  chatArea_ = new QWidget(stack_);
  auto* area = new QGridLayout(chatArea_);
  area->setContentsMargins(0, 0, 0, 0);
  cover_ = centred(QStringLiteral("…\n") + pageText("loading"), chatArea_);
  cover_->setObjectName(QStringLiteral("chatLoadingCover"));
  cover_->setAutoFillBackground(true);
  area->addWidget(cover_, 0, 0);
  stack_->addWidget(chatArea_);
}

void ChatHostPage::buildMissingView() {
  if (missingView_->layout()) return;
  QWidget* missing = missingView_;
  auto* m = new QVBoxLayout(missing);
  m->setContentsMargins(20, 20, 20, 20);
  m->addStretch(1);
  auto* icon = centred(QStringLiteral("⚠"), missing, false, 64);
  icon->setStyleSheet(QStringLiteral("color: #BA1A1A"));
  m->addWidget(icon);
  m->addWidget(centred(pageText("webView2NotInstalled"), missing, true));
  m->addWidget(centred(pageText("webView2NotInstalledDesc"), missing));
  auto* download = new QPushButton(QStringLiteral("⤓ ") + pageText("downloadWebView2"), missing);
  download->setAccessibleName(pageText("downloadWebView2"));
  auto* again = new QPushButton(pageText("iHaveInstalledRetry"), missing);
  again->setAccessibleName(pageText("iHaveInstalledRetry"));
  m->addWidget(download, 0, Qt::AlignHCenter);
  m->addWidget(again, 0, Qt::AlignHCenter);
  m->addStretch(1);
  connect(download, &QPushButton::clicked, this, [this] {
    // The address is a setting; only a web address leaves the app.
    ui::LinkLauncher::instance().open(ChatSettings::read(s_.preferences).downloadUrl);
  });
  connect(again, &QPushButton::clicked, this, [this] { retryRuntimeCheck(); });
}

void ChatHostPage::buildErrorView() {
  if (errorView_->layout()) return;
  QWidget* errorView = errorView_;
  auto* e = new QVBoxLayout(errorView);
  e->addStretch(1);
  auto* errorIcon = centred(QStringLiteral("⚠"), errorView, false, 48);
  errorIcon->setStyleSheet(QStringLiteral("color: #BA1A1A"));
  e->addWidget(errorIcon);
  errorLabel_ = centred({}, errorView);
  errorLabel_->setObjectName(QStringLiteral("chatError"));
  errorLabel_->setStyleSheet(QStringLiteral("color: #BA1A1A"));
  e->addWidget(errorLabel_);
  retryButton_ = new QPushButton(QStringLiteral("⟳ ") + pageText("retry"), errorView);
  retryButton_->setAccessibleName(pageText("retry"));
  connect(retryButton_, &QPushButton::clicked, this, [this] { retry(); });
  e->addWidget(retryButton_, 0, Qt::AlignHCenter);
  e->addStretch(1);
}

ChatHostPage::~ChatHostPage() {
  *alive_ = false;
  cancelReload();
}

ChatBridge::Handler ChatHostPage::persistHandler() {
  auto alive = alive_;
  return [this, alive](const Json& args) {
    async::Promise<Json> done;
    if (*alive && !args.empty() && args[0].is_object() && s_.secrets) {
      writeProtected(*s_.secrets, key_, dumpJson(args[0]))
          .then([done](const async::Future<void>&) mutable { done.set(Json(true)); });
    } else {
      done.set(Json(false));
    }
    return done.future();
  };
}

void ChatHostPage::storeLastSnapshot(const QString& collectScript,
                                     std::initializer_list<const char*> handlers) {
  cancelReload();
  ChatWebView* view = view_;
  if (!view || !s_.secrets) return;
  view_ = nullptr;
  view->setParent(nullptr);
  view->hide();
  for (const char* name : handlers) view->bridge()->removeHandler(QString::fromLatin1(name));
  CredentialStore* secrets = s_.secrets;
  const std::string key = key_;
  QPointer<ChatWebView> keep(view);
  view->evaluate(QStringLiteral("(function () {") + collectScript +
                 QStringLiteral("try { return collect(); } catch (e) { return null; } })()"))
      .then([keep, secrets, key](const async::Future<Json>& f) {
        if (!f.failed() && f.get().is_object()) writeProtected(*secrets, key, dumpJson(f.get()));
        if (f.failed()) f.ignoreFailure();
        if (keep) keep->deleteLater();
      });
}

void ChatHostPage::cancelReload() {
  if (reloadTimer_) s_.timers->cancel(reloadTimer_);
  reloadTimer_ = 0;
}

void ChatHostPage::failCounted(const QString& text) {
  cancelReload();
  failed(text);
  if (retries_ < 3) {
    ++retries_;
    reloadTimer_ = s_.timers->start(2000 * retries_, [this] {
      reloadTimer_ = 0;
      // A fresh view on the chat's address; the count stays.
      begin();
    });
  }
  retryButton_->setVisible(retries_ < 3);
  retryButton_->setText(QStringLiteral("⟳ ") +
                        l10n::currentMessages().retryWithCount(retries_ + 1));
}

void ChatHostPage::countLoadFailures(ChatWebView* view, std::function<void()> stopped) {
  view->onLoading([this, stopped = std::move(stopped)](const ChatWebView::LoadEvent& event) {
    // Only the main frame reports here: a sub-frame's failure never counts.
    if (event.status == ChatWebView::LoadEvent::Status::failed) {
      failCounted(QStringLiteral("加载错误 (") + event.errorType + QStringLiteral("): ") +
                  event.errorText);
    } else if (event.status == ChatWebView::LoadEvent::Status::succeeded) {
      stopped();
    }
  });
}

void ChatHostPage::retryCounted() {
  if (retries_ >= 3) return;
  cancelReload();
  retries_ = 0;
  begin();
}

void ChatHostPage::begin() {
  runtime_ = isWebRuntimeAvailable(s_.preferences);
  loading_ = true;
  error_.clear();
  render();
  if (runtime_) startChat();
}

void ChatHostPage::retryRuntimeCheck() {
  forgetWebRuntimeCheck();
  begin();
}

void ChatHostPage::retry() {
  begin();
}

void ChatHostPage::setWebView(ChatWebView* view) {
  if (view_) view_->deleteLater();
  view_ = view;
  // The web engine's process could not start or ended: said on the page, with Retry.
  view->onHostLost([this, view](const QString& reason) {
    if (view_ != view) return;
    cancelReload();
    failed(pageText("loadingFailed") + QStringLiteral(": ") + reason);
  });
  auto* area = static_cast<QGridLayout*>(chatArea_->layout());
  area->addWidget(view_, 0, 0);
  cover_->raise();
  render();
}

bool ChatHostPage::refusedAddress(const std::string& address) {
  const QUrl url(QString::fromStdString(address));
  if (isAllowedChatAddress(url)) return false;
  // The chat would carry the user's token, e-mail or balances over plain http.
  failed(pageText("loadingFailed") + QStringLiteral(": ") + url.toString());
  retryButton_->hide();
  return true;
}

void ChatHostPage::loaded() {
  loading_ = false;
  render();
}

void ChatHostPage::failed(const QString& text) {
  buildErrorView();
  loading_ = false;
  error_ = text;
  if (view_) {
    // A failed chat starts again from a fresh view: the old one stops here.
    view_->deleteLater();
    view_ = nullptr;
  }
  render();
}

async::Future<Json> ChatHostPage::pickAttachment(QString errorPrefix) {
  auto alive = alive_;
  std::optional<QString> path;
  try {
    // Held in a variable: the compiler mishandles a co_await on a conditional's temporary.
    auto picking = s_.pickFile ? s_.pickFile() : platformPicker();
    path = co_await std::move(picking);
  } catch (const std::exception& e) {
    qCDebug(tessikChatConsole).noquote() << errorPrefix + QString::fromUtf8(e.what());
    co_return Json{{"success", false}, {"error", e.what()}};
  }
  const Json answer = chatAttachmentAnswer(path);
  if (answer.contains("error"))
    qCDebug(tessikChatConsole).noquote()
        << errorPrefix + QString::fromStdString(answer["error"].get<std::string>());
  co_return answer;
}

void ChatHostPage::render() {
  if (!runtime_) {
    buildMissingView();
    stack_->setCurrentIndex(0);
    return;
  }
  if (!error_.isEmpty()) {
    buildErrorView();
    errorLabel_->setText(error_);
    retryButton_->show();
    stack_->setCurrentIndex(1);
    return;
  }
  stack_->setCurrentIndex(2);
  cover_->setVisible(loading_);
  // The page's window is the web host's and would cover the cover: shown once loaded.
  if (view_) view_->setVisible(!loading_);
}

}  // namespace tessik::app::chat
