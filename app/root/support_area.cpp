// Support on the root: the account centre's Traffic detail and My tickets rows open the
// traffic log and the ticket pages, on the page timers and the application's activity; its
// Online customer service row opens the Chatwoot, Salesmartly or Crisp chat the link names.
#include <QDateTime>

#include "account/account_logic.h"
#include "account/account_page_openers.h"
#include "account/account_services.h"
#include "account/chat/chat_common.h"
#include "account/support/support_services.h"
#include "account/support/ticket_pages.h"
#include "account/support/traffic_log_page.h"
#include "model/timers.h"
#include "panel/app_http.h"
#include "root/app_root.h"
#include "root/areas.h"
#include "shop/shop_widgets.h"
#include "web/web_pages.h"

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
        web::ChatPageRequest r;
        chat::ChatServices& cs = r.services;
        cs.preferences = panel->client().preferences();
        cs.secrets = panel->client().secrets();
        cs.timers = timers;
        cs.currencySymbol = panel->session().currencySymbol();
        cs.nowMs = [] { return Int{QDateTime::currentMSecsSinceEpoch()}; };
        cs.askDevice = chat::deviceQuestionOver(c.from);
        r.user = panel->session().userInfo();
        r.subscription = panel->session().subscribeInfo();
        if (link.kind == account::CustomerServiceLink::Kind::chatwoot) {
          r.kind = web::ChatPageRequest::Kind::chatwoot;
          r.base = link.base;
          r.token = link.token;
        } else if (link.kind == account::CustomerServiceLink::Kind::salesmartly) {
          r.kind = web::ChatPageRequest::Kind::salesmartly;
          r.token = link.token;
        } else {
          // Crisp: the configured value is the website id.
          r.kind = web::ChatPageRequest::Kind::crisp;
          r.token = c.link;
          r.appVersion = panel::appVersion();
        }
        shop::openSheetPage(c.from, account::pageText("onlineCustomerService"),
                            [&](const controls::ModalAnswer<bool>&) {
                              // The chats run on the web module, loaded on the first opening.
                              QString error;
                              web::WebPages* pages = web::webPages(&error);
                              QWidget* page =
                                  pages ? pages->chatPage(r) : web::webPagesUnavailablePage(error);
                              return shop::SheetPage{page, {}};
                            });
        return true;
      });
}

}  // namespace tessik::app::root
