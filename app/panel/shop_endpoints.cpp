// The shop, invitation and commission operations of the panel client.
#include <QUrl>

#include "model/app_log.h"
#include "model/record.h"
#include "panel/endpoint_util.h"
#include "panel/panel_client.h"
#include "panel/panel_texts.h"

namespace tessik::app::panel {

using namespace endpoint;

namespace {

[[noreturn]] void rethrowDescribed(std::exception_ptr failure, const char* prefixKey) {
  std::rethrow_exception(describePanelError(failure, panelText(prefixKey)));
}

// The trade number is the panel's, but it goes into our query: percent-encoded, so a number
// holding "&" or "#" cannot add parameters or cut the query.
std::string encoded(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

constexpr const char* kPlanMissing = "订阅计划不存在";

}  // namespace

async::Future<PlanResponse> PanelApiClient::fetchPlans() {
  return limitedCall<PlanResponse>([this](SharedCancelToken cancel) -> async::Future<PlanResponse> {
    requireToken("notLoggedInCannotGetData");
    HttpRequest request = get("/user/plan/fetch", false);
    request.cancel = std::move(cancel);
    request.plainText = true;
    const HttpResponse r = co_await send(std::move(request));
    // Read from the bytes: a plan list runs to megabytes, and no tree of it is built.
    co_return PlanResponse::fromText(r.body.is_string() ? r.body.get_ref<const std::string&>()
                                                        : std::string());
  });
}

async::Future<PlanDetail> PanelApiClient::fetchPlanDetail(Int planId) {
  return limitedCall<PlanDetail>(
      [this, planId](SharedCancelToken cancel) -> async::Future<PlanDetail> {
        requireToken("notLoggedInCannotGetData");
        HttpRequest request = get("/user/plan/fetch?id=" + std::to_string(planId), false);
        request.cancel = std::move(cancel);
        const HttpResponse r = co_await send(std::move(request));
        if (r.status == 200) {
          const Json* d = entry(r, "data");
          if (!isNull(d)) {
            if (!d->is_object()) failKey("parsePlanDetailFailed");
            co_return PlanDetail::fromJson(*d, panelText("parseFailed"));
          }
          const Json* m = entry(r, "message");
          if (m && textForm(*m) == kPlanMissing) fail(kPlanMissing);
          failKey("getPlanDetailFailedFormatError");
        }
        if (r.body.is_object()) {
          const Json* m = at(r.body, "message");
          if (m && *m == Json(kPlanMissing)) fail(kPlanMissing);
        }
        fail(panelText("getPlanDetailFailed") + ": " + std::to_string(r.status));
      });
}

async::Future<OrderResponse> PanelApiClient::getOrders() {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetOrder");
    const HttpResponse r = co_await send(get("/user/order/fetch", false));
    if (refusal(r)) fail(messageText(r));
    if (success(r)) co_return ::tessik::app::fromJson<OrderResponse>(r.body);
    failKey("getOrderDataFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getOrderDataFailed");
}

async::Future<OrderDetail> PanelApiClient::getOrderDetail(std::string tradeNo) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetOrderDetail");
    const HttpResponse r =
        co_await send(get("/user/order/detail?trade_no=" + encoded(tradeNo), true));
    if (refusalOrStatus(r)) fail(messageText(r));
    if (success(r)) co_return OrderDetail::fromJson(*entry(r, "data"));
    failKey("getOrderDetailFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getOrderDetailFailed");
}

async::Future<Int> PanelApiClient::checkOrder(std::string tradeNo) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotCheckOrderStatus");
    const HttpResponse r =
        co_await send(get("/user/order/check?trade_no=" + encoded(tradeNo), false));
    if (refusal(r)) fail(messageText(r));
    if (success(r)) {
      const Json* d = entry(r, "data");
      if (d->is_number_integer()) co_return d->get<Int>();
      const Json text(textForm(*d));
      co_return toIntOrNull(text).value_or(0);
    }
    failKey("checkOrderStatusFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "checkOrderStatusFailed");
}

async::Future<std::string> PanelApiClient::saveOrder(Int planId, std::string period,
                                                     std::optional<std::string> couponCode) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotCreateOrder");
    const HttpResponse r =
        co_await send(form("POST", "/user/order/save",
                           fieldsOf("period", period, "plan_id", std::to_string(planId),
                                    "coupon_code", couponCode.value_or("")),
                           true));
    if (refusalOrStatus(r)) fail(messageText(r));
    if (success(r)) co_return textForm(*entry(r, "data"));
    failKey("createOrderFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const TransportFailure& f) {
    if (f.response && f.response->body.is_object()) {
      const Json* m = at(f.response->body, "message");
      if (m && !m->is_null() && !textForm(*m).empty()) fail(textForm(*m));
    }
    failKey("createOrderFailedNetwork");
  } catch (...) {
  }
  rethrowDescribed(failure, "createOrderFailed");
}

