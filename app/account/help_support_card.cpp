#include "account/help_support_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "ui/link_launcher.h"
#include "ui/theme.h"

namespace tessik::app::account {
namespace {

struct HelpRowLook {
  const char* titleKey;
  char32_t glyph;
};

HelpRowLook lookOf(HelpRow row) {
  switch (row) {
    case HelpRow::orders:
      return {"orders", 0xE8B0};
    case HelpRow::trafficDetail:
      return {"trafficDetail", 0xE6E1};
    case HelpRow::myTickets:
      return {"myTickets", 0xE8D3};
    case HelpRow::onlineCustomerService:
      return {"onlineCustomerService", 0xE0C6};
    case HelpRow::officialWebsite:
      return {"officialWebsite", 0xE894};
    case HelpRow::joinGroup:
      return {"joinGroup", 0xE7EF};
    case HelpRow::inviteManagement:
      return {"inviteCodeManagement", 0xE7FE};
    case HelpRow::knowledgeCenter:
      return {"knowledgeCenter", 0xE0E0};
    case HelpRow::giftCard:
      return {"redeemGiftCard", 0xE8F6};
    case HelpRow::changePassword:
      return {"changePassword", 0xE897};
    case HelpRow::toolsSettings:
      return {"tools", 0xE8B8};
  }
  return {"", 0xE000};
}

}  // namespace

std::vector<HelpRow> helpRowsFor(const std::optional<RemoteAppConfig>& config, bool mobile) {
  std::vector<HelpRow> rows{HelpRow::orders};
  if (!config || config->trafficDetails != 0) rows.push_back(HelpRow::trafficDetail);
  if (!config || config->onlineTicket != 0) rows.push_back(HelpRow::myTickets);
  if (config && !config->crisp.empty()) rows.push_back(HelpRow::onlineCustomerService);
  if (config && !config->hostSource.empty()) rows.push_back(HelpRow::officialWebsite);
  if (config && !config->customer.empty()) rows.push_back(HelpRow::joinGroup);
  rows.push_back(HelpRow::inviteManagement);
  if (!config || config->knowledgeCenter != 0) rows.push_back(HelpRow::knowledgeCenter);
  if (config && config->exchange != 0) rows.push_back(HelpRow::giftCard);
  rows.push_back(HelpRow::changePassword);
  if (mobile) rows.push_back(HelpRow::toolsSettings);
  return rows;
}

std::string badgeText(std::optional<Int> count) {
  if (!count || *count < 1) return "";
  return *count >= 100 ? "99+" : std::to_string(*count);
}

bool showsReplyDot(bool replyFlag, std::optional<Int> count) {
  return replyFlag && !(count && *count >= 1);
}

ConfigLink configLinkFor(const std::optional<RemoteAppConfig>& config, const std::string& kind) {
  if (!config) return {"", l10nText("cannotGetConfigError")};
  if (kind == "website") {
    if (config->hostSource.empty()) return {"", l10nText("cannotGetOfficialWebsiteUrl")};
    return {config->hostSource, ""};
  }
  if (kind == "group") {
    if (config->customer.empty()) return {"", l10nText("cannotGetGroupUrl")};
    return {config->customer, ""};
  }
  return {"", l10nText("unknownLinkType")};
}

HelpSupportCard::HelpSupportCard(Options options, QWidget* parent)
    : QWidget(parent), o_(std::move(options)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 4);
  auto* title = new QLabel(pageText("helpAndSupport"), this);
  QFont bold = title->font();
  bold.setWeight(QFont::Bold);
  title->setFont(bold);
  title->setContentsMargins(16, 10, 16, 6);
  column->addWidget(title);
  list_ = new QWidget(this);
  new QVBoxLayout(list_);
  list_->layout()->setContentsMargins(0, 0, 0, 0);
  list_->layout()->setSpacing(0);
  column->addWidget(list_);
  if (o_.giftCard) o_.giftCard->setParent(list_);
  rebuild();
}

