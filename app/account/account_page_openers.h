#pragma once

// The pages of other areas that the account centre's rows open, by the row's title key
// ("trafficDetail", "myTickets", "onlineCustomerService", ...): each area hands its opener
// over once from its area file; a key without one keeps the empty titled sheet.
//
// Threads: the event loop's thread.

#include <QWidget>
#include <functional>
#include <string>

namespace tessik::app::account {

struct AccountPageContext {
  QWidget* from = nullptr;
  // Draws the account centre's rows again (the badges changed).
  std::function<void()> redraw;
  // The customer-service value as configured (the chat pages).
  std::string link;
};
// False when it does not open this one (the empty titled sheet then stands in).
using AccountPageOpener = std::function<bool(const AccountPageContext&)>;

void setAccountPageOpener(const std::string& titleKey, AccountPageOpener opener);
// False when no area opens the key, or its opener declined.
bool openAccountPage(const std::string& titleKey, const AccountPageContext& context);

}  // namespace tessik::app::account
