#pragma once

// The account centre's help-and-support card: the account's service pages, the support links
// of the remote configuration and, on the mobile layout, the tools and settings, each row shown
// as the configuration says, Orders and My tickets with their badges. Pages that live in other
// areas open through `openPage` with their title.
//
// Threads: the event loop's thread.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/panel_records.h"

namespace tessik::app::account {

enum class HelpRow {
  orders,
  trafficDetail,
  myTickets,
  onlineCustomerService,
  officialWebsite,
  joinGroup,
  inviteManagement,
  knowledgeCenter,
  giftCard,
  changePassword,
  toolsSettings,
};

// The rows in their order for the configuration (none: not loaded) and the layout.
std::vector<HelpRow> helpRowsFor(const std::optional<RemoteAppConfig>& config, bool mobile);
// A badge's text: nothing below 1, "99+" from 100.
std::string badgeText(std::optional<Int> count);
// The red dot: the reply flag without a count of at least 1.
bool showsReplyDot(bool replyFlag, std::optional<Int> count);

// The website ("website": "host_source") or group ("group": "Customer") address, or the text
// of why there is none.
struct ConfigLink {
  std::string address;
  std::string failure;
};
ConfigLink configLinkFor(const std::optional<RemoteAppConfig>& config, const std::string& kind);

class HelpSupportCard : public QWidget {
 public:
  struct Options {
    std::function<std::optional<RemoteAppConfig>()> config;
    std::function<bool()> mobile;
    std::function<std::optional<Int>()> pendingOrders;
    std::function<std::optional<Int>()> openTickets;
    std::function<bool()> ticketReply;
    std::function<void()> clearTicketReply;
    // The trailing text of Invite management ("" until the user info is loaded).
    std::function<std::string()> commissionText;
    // Opens a page of another area by its title key.
    std::function<void(const std::string& titleKey)> openPage;
    std::function<void()> openCustomerService;
    std::function<void(const std::string&)> snack;
    // The gift-card row, owned by the card once given.
    QWidget* giftCard = nullptr;
  };
  HelpSupportCard(Options options, QWidget* parent = nullptr);
  // Builds the rows again (configuration, layout or badges changed).
  void rebuild();
  const std::vector<HelpRow>& rows() const { return rows_; }

 private:
  void openConfigLink(const std::string& kind);
  Options o_;
  std::vector<HelpRow> rows_;
  QWidget* list_ = nullptr;
};

}  // namespace tessik::app::account
