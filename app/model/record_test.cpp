// Value semantics of the records: deep equality, hashes, type arguments, absent against empty,
// not given against null, and the text forms.
#include "model/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "model/core_messages.h"
#include "model/db_rows.h"
#include "model/settings.h"
#include "model/view_states.h"

namespace tessik::app {
namespace {

template <class T>
void expectEqualAndSameHash(const T& a, const T& b) {
  EXPECT_TRUE(valueEquals(a, b));
  EXPECT_EQ(valueHash(a), valueHash(b));
}

TEST(RecordValues, EqualityAndHash) {
  expectEqualAndSameHash(Traffic{1, 0}, Traffic{1, 0});
  expectEqualAndSameHash(Traffic{1, 0}, Traffic{1.0, 0});
  EXPECT_FALSE(valueEquals(Traffic{1, 0}, Traffic{1.5, 0}));

  // Records of different names with the same fields.
  EXPECT_FALSE(valueEquals(ChangeProxyParams{"a", "b"}, UpdateGeoDataParams{"a", "b"}));
  // Type arguments are part of the type.
  EXPECT_FALSE(valueEquals(VM2<std::string, Int>{"x", 1}, VM2<Json, Int>{Json("x"), 1}));
  expectEqualAndSameHash(VM2<bool, std::vector<std::string>>{true, {"x", "y"}},
                         VM2<bool, std::vector<std::string>>{true, {"x", "y"}});

  // Sets and maps ignore order; lists do not.
  Profile p1, p2;
  p1.id = p2.id = 1;
  p1.unfoldSet = {"a", "b"};
  p2.unfoldSet = {"b", "a"};
  p1.selectedMap = {{"g1", "x"}, {"g2", "y"}};
  p2.selectedMap = {{"g2", "y"}, {"g1", "x"}};
  expectEqualAndSameHash(p1, p2);
  Tun t1;
  t1.dnsHijack = {"a", "b"};
  Tun t2;
  t2.dnsHijack = {"b", "a"};
  EXPECT_NE(t1, t2);
  SetupParams s1{{{"a", "1"}, {"b", "2"}}, "u"};
  SetupParams s2{{{"b", "2"}, {"a", "1"}}, "u"};
  expectEqualAndSameHash(s1, s2);
  EXPECT_EQ(toText(s2), "SetupParams(selectedMap: {b: 2, a: 1}, testUrl: u)");

  TrayState tray1, tray2;
  Group a, b;
  a.name = "a";
  b.name = "b";
  tray1.groups = {a, b};
  tray2.groups = {b, a};
  EXPECT_NE(tray1, tray2);

  // Absent is not empty, not zero.
  ProxyGroup absent, empty;
  absent.name = empty.name = "g";
  empty.proxies = std::vector<std::string>{};
  EXPECT_NE(absent, empty);
  EXPECT_NE(toText(absent).find("proxies: null"), std::string::npos);
  EXPECT_NE(toText(empty).find("proxies: []"), std::string::npos);
  EXPECT_NE((Delay{"a", "u", std::nullopt}), (Delay{"a", "u", 0}));
  EXPECT_NE((SelectedProxyState{"p", false, std::nullopt}), (SelectedProxyState{"p", false, ""}));
  EXPECT_EQ((SelectedProxyState{"p", false, std::nullopt}),
            (SelectedProxyState{"p", false, std::nullopt}));
  // The groups' inputs compare their maps by content; two search fields their own handler.
  ComputeGroupsState g1, g2;
  g1.delayMap.insertOrAssign("u", {{"a", Int(3)}});
  g1.delayMap.insertOrAssign("v", {});
  g2.delayMap.insertOrAssign("v", {});
  g2.delayMap.insertOrAssign("u", {{"a", Int(3)}});
  g1.selectedMap = g2.selectedMap = {{"PROXY", "S"}};
  expectEqualAndSameHash(g1, g2);
  g2.sortType = ProxiesSortType::delay;
  EXPECT_NE(g1, g2);
  const auto search = AppBarSearchState::of([](const std::string&) {});
  expectEqualAndSameHash(search, copyWith(search));
  EXPECT_NE(search, AppBarSearchState::of([](const std::string&) {}));

  // The same instant in UTC and in local time.
  const auto at = DateTime::fromSeconds(1714552200);
  EXPECT_NE((Script{1, "s", at}), (Script{1, "s", at.toUtc()}));

  // A record is equal to itself even when it holds not-a-number.
  TextScale nan{true, std::nan("")};
  EXPECT_TRUE(nan == nan);
  EXPECT_EQ((TextScale{false, 0.0}), (TextScale{false, -0.0}));
  EXPECT_EQ(valueHash(TextScale{false, 0.0}), valueHash(TextScale{false, -0.0}));

  // Any JSON value compares deeply, maps without regard to order, 1 equal to 1.0.
  expectEqualAndSameHash(Json::parse(R"({"a":[1,{"b":2}],"c":null})"),
                         Json::parse(R"({"c":null,"a":[1.0,{"b":2}]})"));
  EXPECT_FALSE(valueEquals(Json::parse("[1,2]"), Json::parse("[2,1]")));

  // Database rows compare their map and set columns as the same object.
  auto map = std::make_shared<const OrderedMap<std::string, std::string>>();
  auto set = std::make_shared<const OrderedSet<std::string>>();
  RawProfile r1;
  r1.selectedMap = map;
  r1.unfoldSet = set;
  RawProfile r2 = r1;
  EXPECT_EQ(r1, r2);
  r2.selectedMap = std::make_shared<const OrderedMap<std::string, std::string>>();
  EXPECT_NE(r1, r2);

  // Hashes serve hash sets.
  std::unordered_set<Traffic> traffics{Traffic{1, 2}, Traffic{1.0, 2}, Traffic{3, 4}};
  EXPECT_EQ(traffics.size(), 2u);
}

TEST(RecordValues, CopyWith) {
  KorvexConfig k;
  k.globalUa = "ua/1";
  EXPECT_EQ(copyWith(k), k);
  // Not given: kept. Given as none: cleared.
  auto global = copyWith(k, set(&KorvexConfig::mode, Mode::global));
  EXPECT_EQ(global.globalUa, "ua/1");
  EXPECT_EQ(global.mode, Mode::global);
  EXPECT_EQ(k.mode, Mode::rule);  // the copied record is unchanged
  auto cleared = copyWith(k, set(&KorvexConfig::globalUa, std::nullopt));
  EXPECT_EQ(cleared.globalUa, std::nullopt);
  auto both = copyWith(k, set(&KorvexConfig::mixedPort, Int(1)),
                       set(&KorvexConfig::tun, copyWith(k.tun, set(&Tun::enable, true))));
  EXPECT_EQ(both.mixedPort, 1);
  EXPECT_TRUE(both.tun.enable);
  EXPECT_EQ(both.tun.device, "tessik");
}

TEST(RecordValues, TextForms) {
  struct Case {
    std::string text;
    std::string expected;
  };
  Tun tun;
  tun.device = "x";
  tun.autoRoute = true;
  Config config;
  config.davProps = DAVProps{"https://d.test/", "u", "s3cret-pass", "b.zip"};
  ProfilesCompanion companion;
  companion.id = Int(5);
  const std::vector<Case> cases = {
      {toText(Traffic{1, 0}), "Traffic(up: 1, down: 0)"},
      {toText(Traffic{}), "Traffic(up: 0, down: 0)"},
      {toText(tun),
       "Tun(enable: false, device: x, autoRoute: true, stack: TunStack.mixed, dnsHijack: "
       "[any:53], routeAddress: [])"},
      {doubleText(800.0), "800.0"},
      {doubleText(0.1), "0.1"},
      {doubleText(-0.0), "-0.0"},
      {doubleText(1e21), "1e+21"},
      {doubleText(123456789012345680000.0), "123456789012345680000.0"},
      {doubleText(1.5e-7), "1.5e-7"},
      {doubleText(0.000001), "0.000001"},
      {doubleText(std::nan("")), "NaN"},
      {doubleText(-INFINITY), "-Infinity"},
      {durationText(std::chrono::seconds(3)), "0:00:03.000000"},
      {durationText(-std::chrono::microseconds(90'061'000'001)), "-25:01:01.000001"},
      {valueText(DateTime::fromMicros(1714552200'123456, true)), "2024-05-01 08:30:00.123456Z"},
      {valueText(DateTime::fromSeconds(1714552200, true)), "2024-05-01 08:30:00.000Z"},
      {enumText(DnsMode::fakeIp), "DnsMode.fakeIp"},
      {std::string(enumJsonText(DnsMode::fakeIp)), "fake-ip"},
      {ruleActionText(RuleAction::IP_CIDR6), "IP-CIDR6"},
      {toText(ChangeProxyParams{"a, b)", "c"}),
       "ChangeProxyParams(groupName: a, b), proxyName: c)"},
      {toText(VM2<bool, std::vector<std::string>>{true, {"x", "y"}}),
       "VM2<bool, List<String>>(a: true, b: [x, y])"},
      {toText(Result<bool>::success(true)),
       "Result<bool>(data: true, type: ResultType.success, message: )"},
      {toText(Delay{"n", "u", std::nullopt}), "Delay(name: n, url: u, value: null)"},
      {toText(Metadata{}).substr(0, 60),
       "Metadata(uid: 0, network: , sourceIP: , sourcePort: , destin"},
      {toText(companion).substr(0, 58),
       "ProfilesCompanion(id: Value(5), label: Value.absent(), cur"},
      {valueText(Json::parse(R"({"a":[1,2.5,"x"],"b":null})")), "{a: [1, 2.5, x], b: null}"},
      {toText(AppBarState{{}, AppBarSearchState::of([](const std::string&) {}), {}}),
       "AppBarState(actions: [], searchState: AppBarSearchState(onSearch: Instance, "
       "autoAddSearch: true, query: null), editState: null)"},
      {toText(ComputeGroupsState{}).substr(0, 97),
       "ComputeGroupsState(proxiesData: ProxiesData(proxies: {}, all: []), sortType: "
       "ProxiesSortType.none"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);

  // The WebDAV password never shows, nor its length.
  const std::string text = toText(config);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("password: " + std::string(kSecretMask)), std::string::npos);
  EXPECT_EQ(toJson(config).dump().find("s3cret"), std::string::npos);

  // An action's data written directly has the JSON library's bytes, whatever its kind.
  for (const Json& data :
       {Json(), Json(true), Json(false), Json("plain"),
        Json("\"quoted\"\n\x01\xc3\xa9\xe2\x80\xa8"), Json("\xff cut"), Json(-12), Json(2.5),
        Json::parse(R"({"a":[1,"b",null]})"), Json::array()}) {
    std::string direct;
    appendJsonText(direct, data);
    EXPECT_EQ(direct, dumpJson(data));
  }
}

TEST(RecordValues, DateTimeIso) {
  struct Case {
    const char* in;
    const char* iso;  // written back
  };
  for (const Case c : {Case{"2024-05-01T08:30:00Z", "2024-05-01T08:30:00.000Z"},
                       Case{"2024-05-01T08:30:00.5+02:00", "2024-05-01T06:30:00.500Z"},
                       Case{"2024-05-01 08:30:00.1234567Z", "2024-05-01T08:30:00.123456Z"},
                       Case{"2024-05-01T08:30:00.000", "2024-05-01T08:30:00.000"}}) {
    auto v = DateTime::parseIso(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->toIso(), c.iso);
  }
  for (const char* bad : {"", "2024-13-01", "2024-05-01T25:00:00", "yesterday", "2024-05-01T08"}) {
    EXPECT_FALSE(DateTime::parseIso(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessik::app
