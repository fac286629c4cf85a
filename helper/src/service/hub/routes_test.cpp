#include "service/hub/routes.h"

#include <gtest/gtest.h>

namespace tessik::helper::hub {
namespace {

TEST(Routes, JsonMediaTypes) {
  for (const char* value :
       {"application/json", "Application/JSON", "application/json; charset=utf-8",
        " application/json ;charset=\"utf-8\"", "application/json;"}) {
    EXPECT_TRUE(isJsonMediaType(value)) << value;
  }
  for (const char* value :
       {"", "text/plain", "application/jsonx", "application/problem+json", "application",
        "application/json; charset", "application/json x", "application/json; a=\"open",
        "application/json\x01", "application/json; a=\xc3\xa9"}) {
    EXPECT_FALSE(isJsonMediaType(value)) << value;
  }
}

TEST(Routes, WithoutASecretOnlyPingAnswers) {
  RouteTable table(std::unexpected(std::string("no secret")),
                   std::unexpected(std::string("no core directory")));
  auto ping = table.routeRequests({"GET", "/ping", std::nullopt, std::nullopt});
  EXPECT_EQ(std::get<Route>(ping), Route::ping);
  for (const char* target : {"/start", "/stop", "/shutdown"}) {
    auto refused =
        table.routeRequests({"POST", target, std::nullopt, "Bearer " + std::string(64, 'a')});
    ASSERT_TRUE(std::holds_alternative<Reply>(refused)) << target;
    EXPECT_EQ(std::get<Reply>(refused).status, 401u) << target;
    EXPECT_EQ(std::get<Reply>(refused).body, "Unauthorized");
  }
  // The secret is checked before the media type: nothing about the request is judged first.
  auto start = table.routeRequests({"POST", "/start", "text/plain", std::nullopt});
  EXPECT_EQ(std::get<Reply>(start).status, 401u);
}

}  // namespace
}  // namespace tessik::helper::hub
