#pragma once

// The shop's entry points for the rest of the app (the account centre, the home card, the
// lead's wiring): the plans page, the purchase page for a plan, the orders and invitations
// pages, and the account refresh trigger. The shop's area file hands over the services once.
//
// Threads: the event loop's thread.

#include <QWidget>

#include "panel/panel_replies.h"
#include "shop/shop_services.h"

namespace tessik::app::shop {

void setShopServices(ShopServices services);
// None before the shop's area was installed.
const ShopServices* shopServices();

// Shows the plans page in the home shell.
void openPlansPage();
// The purchase page of a plan over `context`; `forReset` preselects the traffic reset package.
void openPlanPurchase(QWidget* context, const panel::PlanDetail& plan, bool forReset = false);
// Fetches the plan's detail first (the home card knows only the plan's id); a failure is a
// red snack.
void openPlanPurchaseById(QWidget* context, Int planId, bool forReset = false);
void openOrders(QWidget* context);
void openInvitations(QWidget* context);
// Makes the account centre and the home card reload the account and the subscription.
void toggleAccountRefresh();

}  // namespace tessik::app::shop
