#include "panel/panel_replies.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>

#include "model/record.h"

namespace tessik::app::panel {
namespace {

std::optional<Int> parseInteger(const std::string& s) {
  Int v = 0;
  std::string_view t = s;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<Int> truncate(double d) {
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<Int>(std::trunc(d));
}

const Json& requireMap(const Json& j, std::string_view what) {
  if (!j.is_object())
    throw ReadError("expected a map for " + std::string(what) + ", found " + jsonKind(j));
  return j;
}
const Json& requireList(const Json* j, std::string_view what) {
  if (!j || !j->is_array())
    throw ReadError("expected a list for " + std::string(what) + ", found " +
                    (j ? jsonKind(*j) : std::string("nothing")));
  return *j;
}

Json orNull(const std::optional<Int>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json orNull(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::optional<Int> lenientOrNull(const Json* v) {
  return v ? toIntOrNull(*v) : std::nullopt;
}

// A flag-like number the panel may send as a number, a text or a boolean; missing is 0.
Int flagOrZero(const Json* v) {
  return v ? toFlagInt(*v) : 0;
}

// The "data" value of a reply whose payload is one record; its own reader checks its type.
const Json& requireData(const Json& body) {
  const Json* data = at(body, "data");
  if (!data) throw ReadError("expected a map for data, found nothing");
  return *data;
}

}  // namespace

const Json* at(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

std::string textForm(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  return v.dump();
}

Json normalizeEmailWhitelist(Json guestConfig) {
  if (!guestConfig.is_object()) return guestConfig;
  const auto list = guestConfig.find("email_whitelist_suffix");
  if (list == guestConfig.end() || !list->is_array()) return guestConfig;
  Json suffixes = Json::array();
  for (const Json& entry : *list) {
    std::string text = textForm(entry);
    if (text.empty()) continue;
    if (!text.starts_with('@')) text.insert(text.begin(), '@');
    suffixes.push_back(std::move(text));
  }
  *list = std::move(suffixes);
  return guestConfig;
}

Int readInt(const Json* v) {
  return readIntOrNull(v).value_or(0);
}

std::optional<Int> readIntOrNull(const Json* v) {
  if (!v || v->is_null() || v->is_boolean()) return std::nullopt;
  if (v->is_number_integer()) return v->get<Int>();
  if (v->is_number()) return truncate(v->get<double>());
  if (v->is_string()) return parseInteger(v->get<std::string>());
  return std::nullopt;
}

std::string readText(const Json* v) {
  return readTextOrNull(v).value_or("");
}

std::optional<std::string> readTextOrNull(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return textForm(*v);
}

std::string readStrictText(const Json* v, std::string_view key) {
  if (!v || v->is_null()) return "";
  if (!v->is_string()) throw ReadError("expected a text, found " + jsonKind(*v), std::string(key));
  return v->get<std::string>();
}

Int readStrictNumber(const Json* v, std::string_view key) {
  if (!v || v->is_null()) return 0;
  if (v->is_number_integer()) return v->get<Int>();
  if (v->is_number()) {
    if (auto t = truncate(v->get<double>())) return *t;
  }
  throw ReadError("expected a number, found " + jsonKind(*v), std::string(key));
}

UserInfo UserInfo::fromJson(const Json& j) {
  requireMap(j, "user info");
  return {readStrictText(at(j, "email"), "email"), readStrictNumber(at(j, "balance"), "balance"),
          readStrictNumber(at(j, "commission_balance"), "commission_balance")};
}
Json UserInfo::toJson() const {
  return Json{{"email", email}, {"balance", balance}, {"commission_balance", commissionBalance}};
}
UserInfoResponse UserInfoResponse::fromJson(const Json& body) {
  return {UserInfo::fromJson(requireData(requireMap(body, "reply")))};
}

KnowledgeItem KnowledgeItem::fromJson(const Json& j) {
  requireMap(j, "knowledge item");
  return {readInt(at(j, "id")), readText(at(j, "category")), readText(at(j, "title")),
          readIntOrNull(at(j, "updated_at"))};
}
Json KnowledgeItem::toJson() const {
  return Json{
      {"id", id}, {"category", category}, {"title", title}, {"updated_at", orNull(updatedAt)}};
}
KnowledgeListResponse KnowledgeListResponse::fromJson(const Json& j) {
  KnowledgeListResponse out;
  const Json* data = at(j, "data");
  if (!data || !data->is_object()) return out;
  for (const auto& [category, items] : data->items()) {
    if (!items.is_array()) continue;
    std::vector<KnowledgeItem> list;
    for (const Json& item : items) list.push_back(KnowledgeItem::fromJson(item));
    out.data.emplace_back(category, std::move(list));
  }
  return out;
}

KnowledgeDetail KnowledgeDetail::fromJson(const Json& j) {
  requireMap(j, "knowledge detail");
  KnowledgeDetail d;
  d.id = readInt(at(j, "id"));
  d.language = readText(at(j, "language"));
  d.category = readText(at(j, "category"));
  d.title = readText(at(j, "title"));
  d.body = readText(at(j, "body"));
  d.sort = readIntOrNull(at(j, "sort"));
  d.show = readIntOrNull(at(j, "show"));
  d.createdAt = readIntOrNull(at(j, "created_at"));
  d.updatedAt = readIntOrNull(at(j, "updated_at"));
  return d;
}
Json KnowledgeDetail::toJson() const {
  return Json{{"id", id},
              {"language", language},
              {"category", category},
              {"title", title},
              {"body", body},
              {"sort", orNull(sort)},
              {"show", orNull(show)},
              {"created_at", orNull(createdAt)},
              {"updated_at", orNull(updatedAt)}};
}
KnowledgeDetailResponse KnowledgeDetailResponse::fromJson(const Json& j) {
  return {KnowledgeDetail::fromJson(requireData(j))};
}

OrderDetail OrderDetail::fromJson(const Json& j) {
  requireMap(j, "order detail");
  OrderDetail o;
  o.id = readInt(at(j, "id"));
  o.inviteUserId = readIntOrNull(at(j, "invite_user_id"));
  o.userId = readInt(at(j, "user_id"));
  o.planId = readInt(at(j, "plan_id"));
  o.couponId = readIntOrNull(at(j, "coupon_id"));
  o.paymentId = readIntOrNull(at(j, "payment_id"));
  o.type = readInt(at(j, "type"));
  o.period = readStrictText(at(j, "period"), "period");
  o.tradeNo = readStrictText(at(j, "trade_no"), "trade_no");
  o.callbackNo = readTextOrNull(at(j, "callback_no"));
  o.totalAmount = readInt(at(j, "total_amount"));
  o.handlingAmount = readIntOrNull(at(j, "handling_amount"));
  o.discountAmount = readIntOrNull(at(j, "discount_amount"));
  o.surplusAmount = readIntOrNull(at(j, "surplus_amount"));
  o.refundAmount = readIntOrNull(at(j, "refund_amount"));
  o.balanceAmount = readIntOrNull(at(j, "balance_amount"));
  if (const Json* ids = at(j, "surplus_order_ids"); ids && ids->is_array()) {
    std::vector<Int> list;
    for (const Json& e : *ids)
      if (auto v = readIntOrNull(&e)) list.push_back(*v);
    o.surplusOrderIds = std::move(list);
  }
  o.status = readInt(at(j, "status"));
  o.commissionStatus = readInt(at(j, "commission_status"));
  o.commissionBalance = readInt(at(j, "commission_balance"));
  o.actualCommissionBalance = readIntOrNull(at(j, "actual_commission_balance"));
  o.paidAt = readIntOrNull(at(j, "paid_at"));
  o.createdAt = readInt(at(j, "created_at"));
  o.updatedAt = readInt(at(j, "updated_at"));
  if (const Json* plan = at(j, "plan"); plan && plan->is_object()) {
    try {
      o.plan = ::tessik::app::fromJson<Plan>(*plan);
    } catch (const std::exception&) {
      o.plan.reset();
    }
  }
  o.tryOutPlanId = readInt(at(j, "try_out_plan_id"));
  o.paymentMethod = readTextOrNull(at(j, "payment_method"));
  o.paymentUrl = readTextOrNull(at(j, "payment_url"));
  return o;
}
Json OrderDetail::toJson() const {
  Json ids = nullptr;
  if (surplusOrderIds) ids = *surplusOrderIds;
  return Json{{"id", id},
              {"invite_user_id", orNull(inviteUserId)},
              {"user_id", userId},
              {"plan_id", planId},
              {"coupon_id", orNull(couponId)},
              {"payment_id", orNull(paymentId)},
              {"type", type},
              {"period", period},
              {"trade_no", tradeNo},
              {"callback_no", orNull(callbackNo)},
              {"total_amount", totalAmount},
              {"handling_amount", orNull(handlingAmount)},
              {"discount_amount", orNull(discountAmount)},
              {"surplus_amount", orNull(surplusAmount)},
              {"refund_amount", orNull(refundAmount)},
              {"balance_amount", orNull(balanceAmount)},
              {"surplus_order_ids", ids},
              {"status", status},
              {"commission_status", commissionStatus},
              {"commission_balance", commissionBalance},
              {"actual_commission_balance", orNull(actualCommissionBalance)},
              {"paid_at", orNull(paidAt)},
              {"created_at", createdAt},
              {"updated_at", updatedAt},
              {"plan", plan ? ::tessik::app::toJson(*plan) : Json(nullptr)},
              {"try_out_plan_id", tryOutPlanId},
              {"payment_method", orNull(paymentMethod)},
              {"payment_url", orNull(paymentUrl)}};
}

PaymentMethod PaymentMethod::fromJson(const Json& j) {
  requireMap(j, "payment method");
  return {readInt(at(j, "id")),
          readStrictText(at(j, "name"), "name"),
          readStrictText(at(j, "payment"), "payment"),
          readTextOrNull(at(j, "icon")),
          readTextOrNull(at(j, "handling_fee_fixed")),
          readTextOrNull(at(j, "handling_fee_percent"))};
}
Json PaymentMethod::toJson() const {
  return Json{{"id", id},
              {"name", name},
              {"payment", payment},
              {"icon", orNull(icon)},
              {"handling_fee_fixed", orNull(handlingFeeFixed)},
              {"handling_fee_percent", orNull(handlingFeePercent)}};
}

Coupon Coupon::fromJson(const Json& j) {
  requireMap(j, "coupon");
  if (const Json* limit = at(j, "limit_plan_ids"); limit && !limit->is_null() && !limit->is_array())
    throw ReadError("expected a list, found " + jsonKind(*limit), "limit_plan_ids");
  return {readText(at(j, "code")), readText(at(j, "name")),
          lenientOrNull(at(j, "type")).value_or(0), lenientOrNull(at(j, "value")).value_or(0)};
}

CommissionRecord CommissionRecord::fromJson(const Json& j) {
  requireMap(j, "commission record");
  return {flagOrZero(at(j, "id")), readStrictText(at(j, "trade_no"), "trade_no"),
          flagOrZero(at(j, "order_amount")), flagOrZero(at(j, "get_amount")),
          flagOrZero(at(j, "created_at"))};
}
Json CommissionRecord::toJson() const {
  return Json{{"id", id},
              {"trade_no", tradeNo},
              {"order_amount", orderAmount},
              {"get_amount", getAmount},
              {"created_at", createdAt}};
}
CommissionRecordsResponse CommissionRecordsResponse::fromJson(const Json& body) {
  requireMap(body, "reply");
  CommissionRecordsResponse out;
  for (const Json& e : requireList(at(body, "data"), "data"))
    out.data.push_back(CommissionRecord::fromJson(e));
  out.total = flagOrZero(at(body, "total"));
  return out;
}
Json CommissionRecordsResponse::toJson() const {
  Json list = Json::array();
  for (const auto& r : data) list.push_back(r.toJson());
  return Json{{"data", list}, {"total", total}};
}

InviteCode InviteCode::fromJson(const Json& j) {
  requireMap(j, "invite code");
  InviteCode c;
  c.id = readStrictNumber(at(j, "id"), "id");
  c.userId = readStrictNumber(at(j, "user_id"), "user_id");
  c.code = readStrictText(at(j, "code"), "code");
  c.status = flagOrZero(at(j, "status"));
  c.pv = readStrictNumber(at(j, "pv"), "pv");
  c.createdAt = readStrictNumber(at(j, "created_at"), "created_at");
  c.updatedAt = readStrictNumber(at(j, "updated_at"), "updated_at");
  return c;
}
Json InviteCode::toJson() const {
  return Json{{"id", id}, {"user_id", userId},       {"code", code},           {"status", status},
              {"pv", pv}, {"created_at", createdAt}, {"updated_at", updatedAt}};
}
InviteCodeResponse InviteCodeResponse::fromJson(const Json& data) {
  requireMap(data, "invite codes");
  InviteCodeResponse out;
  for (const Json& e : requireList(at(data, "codes"), "codes"))
    out.codes.push_back(InviteCode::fromJson(e));
  for (const Json& e : requireList(at(data, "stat"), "stat")) {
    if (!e.is_number()) throw ReadError("expected a number, found " + jsonKind(e), "stat");
    out.stat.push_back(readStrictNumber(&e, "stat"));
  }
  return out;
}
Json InviteCodeResponse::toJson() const {
  Json list = Json::array();
  for (const auto& c : codes) list.push_back(c.toJson());
  return Json{{"codes", list}, {"stat", stat}};
}

PlanDetail PlanDetail::fromJson(const Json& j, const std::string& parseFailedText) {
  PlanDetail p;
  if (!j.is_object()) {
    p.name = parseFailedText;
    return p;
  }
  p.id = lenientOrNull(at(j, "id")).value_or(0);
  p.transferEnable = lenientOrNull(at(j, "transfer_enable")).value_or(0);
  p.deviceLimit = lenientOrNull(at(j, "device_limit"));
  const Json* name = at(j, "name");
  p.name = name && !name->is_null() ? textForm(*name) : "";
  p.renew = lenientOrNull(at(j, "renew")).value_or(0);
  p.monthPrice = lenientOrNull(at(j, "month_price"));
  p.quarterPrice = lenientOrNull(at(j, "quarter_price"));
  p.halfYearPrice = lenientOrNull(at(j, "half_year_price"));
  p.yearPrice = lenientOrNull(at(j, "year_price"));
  p.twoYearPrice = lenientOrNull(at(j, "two_year_price"));
  p.threeYearPrice = lenientOrNull(at(j, "three_year_price"));
  p.onetimePrice = lenientOrNull(at(j, "onetime_price"));
  p.resetPrice = lenientOrNull(at(j, "reset_price"));
  return p;
}

PlanResponse PlanResponse::fromJson(const Json& body) {
  requireMap(body, "plan list");
  PlanResponse out;
  for (const Json& e : requireList(at(body, "data"), "data"))
    out.data.push_back(::tessik::app::fromJson<Plan>(e));
  return out;
}

namespace {

// Where a plan key goes. Names and texts are checked by the record reader when they are not
// plain texts (a rare plan then takes the record reader's own way, for its exact failure).
enum class PlanSlot { none, loose, orNull, flag, name, content };
struct PlanKey {
  std::string_view key;
  PlanSlot slot;
  Int Plan::*loose = nullptr;
  std::optional<Int> Plan::*orNull = nullptr;
};

const std::vector<PlanKey>& planKeys() {
  static const std::vector<PlanKey> keys = {
      {"id", PlanSlot::loose, &Plan::id},
      {"group_id", PlanSlot::loose, &Plan::groupId},
      {"transfer_enable", PlanSlot::orNull, nullptr, &Plan::transferEnable},
      {"device_limit", PlanSlot::orNull, nullptr, &Plan::deviceLimit},
      {"name", PlanSlot::name},
      {"speed_limit", PlanSlot::orNull, nullptr, &Plan::speedLimit},
      {"show", PlanSlot::flag, &Plan::show},
      {"sort", PlanSlot::orNull, nullptr, &Plan::sort},
      {"renew", PlanSlot::flag, &Plan::renew},
      {"content", PlanSlot::content},
      {"month_price", PlanSlot::orNull, nullptr, &Plan::monthPrice},
      {"quarter_price", PlanSlot::orNull, nullptr, &Plan::quarterPrice},
      {"half_year_price", PlanSlot::orNull, nullptr, &Plan::halfYearPrice},
      {"year_price", PlanSlot::orNull, nullptr, &Plan::yearPrice},
      {"two_year_price", PlanSlot::orNull, nullptr, &Plan::twoYearPrice},
      {"three_year_price", PlanSlot::orNull, nullptr, &Plan::threeYearPrice},
      {"onetime_price", PlanSlot::orNull, nullptr, &Plan::onetimePrice},
      {"reset_price", PlanSlot::orNull, nullptr, &Plan::resetPrice},
      {"reset_traffic_method", PlanSlot::orNull, nullptr, &Plan::resetTrafficMethod},
      {"capacity_limit", PlanSlot::orNull, nullptr, &Plan::capacityLimit},
      {"created_at", PlanSlot::loose, &Plan::createdAt},
      {"updated_at", PlanSlot::loose, &Plan::updatedAt}};
  return keys;
}

const PlanKey* planKey(std::string_view key) {
  for (const PlanKey& k : planKeys())
    if (k.key == key) return &k;
  return nullptr;
}

// One value as the plan reader sees it; maps and lists are handed over whole.
Json valueOf(simdjson::dom::element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return nullptr;
    case simdjson::dom::element_type::BOOL:
      return bool(v.get_bool());
    case simdjson::dom::element_type::STRING:
      return std::string(std::string_view(v.get_string()));
    case simdjson::dom::element_type::INT64:
      return std::int64_t(v.get_int64());
    case simdjson::dom::element_type::UINT64:
      return std::uint64_t(v.get_uint64());
    case simdjson::dom::element_type::DOUBLE:
      return double(v.get_double());
    default:
      return parseJson(simdjson::minify(v)).value_or(Json(nullptr));
  }
}

}  // namespace

// A plan list runs to megabytes: simdjson reads it (with the fastest kernel the processor
// offers, chosen at run time) into its compact tape, and the plans are read from there; no
// tree of JSON values of the whole reply is built. Each plan still goes
// through the plan record's own reader, so the rules for its fields stay in one place.
PlanResponse PlanResponse::fromText(std::string_view text) {
  PlanResponse out;
  simdjson::dom::parser parser;
  simdjson::dom::element body;
  if (parser.parse(text.data(), text.size()).get(body) != simdjson::SUCCESS)
    throw ReadError("the plan list is not JSON");
  simdjson::dom::object map;
  if (body.get_object().get(map) != simdjson::SUCCESS)
    throw ReadError("expected a map for the plan list, found " + jsonKind(valueOf(body)));
  simdjson::dom::element data;
  if (map.at_key("data").get(data) != simdjson::SUCCESS)
    throw ReadError("expected a list for data, found nothing");
  simdjson::dom::array plans;
  if (data.get_array().get(plans) != simdjson::SUCCESS)
    throw ReadError("expected a list for data, found " + jsonKind(valueOf(data)));
  out.data.reserve(plans.size());
  std::size_t index = 0;
  for (simdjson::dom::element plan : plans) {
    simdjson::dom::object fields;
    if (plan.get_object().get(fields) != simdjson::SUCCESS) {
      ReadError e("expected a map, found " + jsonKind(valueOf(plan)));
      e.prependIndex(index);
      e.prependKey("data");
      throw e;
    }
    Plan p;
    bool regular = true;
    bool named = false;
    for (auto [key, value] : fields) {
      const PlanKey* k = planKey(key);
      if (!k) continue;
      switch (k->slot) {
        case PlanSlot::loose:
          p.*(k->loose) = toIntLoose(valueOf(value));
          break;
        case PlanSlot::orNull:
          p.*(k->orNull) = toIntOrNull(valueOf(value));
          break;
        case PlanSlot::flag:
          p.*(k->loose) = toPlanFlag(valueOf(value));
          break;
        case PlanSlot::name:
          if (value.is_string()) {
            p.name = std::string(std::string_view(value.get_string()));
            named = true;
          } else {
            regular = false;
          }
          break;
        case PlanSlot::content:
          if (value.is_string()) {
            p.content = std::string(std::string_view(value.get_string()));
          } else if (!value.is_null()) {
            regular = false;
          }
          break;
        case PlanSlot::none:
          break;
      }
    }
    if (!regular || !named) {
      // The record reader's own way, for its exact failure text.
      Json record = Json::object();
      for (auto [key, value] : fields)
        if (planKey(key)) record[std::string(key)] = valueOf(value);
      try {
        p = ::tessik::app::fromJson<Plan>(record);
      } catch (ReadError& e) {
        e.prependIndex(index);
        e.prependKey("data");
        throw;
      }
    }
    out.data.push_back(std::move(p));
    ++index;
  }
  return out;
}

}  // namespace tessik::app::panel
