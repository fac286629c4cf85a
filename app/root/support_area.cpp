// Support on the root: the account centre's Traffic detail and My tickets rows open the
// traffic log and the ticket pages, on the page timers and the application's activity.
#include "account/account_page_openers.h"
#include "account/support/support_services.h"
#include "account/support/ticket_pages.h"
#include "account/support/traffic_log_page.h"
#include "model/timers.h"
#include "root/app_root.h"
#include "root/areas.h"

namespace tessik::app::root {

void installSupport(AppRoot& root) {
  support::SupportServices s;
  s.panel = &root.panel();
  s.timers = makeEventLoopTimers();
  s.activity = support::AppActivity::ofApplication();
  root.keep(s.timers);
  root.keep(s.activity);
  account::setAccountPageOpener("trafficDetail", [s](const account::AccountPageContext& c) {
    support::openTrafficLog(c.from, s);
  });
  account::setAccountPageOpener("myTickets", [s](const account::AccountPageContext& c) {
    support::openTicketList(c.from, s, c.redraw);
  });
}

}  // namespace tessik::app::root
