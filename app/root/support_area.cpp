// Support on the root: the account centre's Traffic detail and My tickets rows open the
// traffic log and the ticket pages, on the page timers and the application's activity; its
// Online customer service row opens the Chatwoot, Salesmartly or Crisp chat the link names.
#include <QDateTime>

#include "account/account_logic.h"
#include "account/account_page_openers.h"
#include "account/account_services.h"
#include "account/chat/chat_pages.h"
#include "account/support/support_services.h"
#include "account/support/ticket_pages.h"
#include "account/support/traffic_log_page.h"
#include "model/timers.h"
#include "panel/app_http.h"
#include "root/app_root.h"
#include "root/areas.h"
#include "shop/shop_widgets.h"

namespace tessik::app::root {

void installSupport(AppRoot& root) {
  support::SupportServices s;
  s.panel = &root.panel();
  s.timers = makeEventLoopTimers();
  s.activity = root.activity();
  root.keep(s.timers);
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
        // A format error or no value: the account centre's own snack and empty sheet.
        if (link.kind == account::CustomerServiceLink::Kind::none ||
            link.kind == account::CustomerServiceLink::Kind::formatError)
          return false;
        chat::ChatServices cs;
        cs.preferences = panel->client().preferences();
        cs.secrets = panel->client().secrets();
        cs.timers = timers;
        cs.currencySymbol = panel->session().currencySymbol();
        cs.nowMs = [] { return Int{QDateTime::currentMSecsSinceEpoch()}; };
        cs.askDevice = chat::deviceQuestionOver(c.from);
        const auto user = panel->session().userInfo();
        const auto subscription = panel->session().subscribeInfo();
        shop::openSheetPage(
            c.from, account::pageText("onlineCustomerService"),
            [&](const controls::ModalAnswer<bool>&) {
              QWidget* page = nullptr;
              if (link.kind == account::CustomerServiceLink::Kind::chatwoot) {
                page = new chat::ChatwootChatPage(cs, link.base, link.token, user, subscription);
              } else if (link.kind == account::CustomerServiceLink::Kind::salesmartly) {
                page = new chat::SalesmartlyChatPage(cs, link.token, user);
              } else {
                // Crisp: the configured value is the website id.
                page = new chat::CrispChatPage(cs, c.link, user, subscription, panel::appVersion());
              }
              return shop::SheetPage{page, {}};
            });
        return true;
      });
}

}  // namespace tessik::app::root
