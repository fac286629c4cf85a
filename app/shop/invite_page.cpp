#include "shop/invite_page.h"

#include <QBuffer>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "controls/adaptive.h"
#include "profiles/profile_files.h"
#include "shop/qr_code.h"
#include "shop/shop_logic.h"
#include "shop/shop_widgets.h"

namespace tessik::app::shop {

namespace {

QString panelTime(Int timestamp) {
  Int ms = std::abs(timestamp) <= 99'999'999'999 ? timestamp * 1000 : timestamp;
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QPushButton* dialogButton(const QString& text, bool filled) {
  auto* b = new QPushButton(text);
  b->setAccessibleName(text);
  if (filled) b->setDefault(true);
  return b;
}

}  // namespace

InvitePage::InvitePage(ShopServices services, controls::ModalAnswer<bool> answer, QWidget* parent)
    : QWidget(parent), s_(std::move(services)), answer_(std::move(answer)) {
  setObjectName(QStringLiteral("invitePage"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  body_ = this;
  render();
  loadInviteData();
}

InvitePage::~InvitePage() {
  *alive_ = false;
}

void InvitePage::snack(const QString& text, int ms) {
  showSnack(this, s_, text, ms);
}

void InvitePage::loadInviteData() {
  runDetached(loadInviteFlow());
}

async::Future<void> InvitePage::loadInviteFlow() {
  auto alive = alive_;
  inviteLoading_ = true;
  inviteError_.reset();
  render();
  try {
    auto codes = co_await s_.client().getInviteCodes();
    auto user = co_await s_.client().getUserInfo();
    if (!*alive) co_return;
    inviteData_ = std::move(codes);
    userInfo_ = user.data;
    inviteLoading_ = false;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    inviteError_ = e.what();
    inviteLoading_ = false;
  }
  render();
}

void InvitePage::loadCommissionRecords() {
  runDetached(loadRecordsFlow());
}

async::Future<void> InvitePage::loadRecordsFlow() {
  auto alive = alive_;
  commissionLoading_ = true;
  commissionError_.reset();
  render();
  try {
    auto records = co_await s_.client().getCommissionRecords();
    if (!*alive) co_return;
    records_ = std::move(records);
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    commissionError_ = e.what();
  }
  commissionLoading_ = false;
  render();
}

void InvitePage::createInviteCodeThrottled() {
  runDetached(createFlow());
}

async::Future<void> InvitePage::createFlow() {
  auto alive = alive_;
  const Int now = nowUs(*s_.timers);
  if (lastCreateAt_ && now - *lastCreateAt_ < 3'000'000) {
    snack(shopText("createInviteCodeBusy"));
    co_return;
  }
  lastCreateAt_ = now;
  inviteLoading_ = true;
  inviteError_.reset();
  render();
  try {
    co_await s_.client().createInviteCode();
    co_await loadInviteFlow();
    if (!*alive) co_return;
    snack(shopText("createInviteCodeSuccess"));
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    inviteError_ = e.what();
    inviteLoading_ = false;
    render();
    snack(shopText("createInviteCodeFailed") + ": " + qs(e.what()));
  }
}

void InvitePage::copyInviteLink(const std::string& code) {
  const auto& config = s_.panel->config().currentRemoteConfig();
  if (!config) {
    snack(shopText("copyInviteCodeFailed") + ": " + shopText("cannotGetConfigError"));
    return;
  }
  const std::string text =
      config->inviteLink.empty() ? code : buildInviteLink(code, &config->inviteLink, std::nullopt);
  if (s_.setClipboard) s_.setClipboard(qs(text));
  snack(shopText("copyInviteCodeSuccess"));
}

void InvitePage::showInviteQrDialog(const std::string& code) {
  runDetached(qrFlow(code));
}

async::Future<void> InvitePage::qrFlow(std::string code) {
  auto alive = alive_;
  const auto& config = s_.panel->config().currentRemoteConfig();
  const std::string link =
      buildInviteLink(code, config ? &config->inviteLink : nullptr, s_.client().apiBaseUrl());
  ShopServices s = s_;
  QPointer<InvitePage> self(this);
  auto answer = controls::showAppModal<bool>(
      this, [&](QWidget* parent, const controls::ModalAnswer<bool>& a) {
        auto* body = new QWidget;
        body->setFixedWidth(300);
        auto* col = new QVBoxLayout(body);
        auto* area = new QFrame(body);
        area->setObjectName(QStringLiteral("inviteQrArea"));
        area->setFixedSize(232, 232);
        area->setStyleSheet(
            QStringLiteral("QFrame#inviteQrArea{background:white;border:1px solid rgba(0,0,0,0.2);"
                           "border-radius:12px;}"));
        auto* inner = new QVBoxLayout(area);
        inner->setContentsMargins(16, 16, 16, 16);
        auto* qr = new QrView(link, 200, area);
        qr->setObjectName(QStringLiteral("inviteQr"));
        inner->addWidget(qr);
        col->addWidget(area, 0, Qt::AlignHCenter);
        col->addSpacing(16);
        auto* hint = shopLabel(shopText("scanQrCodeOrSaveImage"), body);
        hint->setAlignment(Qt::AlignCenter);
        col->addWidget(hint);
        auto* cancel = dialogButton(shopText("cancel"), false);
        auto* save = dialogButton(QStringLiteral("") + shopText("save"), true);
        save->setAccessibleName(shopText("save"));
        QObject::connect(cancel, &QPushButton::clicked, [a] { a.dismiss(); });
        QPointer<QFrame> areaRef(area);
        QObject::connect(save, &QPushButton::clicked, [a, areaRef, s, code, self] {
          auto run = [](controls::ModalAnswer<bool> a, QPointer<QFrame> areaRef, ShopServices s,
                        std::string code, QPointer<InvitePage> self) -> async::Future<void> {
            co_await async::delay(*s.timers, 100);
            if (!areaRef || a.done()) co_return;
            QImage image(696, 696, QImage::Format_ARGB32);
            image.setDevicePixelRatio(3);
            image.fill(Qt::transparent);
            areaRef->render(&image);
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            if (bytes.isEmpty() || a.done()) co_return;
            const QString name = qs("invite_code_" + code + ".png");
            try {
              const QString dir = s.downloadsDirPath ? s.downloadsDirPath() : QString();
              std::optional<QString> path;
              if (s.chooseSavePath) path = co_await s.chooseSavePath(dir, name);
              if (path) profiles::writeBytesCreating(path->toStdString(), bytes.toStdString());
              if (!self || a.done()) co_return;
              a.dismiss();
              showSnack(self, s, shopText("save") + (path ? "成功" : "失败"));
            } catch (const std::exception& e) {
              if (!self || a.done()) co_return;
              a.dismiss();
              showSnack(self, s, shopText("save") + "失败: " + qs(e.what()));
            }
          };
          runDetached(run(a, areaRef, s, code, self));
        });
        auto* card = controls::makeDialogCard(parent, shopText("qrcode"), body, {cancel, save});
        card->setObjectName(QStringLiteral("inviteQrDialog"));
        return card;
      });
  co_await std::move(answer);
}

void InvitePage::startWithdraw() {
  runDetached(withdrawFlow());
}

async::Future<void> InvitePage::withdrawFlow() {
  auto alive = alive_;
  const Int now = nowUs(*s_.timers);
  if (lastWithdrawAt_ && now - *lastWithdrawAt_ < 2'000'000) {
    snack(shopText("operationTooFrequent"), 1000);
    co_return;
  }
  if (withdrawBusy_) co_return;
  lastWithdrawAt_ = now;
  withdrawBusy_ = true;
  render();
  try {
    const Json config = co_await s_.client().getCommConfig();
    if (!*alive) co_return;
    const auto it = config.find("withdraw_methods");
    if (it == config.end() || !it->is_array()) throw std::runtime_error("withdraw_methods");
    std::vector<std::string> methods;
    for (const Json& m : *it) methods.push_back(withdrawMethodText(m));
    if (methods.empty()) {
      snack(shopText("disableWithdraw"));
    } else {
      const Int balance = userInfo_ ? userInfo_->commissionBalance : 0;
      ShopServices s = s_;
      QPointer<InvitePage> self(this);
      auto answer = controls::showAppModal<bool>(
          this, [&](QWidget* parent, const controls::ModalAnswer<bool>& a) {
            auto* body = new QWidget;
            auto* col = new QVBoxLayout(body);
            col->addWidget(shopLabel(shopText("currentCommissionBalance") + ":" +
                                         qs(formatMoney(balance, s.currencySymbol())),
                                     body));
            auto* method = new QComboBox(body);
            method->setAccessibleName(shopText("collectionMethod"));
            for (const auto& m : methods) method->addItem(qs(m));
            col->addWidget(shopLabel(shopText("collectionMethod"), body));
            col->addWidget(method);
            auto* account = new QLineEdit(body);
            account->setPlaceholderText(shopText("collectionAccount"));
            account->setAccessibleName(shopText("collectionAccount"));
            auto* error = shopLabel({}, body);
            error->setObjectName(QStringLiteral("withdrawAccountError"));
            error->setStyleSheet(QStringLiteral("color:#B3261E;"));
            error->hide();
            col->addWidget(account);
            col->addWidget(error);
            auto* cancel = dialogButton(shopText("cancel"), false);
            auto* confirm = dialogButton(shopText("confirmWithdraw"), true);
            QObject::connect(account, &QLineEdit::textEdited, error, [error] { error->hide(); });
            QObject::connect(method, &QComboBox::currentIndexChanged, error,
                             [error] { error->hide(); });
            QObject::connect(cancel, &QPushButton::clicked, [a] { a.dismiss(); });
            QObject::connect(confirm, &QPushButton::clicked, body, [=] {
              const std::string acct = account->text().trimmed().toStdString();
              if (acct.empty()) {
                error->setText(shopText("pleaseInputCollectionAccount"));
                error->setAccessibleName(error->text());
                error->show();
                return;
              }
              onDialogAnswer(
                  s.client().withdrawCommission(acct, method->currentText().toStdString()),
                  self.data(), body, [a] { return !a.done(); }, {confirm, cancel},
                  [a, s, self] {
                    a.close(true);
                    showSnack(self, s, shopText("withdrawSubmit"));
                    self->loadInviteData();
                  },
                  [s, self](const QString& failure) {
                    // The withdrawal's failure reads ":" without a blank, as the service writes it.
                    showSnack(self, s,
                              shopText("withdrawFailed") +
                                  (failure.isEmpty() ? QString() : ":" + failure));
                  });
            });
            auto* card =
                controls::makeDialogCard(parent, shopText("withdraw"), body, {cancel, confirm});
            card->setObjectName(QStringLiteral("withdrawDialog"));
            return card;
          });
      co_await std::move(answer);
    }
  } catch (const std::exception& e) {
    if (*alive) snack(shopText("getWithdrawConfigFailed") + ":" + qs(e.what()));
  }
  if (!*alive) co_return;
  withdrawBusy_ = false;
  render();
}

void InvitePage::startTransfer() {
  runDetached(transferFlow());
}

async::Future<void> InvitePage::transferFlow() {
  auto alive = alive_;
  const Int now = nowUs(*s_.timers);
  if (lastTransferAt_ && now - *lastTransferAt_ < 2'000'000) {
    snack(shopText("operationTooFrequent"), 1000);
    co_return;
  }
  if (transferBusy_) co_return;
  lastTransferAt_ = now;
  transferBusy_ = true;
  render();
  const Int balance = userInfo_ ? userInfo_->commissionBalance : 0;
  ShopServices s = s_;
  QPointer<InvitePage> self(this);
  auto answer = controls::showAppModal<bool>(this, [&](QWidget* parent,
                                                       const controls::ModalAnswer<bool>& a) {
    auto* body = new QWidget;
    auto* col = new QVBoxLayout(body);
    col->addWidget(shopLabel(
        shopText("currentCommissionBalance") + ":" + qs(formatMoney(balance, s.currencySymbol())),
        body));
    auto* row = new QHBoxLayout;
    row->addWidget(shopLabel(qs(s.currencySymbol()), body));
    auto* amount = new QLineEdit(body);
    amount->setPlaceholderText(shopText("amountToTransfer"));
    amount->setAccessibleName(shopText("amountToTransfer"));
    row->addWidget(amount, 1);
    col->addLayout(row);
    auto* cancel = dialogButton(shopText("cancel"), false);
    auto* confirm = dialogButton(shopText("confirmTransfer"), true);
    QObject::connect(cancel, &QPushButton::clicked, [a] { a.dismiss(); });
    QObject::connect(confirm, &QPushButton::clicked, body, [=] {
      const auto parsed = parseTransferAmount(amount->text().toStdString(), balance);
      if (const auto* refused = std::get_if<AmountRefused>(&parsed)) {
        showSnack(self, s, shopText(refused->key));
        return;
      }
      onDialogAnswer(
          s.client().transferCommission(std::get<Int>(parsed)), self.data(), body,
          [a] { return !a.done(); }, {confirm, cancel},
          [a, s, self] {
            a.close(true);
            showSnack(self, s, shopText("transferSuccess"));
            self->loadInviteData();
          },
          [s, self](const QString& failure) {
            showSnack(
                self, s,
                shopText("transferFailed") + (failure.isEmpty() ? QString() : ": " + failure));
          });
    });
    auto* card =
        controls::makeDialogCard(parent, shopText("transferToBalance"), body, {cancel, confirm});
    card->setObjectName(QStringLiteral("transferDialog"));
    return card;
  });
  co_await std::move(answer);
  if (!*alive) co_return;
  transferBusy_ = false;
  render();
}

void InvitePage::render() {
  if (tabs_) tabIndex_ = tabs_->currentIndex();
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  tabs_ = nullptr;
  create_ = withdraw_ = transfer_ = nullptr;
  const std::string sym = s_.currencySymbol();
  const auto money = [&](Int c) { return qs(formatMoney(c, sym)); };
  if (QWidget* state = stateView(
          this, inviteLoading_, inviteError_, !inviteData_, shopText("noMessage"),
          [this] { loadInviteData(); }, QStringLiteral("inviteMessage"))) {
    content_ = state;
    layout()->addWidget(content_);
    return;
  }
  QVBoxLayout* col = nullptr;
  QWidget* scroll = scrollingColumn(this, col);
  DragGestures::install(scroll, [this] {
    loadInviteData();
    if (records_) loadCommissionRecords();
  });
  QWidget* inner = col->parentWidget();
  col->setSpacing(8);
  const auto tile = [&](QGridLayout* g, int r, int c, const char* key, const QString& value) {
    auto* box = new QFrame(inner);
    box->setObjectName(QStringLiteral("inviteTile"));
    box->setStyleSheet(QStringLiteral("QFrame#inviteTile{background:#F1F4FA;border-radius:8px;}"));
    auto* v = new QVBoxLayout(box);
    v->addWidget(shopLabel(shopText(key), box));
    auto* val = shopLabel(value, box, true);
    val->setObjectName(QString::fromLatin1(key) + "Value");
    v->addWidget(val);
    g->addWidget(box, r, c);
  };
  if (userInfo_) {
    auto* card = new QFrame(inner);
    auto* g = new QGridLayout(card);
    g->addWidget(shopLabel(shopText("accountInfo"), card, true), 0, 0, 1, 2);
    tile(g, 1, 0, "balance", money(userInfo_->balance));
    tile(g, 1, 1, "commissionBalance", money(userInfo_->commissionBalance));
    const bool can = userInfo_->commissionBalance != 0;
    transfer_ = new QPushButton(
        (transferBusy_ ? QStringLiteral("… ") : QStringLiteral("⇄ ")) + shopText("transfer"), card);
    transfer_->setAccessibleName(shopText("transfer"));
    transfer_->setEnabled(can && !transferBusy_);
    withdraw_ = new QPushButton(
        (withdrawBusy_ ? QStringLiteral("… ") : QStringLiteral("⇩ ")) + shopText("withdraw"), card);
    withdraw_->setAccessibleName(shopText("withdraw"));
    withdraw_->setEnabled(can && !withdrawBusy_);
    connect(transfer_, &QPushButton::clicked, this, [this] { startTransfer(); });
    connect(withdraw_, &QPushButton::clicked, this, [this] { startWithdraw(); });
    g->addWidget(transfer_, 2, 0);
    g->addWidget(withdraw_, 2, 1);
    col->addWidget(card);
  }
  {
    auto* card = new QFrame(inner);
    auto* g = new QGridLayout(card);
    const auto& stat = inviteData_->stat;
    g->addWidget(shopLabel(shopText("inviteStatistics"), card, true), 0, 0, 1, 2);
    tile(g, 1, 0, "inviteCount", QString::number(statEntry(stat, 0)));
    tile(g, 1, 1, "commissionRate", QString::number(statEntry(stat, 3)) + "%");
    tile(g, 2, 0, "totalCommission", money(statEntry(stat, 1)));
    tile(g, 2, 1, "pendingCommission", money(statEntry(stat, 2)));
    col->addWidget(card);
  }
  tabs_ = new QTabWidget(inner);
  tabs_->setFixedHeight(380);
  // Codes.
  auto* codesTab = new QWidget;
  auto* ccol = new QVBoxLayout(codesTab);
  auto* head = new QHBoxLayout;
  const auto& codes = inviteData_->codes;
  head->addWidget(shopLabel(shopText("inviteCodeList") + " (" + QString::number(codes.size()) + ")",
                            codesTab, true),
                  1);
  if (codes.size() < 10) {
    create_ = new QPushButton(QStringLiteral("+ ") + shopText("createInviteCode"), codesTab);
    create_->setAccessibleName(shopText("createInviteCode"));
    create_->setEnabled(!inviteLoading_);
    connect(create_, &QPushButton::clicked, this, [this] { createInviteCodeThrottled(); });
    head->addWidget(create_);
  }
  ccol->addLayout(head);
  if (codes.empty()) {
    auto* none = shopLabel(shopText("noInviteCode"), codesTab);
    none->setAlignment(Qt::AlignCenter);
    ccol->addWidget(none, 1);
  } else {
    auto* list = new QScrollArea(codesTab);
    list->setWidgetResizable(true);
    list->setFrameShape(QFrame::NoFrame);
    auto* listInner = new QWidget;
    auto* lcol = new QVBoxLayout(listInner);
    for (const auto& c : codes) {
      auto* row = new QFrame(listInner);
      row->setObjectName(QStringLiteral("inviteCodeCard"));
      auto* r = new QHBoxLayout(row);
      auto* left = new QVBoxLayout;
      auto* code = shopLabel(qs(c.code), row);
      QFont mono(QStringLiteral("monospace"));
      mono.setWeight(QFont::DemiBold);
      code->setFont(mono);
      left->addWidget(code);
      left->addWidget(shopLabel(QStringLiteral("◷ ") + panelTime(c.createdAt), row));
      r->addLayout(left, 1);
      auto* qr = new QPushButton(QStringLiteral("▦"), row);
      qr->setAccessibleName(shopText("qrcode") + " " + qs(c.code));
      auto* copy = new QPushButton(QStringLiteral("⧉"), row);
      copy->setAccessibleName(shopText("copy") + " " + qs(c.code));
      connect(qr, &QPushButton::clicked, this, [this, code = c.code] { showInviteQrDialog(code); });
      connect(copy, &QPushButton::clicked, this, [this, code = c.code] { copyInviteLink(code); });
      r->addWidget(qr);
      r->addWidget(copy);
      lcol->addWidget(row);
    }
    lcol->addStretch(1);
    list->setWidget(listInner);
    ccol->addWidget(list, 1);
  }
  tabs_->addTab(codesTab, shopText("inviteCodeList"));
  // Records.
  auto* recordsTab = new QWidget;
  auto* rcol = new QVBoxLayout(recordsTab);
  if (commissionLoading_) {
    rcol->addWidget(shopLabel(QStringLiteral("…"), recordsTab));
  } else if (commissionError_) {
    rcol->addWidget(shopLabel(qs(*commissionError_), recordsTab));
    auto* retry = new QPushButton(QStringLiteral("⟳ ") + shopText("retry"), recordsTab);
    retry->setAccessibleName(shopText("retry"));
    connect(retry, &QPushButton::clicked, this, [this] { loadCommissionRecords(); });
    rcol->addWidget(retry, 0, Qt::AlignHCenter);
  } else if (records_ && !records_->data.empty()) {
    rcol->addWidget(shopLabel(
        shopText("commissionRecords") + " (" + QString::number(records_->data.size()) + ")",
        recordsTab, true));
    for (const auto& r : records_->data) {
      auto* row = new QFrame(recordsTab);
      row->setObjectName(QStringLiteral("commissionRecord"));
      auto* g = new QGridLayout(row);
      g->addWidget(shopLabel(QStringLiteral("◷ ") + panelTime(r.createdAt), row), 0, 0, 1, 2);
      g->addWidget(shopLabel(shopText("orderAmount") + " " + money(r.orderAmount), row), 1, 0);
      g->addWidget(shopLabel(shopText("commissionAmount") + " " + money(r.getAmount), row), 1, 1);
      rcol->addWidget(row);
    }
  } else {
    auto* none = shopLabel(shopText("noCommissionRecords"), recordsTab);
    none->setAlignment(Qt::AlignCenter);
    rcol->addWidget(none);
  }
  rcol->addStretch(1);
  tabs_->addTab(recordsTab, shopText("commissionRecords"));
  tabs_->setCurrentIndex(tabIndex_);
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    tabIndex_ = index;
    if (index == 1 && !records_ && !commissionLoading_) loadCommissionRecords();
  });
  col->addWidget(tabs_);
  col->addStretch(1);
  content_ = scroll;
  layout()->addWidget(content_);
}

void openInvitePage(QWidget* context, const ShopServices& services) {
  openSheetPage(context, shopText("inviteCodeManagement"),
                [&services](const controls::ModalAnswer<bool>& a) {
                  auto* page = new InvitePage(services, a);
                  auto* refresh = controls::makeActionButton(U'⟳', shopText("refresh"));
                  QObject::connect(refresh, &QToolButton::clicked, page, [page] {
                    if (page->inviteLoading()) return;
                    page->loadInviteData();
                    if (page->records()) page->loadCommissionRecords();
                  });
                  return SheetPage{page, {refresh}};
                });
}

}  // namespace tessik::app::shop
