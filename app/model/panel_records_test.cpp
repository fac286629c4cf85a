// The panel's records: the tolerant conversions, the readers' fallbacks, and golden forms.
#include "model/panel_records.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace tessik::app {
namespace {

Json j(const char* text) {
  return Json::parse(text);
}

TEST(PanelRecords, TolerantConversions) {
  EXPECT_EQ(normalizeEpochMillis(1'700'000'000), 1'700'000'000'000);
  EXPECT_EQ(normalizeEpochMillis(1'700'000'000'000), 1'700'000'000'000);
  EXPECT_EQ(normalizeEpochMillis(-5), -5000);
  EXPECT_EQ(normalizeEpochMillis(99'999'999'999), 99'999'999'999'000);
  EXPECT_EQ(normalizeEpochMillis(100'000'000'000), 100'000'000'000);

  struct BoolCase {
    const char* json;
    bool expected;
  };
  for (auto c : {BoolCase{"\" Yes \"", true}, BoolCase{"\"0\"", false}, BoolCase{"2", true},
                 BoolCase{"\"on\"", false}, BoolCase{"0.0", false}, BoolCase{"0.5", true},
                 BoolCase{"null", false}, BoolCase{"[1]", false}}) {
    EXPECT_EQ(toBoolLoose(j(c.json)), c.expected) << c.json;
  }
  struct IntCase {
    const char* json;
    Int flag;
    std::optional<Int> orNull;
    Int planFlag;
  };
  for (auto c : {IntCase{"\"3\"", 3, 3, 0}, IntCase{"\"x\"", 0, std::nullopt, 0},
                 IntCase{"1.0", 0, 1, 1}, IntCase{"true", 1, 1, 1}, IntCase{"2.9", 0, 2, 2},
                 IntCase{"null", 0, std::nullopt, 0}, IntCase{"\"1\"", 1, 1, 0}}) {
    EXPECT_EQ(toFlagInt(j(c.json)), c.flag) << c.json;
    EXPECT_EQ(toIntOrNull(j(c.json)), c.orNull) << c.json;
    EXPECT_EQ(toIntLoose(j(c.json)), c.orNull.value_or(0)) << c.json;
    EXPECT_EQ(toPlanFlag(j(c.json)), c.planFlag) << c.json;
  }
  auto kept = dedupeNamedMaps(j(R"([{"name":"a","type":"ss"},{"name":"a","type":"vmess"},
      {"name":"b"},{"name":"","type":"ss"},{"name":"c","type":"trojan","x":1}])")
                                  .get<std::vector<Json>>());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["type"], "ss");
  EXPECT_EQ(kept[1]["x"], 1);
}

TEST(PanelRecords, ReadersAndGoldens) {
  // Subscriptions.
  SubscribeInfo info;
  info.expiredAt = 1'700'000'000;
  EXPECT_TRUE(info.isExpired(1'700'000'001'000));
  EXPECT_FALSE(SubscribeInfo{}.isExpired(1'700'000'001'000));
  EXPECT_EQ(fromJson<SubscribeResponse>(j(R"({"data":[]})")).data, emptySubscribeInfo());
  const auto odd = fromJson<SubscribeResponse>(j(R"({"data":{"plan":5}})")).data;
  EXPECT_EQ(odd.plan, emptySubscriptionPlan());
  EXPECT_EQ(odd.plan.name, "Unknown plan");
  EXPECT_EQ(odd.u, 0);
  EXPECT_EQ(fromJson<SubscribeInfo>(j(R"({"allow_new_period":"yes","u":1.9})")).u, 1);
  EXPECT_THROW(fromJson<SubscribeInfo>(j(R"({"subscribe_url":5})")), ReadError);
  EXPECT_THROW(fromJson<SubscribeInfo>(j(R"({"u":"5"})")), ReadError);

  // Plans: flags read leniently and written as booleans; a name is required.
  const auto plan = fromJson<Plan>(j(R"({"name":"p","show":true,"renew":0,"id":"7"})"));
  EXPECT_EQ(plan.show, 1);
  EXPECT_EQ(plan.renew, 0);
  EXPECT_EQ(plan.id, 7);
  EXPECT_EQ(toJson(plan)["show"], true);
  EXPECT_EQ(toJson(plan)["renew"], false);
  EXPECT_THROW(fromJson<Plan>(j(R"({"id":1})")), ReadError);

  // Orders hold their plan by reference: equal only with the same plan, or both without.
  const char* order = R"({"data":[{"plan_id":1,"plan":{"name":"p"}},{"plan_id":1}]})";
  const auto a = fromJson<OrderResponse>(j(order));
  const auto b = fromJson<OrderResponse>(j(order));
  EXPECT_NE(a.data[0], b.data[0]);
  EXPECT_EQ(a.data[1], b.data[1]);
  EXPECT_EQ(a.data[1].plan->name, "Unknown plan");
  EXPECT_THROW(fromJson<OrderResponse>(j(R"({"data":[{"plan":"x"}]})")), ReadError);
  EXPECT_THROW(fromJson<OrderResponse>(j(R"({"data":[{"type":"1"}]})")), ReadError);

  // The remote configuration.
  const auto remote = fromJson<RemoteAppConfig>(j(
      R"({"host_source":"","Customer":"","crisp":"","InviteLink":"","UpdateUrl":"",
          "hosts":[],"Carousel":[],"exchange":"2"})"));
  EXPECT_EQ(remote.knowledgeCenter, 1);
  EXPECT_EQ(remote.store, 1);
  EXPECT_EQ(remote.checkIn, 0);
  EXPECT_EQ(remote.exchange, 2);
  EXPECT_THROW(fromJson<RemoteAppConfig>(j(R"({"host_source":"","Customer":"","crisp":"",
      "InviteLink":"","UpdateUrl":"","Carousel":[]})")),
               ReadError);

  // Golden forms read and written back byte for byte.
  const std::string dir = std::string(TESSIK_APP_DIR) + "/model/testdata/golden/";
  auto roundTrip = [&](auto tag, const char* name) {
    using R = decltype(tag);
    const std::string text = testing::readFileText(dir + name);
    EXPECT_EQ(dumpJson(toJson(fromJson<R>(Json::parse(text)))), text) << name;
  };
  roundTrip(Plan{}, "plan.json");
  roundTrip(OrderResponse{}, "order_response.json");
  roundTrip(RemoteAppConfig{}, "remote_app_config.json");
  roundTrip(SubscriptionPlan{}, "subscription_plan.json");
}

}  // namespace
}  // namespace tessik::app
