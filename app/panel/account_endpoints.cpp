// The account operations of the panel client.
#include "model/app_log.h"
#include "panel/endpoint_util.h"
#include "panel/panel_client.h"
#include "panel/panel_texts.h"

namespace tessik::app::panel {

using namespace endpoint;

namespace {

// The list under "data" as maps (an entry of another kind fails).
std::vector<Json> mapList(const Json& data) {
  if (!data.is_array()) throw ReadError("expected a list, found " + jsonKind(data), "data");
  std::vector<Json> out;
  for (const Json& e : data) {
    if (!e.is_object()) throw ReadError("expected a map, found " + jsonKind(e), "data");
    out.push_back(e);
  }
  return out;
}

[[noreturn]] void rethrowDescribed(std::exception_ptr failure, const char* prefixKey) {
  std::rethrow_exception(describePanelError(failure, panelText(prefixKey)));
}

}  // namespace

async::Future<UserInfoResponse> PanelApiClient::getUserInfo() {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetUserInfo");
    const HttpResponse r = co_await send(get("/user/info", false));
    if (r.hasBody()) {
      const Json* m = entry(r, "message");
      const Json* d = entry(r, "data");
      if (!isNull(m) && !textForm(*m).empty() && (isNull(d) || *d == Json(false)))
        fail(textForm(*m));
    }
    if (r.status != 200 || !r.hasBody()) failKey("getUserInfoFailedServerError");
    co_return UserInfoResponse::fromJson(r.body);
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getUserInfoFailed");
}

async::Future<std::optional<std::vector<Int>>> PanelApiClient::getUserStat() {
  if (!token_ || token_->empty()) co_return std::nullopt;
  try {
    const HttpResponse r = co_await send(get("/user/getStat", false));
    const Json* d = entry(r, "data");
    if (!d || !d->is_array() || d->size() < 3) co_return std::nullopt;
    std::vector<Int> counts;
    for (const Json& e : *d) {
      if (!e.is_number_integer()) co_return std::nullopt;
      counts.push_back(e.get<Int>());
    }
    co_return counts;
  } catch (...) {
  }
  co_return std::nullopt;
}

async::Future<bool> PanelApiClient::changePassword(std::string oldPassword,
                                                   std::string newPassword) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotChangePassword");
    const HttpResponse r = co_await send(
        json("/user/changePassword",
             objectOf(fieldsOf("old_password", oldPassword, "new_password", newPassword)), true));
    const Json* d = entry(r, "data");
    if (d && *d == Json(true)) co_return true;
    const Json* m = entry(r, "message");
    if (!isNull(m)) fail(textForm(*m));
    failKey("changePasswordFailed");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "changePasswordFailed");
}

async::Future<Json> PanelApiClient::getCommConfig() {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetWithdrawConfig");
    HttpRequest request = get("/user/comm/config", true);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    const HttpResponse r = co_await send(std::move(request));
    if (refusal(r)) fail(messageText(r));
    if (success(r)) {
      const Json* d = entry(r, "data");
      if (!d->is_object()) failKey("getWithdrawConfigFailedFormatError");
      co_return *d;
    }
    failKey("getWithdrawConfigFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getWithdrawConfigFailed");
}

async::Future<std::vector<Json>> PanelApiClient::getNotices() {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetNotice");
    const HttpResponse r = co_await send(get("/user/notice/fetch", false));
    if (refusal(r)) fail(messageText(r));
    if (success(r)) co_return mapList(*entry(r, "data"));
    failKey("getNoticeFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getNoticeFailed");
}

async::Future<KnowledgeListResponse> PanelApiClient::getKnowledgeList(std::string language) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetKnowledgeList");
    const HttpResponse r =
        co_await send(get("/user/knowledge/fetch", true, fieldsOf("language", language)));
    if (r.status != 200)
      fail(panelText("getKnowledgeListFailed") + ": HTTP " + std::to_string(r.status));
    if (!r.hasBody()) failKey("getKnowledgeListFailedEmptyResponse");
    if (refusal(r)) fail(messageText(r));
    const Json* d = entry(r, "data");
    if (isNull(d)) failKey("getKnowledgeListFailedEmptyData");
    if (d->is_array()) co_return KnowledgeListResponse{};
    if (!d->is_object()) failKey("getKnowledgeListFailedFormatError");
    co_return KnowledgeListResponse::fromJson(wrapData(*d));
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getKnowledgeListFailed");
}

async::Future<KnowledgeDetailResponse> PanelApiClient::getKnowledgeDetail(Int id,
                                                                          std::string language) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetKnowledgeDetail");
    const HttpResponse r = co_await send(get(
        "/user/knowledge/fetch", true, fieldsOf("id", std::to_string(id), "language", language)));
    if (r.status != 200)
      fail(panelText("getKnowledgeDetailFailed") + ": HTTP " + std::to_string(r.status));
    if (!r.hasBody()) failKey("getKnowledgeDetailFailedEmptyResponse");
    if (refusal(r)) fail(messageText(r));
    const Json* d = entry(r, "data");
    if (isNull(d)) failKey("getKnowledgeDetailFailedEmptyData");
    if (!d->is_object()) failKey("getKnowledgeDetailFailedFormatError");
    co_return KnowledgeDetailResponse::fromJson(wrapData(*d));
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getKnowledgeDetailFailed");
}

