// Support on the root: the account centre's Traffic detail and My tickets rows open the
// traffic log and the ticket pages, on the page timers and the application's activity; its
// Online customer service row opens the Chatwoot or Salesmartly chat for their links.
#include <QDateTime>

#include "account/account_logic.h"
#include "account/account_page_openers.h"
#include "account/account_services.h"
#include "account/chat/chat_pages.h"
#include "account/support/support_services.h"
#include "account/support/ticket_pages.h"
#include "account/support/traffic_log_page.h"
#include "model/timers.h"
#include "root/app_root.h"
#include "root/areas.h"
#include "shop/shop_widgets.h"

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
    return true;
  });
  account::setAccountPageOpener("myTickets", [s](const account::AccountPageContext& c) {
    support::openTicketList(c.from, s, c.redraw);
    return true;
  });
  panel::PanelServices* panel = &root.panel();
  auto timers = s.timers;
  account::setAccountPageOpener(
      "onlineCustomerService", [panel, timers](const account::AccountPageContext& c) {
        const account::CustomerServiceLink link = account::parseCustomerServiceLink(c.link);
        const bool chatwoot = link.kind == account::CustomerServiceLink::Kind::chatwoot;
        if (!chatwoot && link.kind != account::CustomerServiceLink::Kind::salesmartly) return false;
        chat::ChatServices cs;
        cs.preferences = panel->client().preferences();
        cs.secrets = panel->client().secrets();
        cs.timers = timers;
        cs.currencySymbol = panel->session().currencySymbol();
        cs.nowMs = [] { return Int{QDateTime::currentMSecsSinceEpoch()}; };
        cs.askDevice = chat::deviceQuestionOver(c.from);
        const auto user = panel->session().userInfo();
        const auto subscription = panel->session().subscribeInfo();
        shop::openSheetPage(c.from, account::pageText("onlineCustomerService"),
                            [&](const controls::ModalAnswer<bool>&) {
                              QWidget* page =
                                  chatwoot ? static_cast<QWidget*>(new chat::ChatwootChatPage(
                                                 cs, link.base, link.token, user, subscription))
                                           : new chat::SalesmartlyChatPage(cs, link.token, user);
                              return shop::SheetPage{page, {}};
                            });
        return true;
      });
}

}  // namespace tessik::app::root
