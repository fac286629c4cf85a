#include "account/gift_card_section.h"

#include <QVBoxLayout>

#include "account/account_logic.h"
#include "panel/panel_client.h"
#include "ui/language_change.h"
#include "ui/theme.h"

namespace tessik::app::account {
namespace {

constexpr char32_t kGiftGlyph = 0xE8F6;
constexpr char32_t kExpandGlyph = 0xE5CF;
constexpr char32_t kCollapseGlyph = 0xE5CE;
constexpr char32_t kRedeemGlyph = 0xE8B0;

}  // namespace

GiftCardSection::GiftCardSection(Options options, QWidget* parent)
    : QWidget(parent), o_(std::move(options)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  header_ = new QToolButton(this);
  header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header_->setAutoRaise(true);
  header_->setIcon(ui::theme::glyphIcon(kGiftGlyph));
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  column->addWidget(header_);
  body_ = new QWidget(this);
  auto* bodyColumn = new QVBoxLayout(body_);
  bodyColumn->setContentsMargins(16, 8, 16, 12);
  bodyColumn->setSpacing(12);
  code_ = new QLineEdit(body_);
  code_->setClearButtonEnabled(true);
  redeem_ = new QPushButton(ui::theme::glyphIcon(kRedeemGlyph), {}, body_);
  redeem_->setDefault(true);
  bodyColumn->addWidget(code_);
  bodyColumn->addWidget(redeem_);
  column->addWidget(body_);
  connect(header_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
  connect(redeem_, &QPushButton::clicked, this,
          [this] { runDetached(redeemGiftCardFromDialog()); });
  connect(code_, &QLineEdit::returnPressed, this,
          [this] { runDetached(redeemGiftCardFromDialog()); });
  ui::onLanguageChange(this, [this] { refresh(); });
  refresh();
}

GiftCardSection::~GiftCardSection() {
  *alive_ = false;
}

void GiftCardSection::setExpanded(bool expanded) {
  expanded_ = expanded;
  refresh();
}

void GiftCardSection::refresh() {
  header_->setText(pageText("redeemGiftCard"));
  header_->setAccessibleName(pageText("redeemGiftCard"));
  code_->setPlaceholderText(pageText("pleaseInputGiftCardCode"));
  code_->setAccessibleName(pageText("pleaseInputGiftCardCode"));
  redeem_->setText(pageText("redeem"));
  redeem_->setEnabled(!submitting_);
  body_->setVisible(expanded_);
  header_->setToolTip({});
  header_->setArrowType(Qt::NoArrow);
  header_->setIcon(ui::theme::glyphIcon(expanded_ ? kCollapseGlyph : kExpandGlyph));
}

async::Future<void> GiftCardSection::redeemGiftCardFromDialog() {
  auto alive = alive_;
  if (submitting_) co_return;
  const std::string code = code_->text().trimmed().toStdString();
  if (code.empty()) {
    if (o_.snack) o_.snack(pageText("pleaseInputGiftCardCode"));
    co_return;
  }
  submitting_ = true;
  refresh();
  std::optional<std::string> failure;
  try {
    panel::PanelApiClient& client = o_.panel->client();
    const Int mode = o_.exchangeMode ? o_.exchangeMode() : 0;
    if (mode == 2) {
      co_await client.redeemGiftCardByCode(code);
    } else {
      co_await client.redeemGiftCard(code);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!*alive) co_return;
  if (failure) {
    if (o_.snack) o_.snack(QString::fromStdString(withoutExceptionWord(*failure)));
  } else {
    if (o_.snack) o_.snack(pageText("redeemGiftCardSuccess"));
    code_->clear();
    if (o_.onRedeemed) o_.onRedeemed();
  }
  if (!*alive) co_return;
  submitting_ = false;
  refresh();
}

}  // namespace tessik::app::account
