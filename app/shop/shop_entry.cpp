#include "shop/shop_entry.h"

#include "shop/invite_page.h"
#include "shop/plan_pages.h"

namespace tessik::app::shop {

namespace {
std::optional<ShopServices>& held() {
  static std::optional<ShopServices> services;
  return services;
}
}  // namespace

void setShopServices(ShopServices services) {
  held() = std::move(services);
}

const ShopServices* shopServices() {
  return held() ? &*held() : nullptr;
}

void openPlansPage() {
  if (held() && held()->setPageLabel) held()->setPageLabel(PageLabel::plans);
}

void openPlanPurchase(QWidget* context, const panel::PlanDetail& plan, bool forReset) {
  if (held() && context) openPlanPurchasePage(context, *held(), plan, forReset);
}

void openPlanPurchaseById(QWidget* context, Int planId, bool forReset) {
  if (!held() || !context) return;
  const ShopServices s = *held();
  QPointer<QWidget> ctx(context);
  s.client().fetchPlanDetail(planId).then([s, ctx,
                                           forReset](const async::Future<panel::PlanDetail>& f) {
    if (!ctx) {
      if (f.failed()) f.ignoreFailure();
      return;
    }
    if (f.failed()) {
      showSnack(
          ctx, s,
          shopText("gettingPlanInfoFailed") + ": " + QString::fromStdString(failureText(f.error())),
          4000, SnackTone::failure);
      return;
    }
    openPlanPurchasePage(ctx, s, f.get(), forReset);
  });
}

void openOrders(QWidget* context) {
  if (held() && context) openOrdersPage(context, *held());
}

void openInvitations(QWidget* context) {
  if (held() && context) openInvitePage(context, *held());
}

void toggleAccountRefresh() {
  if (held() && held()->toggleAccountRefresh) held()->toggleAccountRefresh();
}

}  // namespace tessik::app::shop
