#pragma once

// The service panel's replies that the app keeps, and the remote client configuration. The
// panel's JSON is loosely typed (numbers as texts, booleans as numbers, seconds or
// milliseconds), so some fields go through the tolerant conversions below.

#include <functional>

#include "model/record.h"

namespace tessik::app {

// ---- tolerant conversions (never fail) ----------------------------------------------------

// Seconds up to 99,999,999,999 in absolute value become milliseconds; larger values already are.
Int normalizeEpochMillis(Int t);
// null false; booleans; numbers not 0; texts "1", "true", "yes" (trimmed, any case).
bool toBoolLoose(const Json& v);
// booleans 1/0; integers; decimal texts (else 0); anything else, fractions and null, 0.
Int toFlagInt(const Json& v);
// null none; integers; other numbers truncated; booleans 1/0; decimal texts (else none).
std::optional<Int> toIntOrNull(const Json& v);
Int toIntLoose(const Json& v);
// booleans 1/0; numbers truncated; anything else (texts too) 0.
Int toPlanFlag(const Json& v);
// The entries with a non-empty "name" and "type", the first of each name, in order.
std::vector<Json> dedupeNamedMaps(const std::vector<Json>& maps);

// The localised "Unknown plan"; the message catalogue replaces it.
extern std::function<std::string()> unknownPlanName;

struct IntLoose {
  Int read(const Json& j) const { return toIntLoose(j); }
  Json write(Int v) const { return v; }
};
struct IntOrNull {
  std::optional<Int> read(const Json& j) const { return toIntOrNull(j); }
  Json write(const std::optional<Int>& v) const { return writeValue(v); }
};
struct FlagInt {
  Int read(const Json& j) const { return toFlagInt(j); }
  Json write(Int v) const { return v; }
};
struct BoolLoose {
  bool read(const Json& j) const { return toBoolLoose(j); }
  Json write(bool v) const { return v; }
};
// Plan flags: read by toPlanFlag, written as booleans.
struct PlanFlag {
  Int read(const Json& j) const { return toPlanFlag(j); }
  Json write(Int v) const { return v != 0; }
};

// ---- records ------------------------------------------------------------------------------

struct SubscriptionPlan {
  Int id = 0;
  std::string name;
  std::optional<Int> monthPrice;

  static constexpr std::string_view kRecordName = "SubscriptionPlan";
  static constexpr auto fields() {
    return std::tuple{field("id", &SubscriptionPlan::id), field("name", &SubscriptionPlan::name),
                      field("monthPrice", &SubscriptionPlan::monthPrice).withKey("month_price")};
  }
};
SubscriptionPlan emptySubscriptionPlan();

// A plan's map, anything else the empty plan.
struct SubscriptionPlanOrEmpty {
  SubscriptionPlan read(const Json& j) const {
    return j.is_object() ? fromJson<SubscriptionPlan>(j) : emptySubscriptionPlan();
  }
  Json write(const SubscriptionPlan& v) const { return toJson(v); }
};

struct SubscribeInfo {
  std::optional<Int> expiredAt;
  Int u = 0;
  Int d = 0;
  Int transferEnable = 0;
  SubscriptionPlan plan = emptySubscriptionPlan();
  std::optional<std::string> subscribeUrl;
  std::optional<Int> resetDay;
  std::optional<Int> deviceLimit;
  std::optional<Int> aliveIp;
  bool allowNewPeriod = false;

  // Whether the expiry lies before `nowMillis` (epoch milliseconds); no expiry never expires.
  bool isExpired(Int nowMillis) const;

  static constexpr std::string_view kRecordName = "SubscribeInfo";
  static constexpr auto fields() {
    using R = SubscribeInfo;
    return std::tuple{
        field("expiredAt", &R::expiredAt).withKey("expired_at"),
        field("u", &R::u),
        field("d", &R::d),
        field("transferEnable", &R::transferEnable).withKey("transfer_enable"),
        field("plan", &R::plan).with(SubscriptionPlanOrEmpty{}),
        field("subscribeUrl", &R::subscribeUrl).withKey("subscribe_url"),
        field("resetDay", &R::resetDay).withKey("reset_day"),
        field("deviceLimit", &R::deviceLimit).withKey("device_limit"),
        field("aliveIp", &R::aliveIp).withKey("alive_ip"),
        field("allowNewPeriod", &R::allowNewPeriod).withKey("allow_new_period").with(BoolLoose{})};
  }
};
SubscribeInfo emptySubscribeInfo();

struct SubscribeInfoOrEmpty {
  SubscribeInfo read(const Json& j) const {
    return j.is_object() ? fromJson<SubscribeInfo>(j) : emptySubscribeInfo();
  }
  Json write(const SubscribeInfo& v) const { return toJson(v); }
};

struct SubscribeResponse {
  SubscribeInfo data = emptySubscribeInfo();