async::Future<CheckoutResult> PanelApiClient::checkoutOrder(std::string tradeNo, Int methodId) {
  std::exception_ptr failure;
  try {
    const std::string token = requireToken("notLoggedInCannotSubmitPayment");
    HttpRequest request =
        form("POST", "/user/order/checkout",
             fieldsOf("trade_no", tradeNo, "method", std::to_string(methodId)), true);
    // The interceptor sets the same header to the same value: one goes out.
    request.headers.emplace_back("Authorization", token);
    const HttpResponse r = co_await send(std::move(request));
    if (refusalOrStatus(r)) fail(messageText(r));
    if (success(r)) {
      CheckoutResult out;
      const Json* type = entry(r, "type");
      if (type && type->is_number_integer()) {
        out.type = type->get<Int>();
      } else if (type && type->is_string()) {
        out.type = toIntOrNull(*type).value_or(1);
      }
      out.data = textForm(*entry(r, "data"));
      co_return out;
    }
    failKey("submitPaymentFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "submitPaymentFailed");
}

async::Future<bool> PanelApiClient::cancelOrder(std::string tradeNo) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotCancelOrder");
    const HttpResponse r =
        co_await send(form("POST", "/user/order/cancel", fieldsOf("trade_no", tradeNo), true));
    if (refusal(r)) fail(messageText(r));
    if (success(r)) co_return boolReadingStrict(*entry(r, "data"));
    failKey("cancelOrderFailed");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "cancelOrderFailed");
}

async::Future<std::vector<PaymentMethod>> PanelApiClient::getPaymentMethods() {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetPaymentMethod");
    HttpRequest request = get("/user/order/getPaymentMethod", true);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    const HttpResponse r = co_await send(std::move(request));
    if (refusalOrStatus(r)) fail(messageText(r));
    if (success(r)) {
      const Json* d = entry(r, "data");
      if (!d->is_array()) throw ReadError("expected a list, found " + jsonKind(*d), "data");
      std::vector<PaymentMethod> out;
      for (const Json& e : *d) out.push_back(PaymentMethod::fromJson(e));
      co_return out;
    }
    failKey("getPaymentMethodFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getPaymentMethodFailed");
}

async::Future<Json> PanelApiClient::checkCoupon(std::string code, Int planId) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotCheckCoupon");
    const HttpResponse r =
        co_await send(form("POST", "/user/coupon/check",
                           fieldsOf("code", code, "plan_id", std::to_string(planId)), true));
    if (refusal(r)) fail(messageText(r));
    if (success(r)) {
      const Json* d = entry(r, "data");
      if (!d->is_object()) throw ReadError("expected a map, found " + jsonKind(*d), "data");
      co_return *d;
    }
    failKey("checkCouponFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "checkCouponFailed");
}

async::Future<void> PanelApiClient::startNewPeriod() {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetSubscribe");
    HttpRequest request = get("/user/newPeriod", true);
    request.method = "POST";
    const HttpResponse r = co_await send(std::move(request));
    if (!r.body.is_object()) failKey("advanceNextPeriodFailed");
    const Json* m = at(r.body, "message");
    auto failWithMessage = [&] {
      if (m && !m->is_null() && !textForm(*m).empty()) fail(textForm(*m));
      failKey("advanceNextPeriodFailed");
    };
    if (r.status != 200) failWithMessage();
    const Json* d = at(r.body, "data");
    if (d && *d == Json(false)) failWithMessage();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "advanceNextPeriodFailed");
}