void HelpSupportCard::rebuild() {
  rows_ = helpRowsFor(o_.config ? o_.config() : std::nullopt, o_.mobile && o_.mobile());
  auto* layout = static_cast<QVBoxLayout*>(list_->layout());
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget(); w && w != o_.giftCard) w->deleteLater();
    delete item;
  }
  if (o_.giftCard) o_.giftCard->hide();
  for (HelpRow row : rows_) {
    if (row == HelpRow::giftCard) {
      if (o_.giftCard) {
        layout->addWidget(o_.giftCard);
        o_.giftCard->show();
      }
      continue;
    }
    const HelpRowLook look = lookOf(row);
    QString title = pageText(look.titleKey);
    if (row == HelpRow::toolsSettings) title += pageText("settings");
    auto* button = new QPushButton(list_);
    button->setFlat(true);
    button->setAccessibleName(title);
    auto* line = new QHBoxLayout(button);
    line->setContentsMargins(16, 13, 16, 13);
    auto* icon = new QLabel(button);
    icon->setPixmap(ui::theme::glyphIcon(look.glyph).pixmap(20));
    line->addWidget(icon);
    line->addSpacing(14);
    line->addWidget(new QLabel(title, button), 1);
    std::optional<Int> count;
    bool reply = false;
    if (row == HelpRow::orders && o_.pendingOrders) count = o_.pendingOrders();
    if (row == HelpRow::myTickets) {
      if (o_.openTickets) count = o_.openTickets();
      reply = o_.ticketReply && o_.ticketReply();
    }
    if (showsReplyDot(reply, count)) {
      auto* dot = new QLabel(QStringLiteral("\u25CF"), button);
      dot->setAccessibleName(QStringLiteral("reply"));
      dot->setStyleSheet(QStringLiteral("color: #BA1A1A;"));
      line->addWidget(dot);
    }
    if (const std::string badge = badgeText(count); !badge.empty()) {
      auto* b = new QLabel(QString::fromStdString(badge), button);
      b->setAccessibleName(QStringLiteral("badge"));
      b->setStyleSheet(QStringLiteral(
          "background: #BA1A1A; color: white; font-weight: bold; border-radius: 9px; "
          "padding: 1px 6px;"));
      line->addWidget(b);
    }
    if (row == HelpRow::inviteManagement && o_.commissionText) {
      if (const std::string text = o_.commissionText(); !text.empty())
        line->addWidget(new QLabel(QString::fromStdString(text), button));
    }
    line->addWidget(new QLabel(QStringLiteral("\u203A"), button));
    button->setMinimumHeight(46);
    layout->addWidget(button);
    connect(button, &QPushButton::clicked, this, [this, row, look] {
      switch (row) {
        case HelpRow::onlineCustomerService:
          if (o_.openCustomerService) o_.openCustomerService();
          return;
        case HelpRow::officialWebsite:
          openConfigLink("website");
          return;
        case HelpRow::joinGroup:
          openConfigLink("group");
          return;
        case HelpRow::myTickets:
          if (o_.clearTicketReply) o_.clearTicketReply();
          rebuild();
          break;
        default:
          break;
      }
      if (o_.openPage) o_.openPage(look.titleKey);
    });
  }
}

void HelpSupportCard::openConfigLink(const std::string& kind) {
  const ConfigLink link = configLinkFor(o_.config ? o_.config() : std::nullopt, kind);
  if (!link.failure.empty()) {
    if (o_.snack) o_.snack(link.failure);
    return;
  }
  // The address comes from the panel: only web and mail links leave the app.
  if (ui::LinkLauncher::instance().open(QString::fromStdString(link.address)) ==
      ui::LinkOpenResult::refused) {
    if (o_.snack) o_.snack(l10nText("unableToOpenLink"));
  }
}

}  // namespace tessik::app::account