  static constexpr std::string_view kRecordName = "SubscribeResponse";
  static constexpr auto fields() {
    return std::tuple{field("data", &SubscribeResponse::data).with(SubscribeInfoOrEmpty{})};
  }
};

// A plan of the store. Held by reference inside orders: two orders hold equal plans only when
// they hold the same one.
struct Plan {
  Int id = 0;
  Int groupId = 0;
  std::optional<Int> transferEnable;
  std::optional<Int> deviceLimit;
  std::string name;
  std::optional<Int> speedLimit;
  Int show = 0;
  std::optional<Int> sort;
  Int renew = 0;
  std::optional<std::string> content;
  std::optional<Int> monthPrice;
  std::optional<Int> quarterPrice;
  std::optional<Int> halfYearPrice;
  std::optional<Int> yearPrice;
  std::optional<Int> twoYearPrice;
  std::optional<Int> threeYearPrice;
  std::optional<Int> onetimePrice;
  std::optional<Int> resetPrice;
  std::optional<Int> resetTrafficMethod;
  std::optional<Int> capacityLimit;
  Int createdAt = 0;
  Int updatedAt = 0;

  static constexpr std::string_view kRecordName = "Plan";
  static constexpr auto fields() {
    using R = Plan;
    return std::tuple{
        field("id", &R::id).with(IntLoose{}),
        field("groupId", &R::groupId).withKey("group_id").with(IntLoose{}),
        field("transferEnable", &R::transferEnable).withKey("transfer_enable").with(IntOrNull{}),
        field("deviceLimit", &R::deviceLimit).withKey("device_limit").with(IntOrNull{}),
        field("name", &R::name).require(),
        field("speedLimit", &R::speedLimit).withKey("speed_limit").with(IntOrNull{}),
        field("show", &R::show).with(PlanFlag{}),
        field("sort", &R::sort).with(IntOrNull{}),
        field("renew", &R::renew).with(PlanFlag{}),
        field("content", &R::content),
        field("monthPrice", &R::monthPrice).withKey("month_price").with(IntOrNull{}),
        field("quarterPrice", &R::quarterPrice).withKey("quarter_price").with(IntOrNull{}),
        field("halfYearPrice", &R::halfYearPrice).withKey("half_year_price").with(IntOrNull{}),
        field("yearPrice", &R::yearPrice).withKey("year_price").with(IntOrNull{}),
        field("twoYearPrice", &R::twoYearPrice).withKey("two_year_price").with(IntOrNull{}),
        field("threeYearPrice", &R::threeYearPrice).withKey("three_year_price").with(IntOrNull{}),
        field("onetimePrice", &R::onetimePrice).withKey("onetime_price").with(IntOrNull{}),
        field("resetPrice", &R::resetPrice).withKey("reset_price").with(IntOrNull{}),
        field("resetTrafficMethod", &R::resetTrafficMethod)
            .withKey("reset_traffic_method")
            .with(IntOrNull{}),
        field("capacityLimit", &R::capacityLimit).withKey("capacity_limit").with(IntOrNull{}),
        field("createdAt", &R::createdAt).withKey("created_at").with(IntLoose{}),
        field("updatedAt", &R::updatedAt).withKey("updated_at").with(IntLoose{})};
  }
};
using SharedPlan = std::shared_ptr<const Plan>;
// The plan of an order without one.
SharedPlan emptyPlan();

struct PlanOrEmpty {
  SharedPlan read(const Json& j) const;
  Json write(const SharedPlan& v) const { return v ? toJson(*v) : Json(nullptr); }
};

struct Order {
  std::optional<Int> inviteUserId;
  Int planId = 0;
  std::optional<Int> couponId;
  std::optional<Int> paymentId;
  Int type = 0;
  std::string period;
  std::string tradeNo;
  std::optional<std::string> callbackNo;
  Int totalAmount = 0;
  std::optional<Int> handlingAmount;
  std::optional<Int> discountAmount;
  std::optional<Int> surplusAmount;
  std::optional<Int> refundAmount;
  std::optional<Int> balanceAmount;
  std::optional<std::vector<Int>> surplusOrderIds;
  Int status = 0;
  Int commissionStatus = 0;
  Int commissionBalance = 0;
  std::optional<Int> actualCommissionBalance;
  std::optional<Int> paidAt;
  Int createdAt = 0;
  Int updatedAt = 0;
  SharedPlan plan = emptyPlan();