// ---- invitation and commission ---------------------------------------------------------

async::Future<InviteCodeResponse> PanelApiClient::getInviteCodes() {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetInviteCode");
    const HttpResponse r = co_await send(get("/user/invite/fetch", true));
    if (r.status != 200)
      fail(panelText("getInviteCodeFailed") + ": HTTP " + std::to_string(r.status));
    if (!r.hasBody()) failKey("getInviteCodeFailedEmptyResponse");
    if (refusal(r)) fail(messageText(r));
    const Json* d = entry(r, "data");
    if (isNull(d)) failKey("getInviteCodeFailedEmptyData");
    if (!d->is_object()) failKey("getInviteCodeFailedFormatError");
    if (!d->contains("codes") || !d->contains("stat")) failKey("getInviteCodeFailedMissingFields");
    co_return InviteCodeResponse::fromJson(*d);
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getInviteCodeFailed");
}

async::Future<void> PanelApiClient::createInviteCode() {
  requireToken("notLoggedInCannotCreateInviteCode");
  std::exception_ptr failure;
  try {
    // The panel creates one code on this GET.
    const HttpResponse r = co_await send(get("/user/invite/save", true));
    if (r.status != 200) {
      if (r.hasBody() && !isNull(entry(r, "message"))) fail(messageText(r));
      fail("服务器错误 (" + std::to_string(r.status) + ")");
    }
    if (!r.hasBody()) failKey("createInviteCodeFailedEmptyResponse");
    const Json* d = entry(r, "data");
    const Json* m = entry(r, "message");
    if (isNull(d)) {
      if (!isNull(m)) fail(textForm(*m));
      failKey("createInviteCodeFailedInvalidResponse");
    }
    if (*d == Json(true)) co_return;
    if (!isNull(m)) fail(textForm(*m));
    failKey("createInviteCodeFailed");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "createInviteCodeFailed");
}

async::Future<CommissionRecordsResponse> PanelApiClient::getCommissionRecords() {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetCommission");
    const HttpResponse r = co_await send(get("/user/invite/details", true));
    if (r.status != 200)
      fail(panelText("getCommissionFailed") + ": HTTP " + std::to_string(r.status));
    if (!r.hasBody()) failKey("getCommissionFailedEmptyResponse");
    if (refusal(r)) fail(messageText(r));
    co_return CommissionRecordsResponse::fromJson(r.body);
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getCommissionFailed");
}

async::Future<bool> PanelApiClient::withdrawCommission(std::string account, std::string method) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotSubmitWithdraw");
    const HttpResponse r =
        co_await send(form("POST", "/user/ticket/withdraw",
                           fieldsOf("withdraw_account", account, "withdraw_method", method), true));
    if (refusal(r)) fail(messageText(r));
    if (success(r)) co_return boolReadingStrict(*entry(r, "data"));
    failKey("submitWithdrawFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const TransportFailure&) {
    failKey("getApiRequestFailed");
  } catch (const PanelException&) {
    failKey("getApiRequestFailed");
  } catch (...) {
  }
  rethrowDescribed(failure, "submitWithdrawFailed");
}

async::Future<bool> PanelApiClient::transferCommission(Int amountCents) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotTransfer");
    const HttpResponse r = co_await send(form(
        "POST", "/user/transfer", fieldsOf("transfer_amount", std::to_string(amountCents)), true));
    if (refusal(r)) fail(messageText(r));
    if (success(r)) {
      const bool ok = boolReadingStrict(*entry(r, "data"));
      if (ok) logApp("划转佣金成功");
      co_return ok;
    }
    failKey("transferCommissionFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "transferCommissionFailed");
}

}  // namespace tessik::app::panel
