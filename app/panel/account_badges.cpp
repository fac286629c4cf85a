#include "panel/account_badges.h"

namespace tessik::app::panel {

void AccountBadges::reset() {
  ticketReplyFlag.set(false);
  openTicketCount.set(-1);
  pendingOrderCount.set(-1);
}

void AccountBadges::publishUserStat(const std::vector<Int>& stat, bool ticketsShown) {
  if (stat.empty()) return;
  pendingOrderCount.set(stat[0]);
  if (ticketsShown && stat.size() > 1) openTicketCount.set(stat[1]);
}

}  // namespace tessik::app::panel