  static constexpr std::string_view kRecordName = "Order";
  static constexpr auto fields() {
    using R = Order;
    return std::tuple{
        field("inviteUserId", &R::inviteUserId).withKey("invite_user_id"),
        field("planId", &R::planId).withKey("plan_id"),
        field("couponId", &R::couponId).withKey("coupon_id"),
        field("paymentId", &R::paymentId).withKey("payment_id"),
        field("type", &R::type),
        field("period", &R::period),
        field("tradeNo", &R::tradeNo).withKey("trade_no"),
        field("callbackNo", &R::callbackNo).withKey("callback_no"),
        field("totalAmount", &R::totalAmount).withKey("total_amount"),
        field("handlingAmount", &R::handlingAmount).withKey("handling_amount"),
        field("discountAmount", &R::discountAmount).withKey("discount_amount"),
        field("surplusAmount", &R::surplusAmount).withKey("surplus_amount"),
        field("refundAmount", &R::refundAmount).withKey("refund_amount"),
        field("balanceAmount", &R::balanceAmount).withKey("balance_amount"),
        field("surplusOrderIds", &R::surplusOrderIds).withKey("surplus_order_ids"),
        field("status", &R::status),
        field("commissionStatus", &R::commissionStatus).withKey("commission_status"),
        field("commissionBalance", &R::commissionBalance).withKey("commission_balance"),
        field("actualCommissionBalance", &R::actualCommissionBalance)
            .withKey("actual_commission_balance"),
        field("paidAt", &R::paidAt).withKey("paid_at"),
        field("createdAt", &R::createdAt).withKey("created_at"),
        field("updatedAt", &R::updatedAt).withKey("updated_at"),
        field("plan", &R::plan).with(PlanOrEmpty{})};
  }
};

struct OrderResponse {
  std::vector<Order> data;

  static constexpr std::string_view kRecordName = "OrderResponse";
  static constexpr auto fields() {
    return std::tuple{field("data", &OrderResponse::data).require()};
  }
};

struct CarouselItem {
  std::string image;
  std::string link;

  static constexpr std::string_view kRecordName = "CarouselItem";
  static constexpr auto fields() {
    return std::tuple{field("image", &CarouselItem::image).withKey("Carouselimages").require(),
                      field("link", &CarouselItem::link).withKey("Carouseladdress").require()};
  }
};

struct RemoteAppConfig {
  std::string hostSource;
  std::string customer;
  std::string crisp;
  std::string inviteLink;
  std::string updateUrl;
  Int exchange = 0;
  Int trafficDetails = 0;
  Int onlineTicket = 0;
  Int knowledgeCenter = 1;
  Int store = 1;
  std::vector<std::string> hosts;
  std::vector<Json> proxies;
  std::vector<CarouselItem> carousel;
  std::vector<std::string> campusHosts;
  std::string more;
  std::optional<Json> appUpdate;
  Int renewalTrafficNotice = 0;
  Int checkIn = 0;

  static constexpr std::string_view kRecordName = "RemoteAppConfig";
  static constexpr auto fields() {
    using R = RemoteAppConfig;
    return std::tuple{
        field("hostSource", &R::hostSource).withKey("host_source").require(),
        field("customer", &R::customer).withKey("Customer").require(),
        field("crisp", &R::crisp).require(),
        field("inviteLink", &R::inviteLink).withKey("InviteLink").require(),
        field("updateUrl", &R::updateUrl).withKey("UpdateUrl").require(),
        field("exchange", &R::exchange).with(FlagInt{}),
        field("trafficDetails", &R::trafficDetails).withKey("TrafficDetails").with(FlagInt{}),
        field("onlineTicket", &R::onlineTicket).withKey("OnlineTicket").with(FlagInt{}),
        field("knowledgeCenter", &R::knowledgeCenter).withKey("KnowledgeCenter").with(FlagInt{}),
        field("store", &R::store).withKey("Store").with(FlagInt{}),
        field("hosts", &R::hosts).require(),
        field("proxies", &R::proxies),
        field("carousel", &R::carousel).withKey("Carousel").require(),
        field("campusHosts", &R::campusHosts),
        field("more", &R::more).withKey("More"),
        field("appUpdate", &R::appUpdate),
        field("renewalTrafficNotice", &R::renewalTrafficNotice).with(FlagInt{}),
        field("checkIn", &R::checkIn).with(FlagInt{})};
  }
  // The fall-back proxies must be maps.
  static void afterRead(RemoteAppConfig& c, const Json&);
};

}  // namespace tessik::app
