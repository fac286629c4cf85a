// Support on the root: the account centre's Traffic detail and My tickets rows open the
// traffic log and the ticket pages, on the page timers and the application's activity; its
// Online customer service row, and the sign-in page's customer-service button, open the
// Chatwoot, Salesmartly or Crisp chat the link names.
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
  // The chat the link names; on the sign-in page nobody is signed in, so the chat gets no
  // user or subscription data.
  const auto opener = [panel, timers](bool signedIn) {
    return [panel, timers, signedIn](const account::AccountPageContext& c) {
      const account::CustomerServiceLink link = account::parseCustomerServiceLink(c.link);
      // A format error or no value: the page's own snack.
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
      std::optional<panel::UserInfo> user;
      std::optional<SubscribeInfo> subscription;
      if (signedIn) {
        user = panel->session().userInfo();
        subscription = panel->session().subscribeInfo();
      }
      shop::openSheetPage(
          c.from, account::pageText("onlineCustomerService"),
          [&](const controls::ModalAnswer<bool>&) -> shop::SheetPage {
            // The chats' web engine runs in the web host's process, started with the first.
            switch (link.kind) {
              case account::CustomerServiceLink::Kind::chatwoot:
                return {new chat::ChatwootChatPage(cs, link.base, link.token, user, subscription),
                        {}};
              case account::CustomerServiceLink::Kind::salesmartly:
                return {new chat::SalesmartlyChatPage(cs, link.token, user), {}};
              default:
                // Crisp: the configured value is the website id.
                return {
                    new chat::CrispChatPage(cs, c.link, user, subscription, panel::appVersion()),
                    {}};
            }
          });
      return true;
    };
  };
  account::setAccountPageOpener("onlineCustomerService", opener(true));
  account::setAccountPageOpener("loginCustomerService", opener(false));
}

}  // namespace tessik::app::root