async::Future<std::vector<Json>> PanelApiClient::getTickets() {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetTicketList");
    const HttpResponse r = co_await send(get("/user/ticket/fetch", false));
    if (refusal(r)) fail(messageText(r));
    if (success(r)) co_return mapList(*entry(r, "data"));
    failKey("getTicketListFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getTicketListFailed");
}

async::Future<Json> PanelApiClient::getTicket(Int id) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotGetTicketDetail");
    const HttpResponse r = co_await send(get("/user/ticket/fetch?id=" + std::to_string(id), false));
    if (refusal(r)) fail(messageText(r));
    if (success(r)) {
      const Json* d = entry(r, "data");
      if (!d->is_object()) throw ReadError("expected a map, found " + jsonKind(*d), "data");
      co_return *d;
    }
    failKey("getTicketDetailFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getTicketDetailFailed");
}

namespace {

// saveTicket and replyTicket: refusal-or-status, then the boolean reading of "data".
bool ticketResult(const HttpResponse& r, bool statusRefuses, const char* serverErrorKey) {
  if (statusRefuses ? refusalOrStatus(r) : refusal(r)) fail(messageText(r));
  if (success(r)) return boolReadingNonZero(*entry(r, "data"));
  failKey(serverErrorKey);
}

}  // namespace

async::Future<bool> PanelApiClient::saveTicket(std::string subject, Int level,
                                               std::string message) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotCreateTicket");
    const HttpResponse r = co_await send(form(
        "POST", "/user/ticket/save",
        fieldsOf("subject", subject, "level", std::to_string(level), "message", message), true));
    co_return ticketResult(r, true, "createTicketFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "createTicketFailed");
}

async::Future<bool> PanelApiClient::replyTicket(Int id, std::string message) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotReplyTicket");
    const HttpResponse r =
        co_await send(form("POST", "/user/ticket/reply",
                           fieldsOf("id", std::to_string(id), "message", message), true));
    co_return ticketResult(r, true, "replyTicketFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "replyTicketFailed");
}

async::Future<bool> PanelApiClient::closeTicket(Int id) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotCloseTicket");
    const HttpResponse r =
        co_await send(form("POST", "/user/ticket/close", fieldsOf("id", std::to_string(id)), true));
    co_return ticketResult(r, false, "closeTicketFailedServerError");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "closeTicketFailed");
}

async::Future<std::vector<Json>> PanelApiClient::getTrafficLog() {
  requireToken("notLoggedInCannotGetTrafficLog");
  std::exception_ptr failure;
  try {
    const HttpResponse r = co_await send(get("/user/stat/getTrafficLog", false));
    const Json* d = entry(r, "data");
    if (isNull(d)) {
      const Json* m = entry(r, "message");
      if (!isNull(m)) fail(textForm(*m));
      failKey("getTrafficLogFailed");
    }
    co_return mapList(*d);
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "getTrafficLogFailed");
}

async::Future<std::string> PanelApiClient::checkIn() {
  std::exception_ptr failure;
  try {
    if (!token_ || token_->empty()) fail("请先登录");
    const HttpResponse r = co_await send(get("/user/checkin", false));
    if (!r.body.is_object()) fail("签到失败");
    const Json* m = at(r.body, "message");
    if (m && !m->is_null() && !m->is_string())
      throw ReadError("expected a text, found " + jsonKind(*m), "message");
    if (m && m->is_string() && !m->get<std::string>().empty()) co_return m->get<std::string>();
    const Json* d = at(r.body, "data");
    if (d && *d == Json(true)) co_return std::string("签到成功");
    if (!isNull(m)) fail(m->get<std::string>());
    fail("签到失败");
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(describePanelError(failure, "签到失败"));
}

async::Future<bool> PanelApiClient::redeemGiftCard(std::string code) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotRedeemGiftCard");
    const HttpResponse r =
        co_await send(json("/user/redeemgiftcard", objectOf(fieldsOf("giftcard", code)), false));
    const Json* d = entry(r, "data");
    if (d && *d == Json(true)) co_return true;
    const Json* m = entry(r, "message");
    if (!isNull(m)) fail(textForm(*m));
    failKey("redeemGiftCardFailed");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "redeemGiftCardFailed");
}

async::Future<bool> PanelApiClient::redeemGiftCardByCode(std::string code) {
  std::exception_ptr failure;
  try {
    requireToken("notLoggedInCannotRedeemGiftCard");
    const HttpResponse r =
        co_await send(json("/user/gift-card/redeem", objectOf(fieldsOf("code", code)), false));
    const Json* status = entry(r, "status");
    const Json* m = entry(r, "message");
    if (r.status == 200 && status && *status == Json("success")) co_return true;
    if (!isNull(m)) fail(textForm(*m));
    failKey("redeemGiftCardFailed");
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowDescribed(failure, "redeemGiftCardFailed");
}

}  // namespace tessik::app::panel
