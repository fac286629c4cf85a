// The panel's reply records read from the edge cases of their readers.
#include "panel/panel_replies.h"

#include <gtest/gtest.h>

#include "model/record.h"

namespace tessik::app::panel {
namespace {

std::string readOrError(const std::function<std::string()>& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::string("ERR: ") + e.what();
  }
}

TEST(PanelReplies, RecordsReadTheirEdgeCases) {
  struct Case {
    const char* name;
    const char* json;
    std::function<std::string(const Json&)> read;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"user info lenient numbers", R"({"email":null,"balance":1999.9})",
       [](const Json& j) { return UserInfo::fromJson(j).toJson().dump(); },
       R"({"email":"","balance":1999,"commission_balance":0})"},
      {"user info text balance", R"({"balance":"12"})",
       [](const Json& j) { return UserInfo::fromJson(j).toJson().dump(); },
       "ERR: balance: expected a number, found a text"},
      {"knowledge item", R"({"id":"7","title":3})",
       [](const Json& j) { return KnowledgeItem::fromJson(j).toJson().dump(); },
       R"({"id":7,"category":"","title":"3","updated_at":null})"},
      {"knowledge list drops non-lists", R"({"data":{"A":[{"id":1}],"B":"x"}})",
       [](const Json& j) {
         const auto r = KnowledgeListResponse::fromJson(j);
         return std::to_string(r.data.size()) + r.data[0].first;
       },
       "1A"},
      {"order plan without name, ids",
       R"({"trade_no":"T","plan":{"id":1},"surplus_order_ids":["1","x",2]})",
       [](const Json& j) {
         const auto o = OrderDetail::fromJson(j);
         return std::string(o.plan ? "plan" : "noplan") + " " + Json(*o.surplusOrderIds).dump() +
                " " + o.tradeNo;
       },
       "noplan [1,2] T"},
      {"payment fee text form", R"({"id":1,"name":"A","payment":"P","handling_fee_percent":2.5})",
       [](const Json& j) { return *PaymentMethod::fromJson(j).handlingFeePercent; }, "2.5"},
      {"commission 150.0 is no integer",
       R"({"trade_no":"T","get_amount":150.0,"order_amount":"150"})",
       [](const Json& j) {
         const auto r = CommissionRecord::fromJson(j);
         return std::to_string(r.getAmount) + " " + std::to_string(r.orderAmount);
       },
       "0 150"},
      {"invite code status true, pv missing",
       R"({"id":1,"user_id":2,"code":"C","status":true,"created_at":1,"updated_at":2})",
       [](const Json& j) { return InviteCode::fromJson(j).toJson().dump(); },
       R"({"id":1,"user_id":2,"code":"C","status":1,"pv":0,"created_at":1,"updated_at":2})"},
      {"invite stat must be numbers", R"({"codes":[],"stat":[1,"2"]})",
       [](const Json& j) { return InviteCodeResponse::fromJson(j).toJson().dump(); },
       "ERR: stat: expected a number, found a text"},
      {"coupon limit ids must be a list", R"({"code":"C","limit_plan_ids":"1,2"})",
       [](const Json& j) { return Coupon::fromJson(j).code; },
       "ERR: limit_plan_ids: expected a list, found a text"},
      {"coupon lenient", R"({"code":"C","type":"2","value":true})",
       [](const Json& j) {
         const auto c = Coupon::fromJson(j);
         return c.code + std::to_string(c.type) + std::to_string(c.value);
       },
       "C21"},
      {"plan detail text price", R"({"id":3,"month_price":"1500"})",
       [](const Json& j) {
         const auto p = PlanDetail::fromJson(j, "Parse failed");
         return std::to_string(*p.monthPrice) + (p.deviceLimit ? " limit" : " nolimit");
       },
       "1500 nolimit"},
      {"plan detail of a list", R"([1])",
       [](const Json& j) { return PlanDetail::fromJson(j, "Parse failed").name; }, "Parse failed"},
      {"commission records need a data list", R"({"data":{},"total":3})",
       [](const Json& j) { return CommissionRecordsResponse::fromJson(j).toJson().dump(); },
       "ERR: expected a list for data, found a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json j = *parseJson(c.json);
    EXPECT_EQ(readOrError([&] { return c.read(j); }), c.expected);
  }
}

}  // namespace
}  // namespace tessik::app::panel

namespace tessik::app::panel {
namespace {

TEST(PanelReplies, APlanListReadsFromItsBytesAsFromItsTree) {
  const std::string text =
      R"({"data":[{"id":"3","group_id":1,"name":"Basic","show":true,"month_price":"1500",)"
      R"("content":"<p>x</p>","extra":{"deep":[1,2]},"renew":1.0},{"id":4,"name":"Pro","sort":null}],)"
      R"("message":""})";
  const PlanResponse fromBytes = PlanResponse::fromText(text);
  const PlanResponse fromTree = PlanResponse::fromJson(*parseJson(text));
  ASSERT_EQ(fromBytes.data.size(), 2u);
  EXPECT_EQ(::tessik::app::toJson(fromBytes.data[0]), ::tessik::app::toJson(fromTree.data[0]));
  EXPECT_EQ(::tessik::app::toJson(fromBytes.data[1]), ::tessik::app::toJson(fromTree.data[1]));
  EXPECT_EQ(fromBytes.data[0].id, 3);
  EXPECT_EQ(fromBytes.data[0].monthPrice, 1500);
  for (const char* bad : {"", "[1]", R"({"data":{}})", R"({"data":[1]})", R"({"data":[{"id":1}]})",
                          R"({"data":[{"name":"x"})", "{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(PlanResponse::fromText(bad), ReadError);
  }
}

}  // namespace
}  // namespace tessik::app::panel
