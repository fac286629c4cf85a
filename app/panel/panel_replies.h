#pragma once

// The records the panel operations read from the panel's replies, with the lenient readers
// they share. A reader that fails throws (ReadError); the operation's guard turns that into
// its failure text. Money is integer cents, times epoch seconds.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/json.h"
#include "model/panel_records.h"

namespace tessik::app::panel {

// ---- value readers (the key may be missing: pass nullptr) ---------------------------------
Int readInt(const Json* v);
std::optional<Int> readIntOrNull(const Json* v);
std::string readText(const Json* v);
std::optional<std::string> readTextOrNull(const Json* v);
// Text or missing/null (""); anything else fails.
std::string readStrictText(const Json* v, std::string_view key);
// A number truncated toward zero, or missing/null (0); anything else fails.
Int readStrictNumber(const Json* v, std::string_view key);
// The text form of a JSON value as the panel's texts are shown ("null" for null).
std::string textForm(const Json& v);
// The value under the key of a map, or nullptr.
const Json* at(const Json& map, std::string_view key);
// A guest configuration whose "email_whitelist_suffix" list holds each suffix's text form with
// one leading "@", empty entries dropped; any other value of the key is kept as it is.
Json normalizeEmailWhitelist(Json guestConfig);

struct UserInfo {
  std::string email;
  Int balance = 0;
  Int commissionBalance = 0;
  static UserInfo fromJson(const Json& j);
  Json toJson() const;
  bool operator==(const UserInfo&) const = default;
};
struct UserInfoResponse {
  UserInfo data;
  static UserInfoResponse fromJson(const Json& body);
};

struct KnowledgeItem {
  Int id = 0;
  std::string category;
  std::string title;
  std::optional<Int> updatedAt;
  static KnowledgeItem fromJson(const Json& j);
  Json toJson() const;
  bool operator==(const KnowledgeItem&) const = default;
};
struct KnowledgeListResponse {
  // Insertion-ordered categories.
  std::vector<std::pair<std::string, std::vector<KnowledgeItem>>> data;
  static KnowledgeListResponse fromJson(const Json& j);
};
struct KnowledgeDetail {
  Int id = 0;
  std::string language, category, title, body;
  std::optional<Int> sort, show, createdAt, updatedAt;
  static KnowledgeDetail fromJson(const Json& j);
  Json toJson() const;
};
struct KnowledgeDetailResponse {
  KnowledgeDetail data;
  static KnowledgeDetailResponse fromJson(const Json& j);
};

struct OrderDetail {
  Int id = 0;
  std::optional<Int> inviteUserId;
  Int userId = 0, planId = 0;
  std::optional<Int> couponId, paymentId;
  Int type = 0;
  std::string period, tradeNo;
  std::optional<std::string> callbackNo;
  Int totalAmount = 0;
  std::optional<Int> handlingAmount, discountAmount, surplusAmount, refundAmount, balanceAmount;
  std::optional<std::vector<Int>> surplusOrderIds;
  Int status = 0, commissionStatus = 0, commissionBalance = 0;
  std::optional<Int> actualCommissionBalance, paidAt;
  Int createdAt = 0, updatedAt = 0;
  std::optional<Plan> plan;
  Int tryOutPlanId = 0;
  std::optional<std::string> paymentMethod, paymentUrl;
  static OrderDetail fromJson(const Json& j);
  Json toJson() const;
};

struct PaymentMethod {
  Int id = 0;
  std::string name, payment;
  std::optional<std::string> icon, handlingFeeFixed, handlingFeePercent;
  static PaymentMethod fromJson(const Json& j);
  Json toJson() const;
  bool operator==(const PaymentMethod&) const = default;
};

struct Coupon {
  std::string code, name;
  Int type = 0, value = 0;
  static Coupon fromJson(const Json& j);
};

struct CommissionRecord {
  Int id = 0;
  std::string tradeNo;
  Int orderAmount = 0, getAmount = 0, createdAt = 0;
  static CommissionRecord fromJson(const Json& j);
  Json toJson() const;
  bool operator==(const CommissionRecord&) const = default;
};
struct CommissionRecordsResponse {
  std::vector<CommissionRecord> data;
  Int total = 0;
  static CommissionRecordsResponse fromJson(const Json& body);
  Json toJson() const;
};

struct InviteCode {
  Int id = 0, userId = 0;
  std::string code;
  Int status = 0, pv = 0, createdAt = 0, updatedAt = 0;
  static InviteCode fromJson(const Json& j);
  Json toJson() const;
  bool operator==(const InviteCode&) const = default;
};
struct InviteCodeResponse {
  std::vector<InviteCode> codes;
  std::vector<Int> stat;
  static InviteCodeResponse fromJson(const Json& data);
  Json toJson() const;
};

struct PlanDetail {
  Int id = 0, transferEnable = 0;
  std::optional<Int> deviceLimit;
  std::string name;
  Int renew = 0;
  std::optional<Int> monthPrice, quarterPrice, halfYearPrice, yearPrice, twoYearPrice,
      threeYearPrice, onetimePrice, resetPrice;
  // Never fails: an unreadable plan is the placeholder named `parseFailedText`.
  static PlanDetail fromJson(const Json& j, const std::string& parseFailedText);
};

// The panel's plan list ("data": a list of plans), read straight from the reply's bytes
// without building a JSON tree first (a plan list runs to megabytes).
struct PlanResponse {
  std::vector<Plan> data;
  static PlanResponse fromJson(const Json& body);
  // Fails (ReadError) when the text is not a map with a list of plans under "data".
  static PlanResponse fromText(std::string_view text);
};

}  // namespace tessik::app::panel
