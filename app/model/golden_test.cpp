// The JSON forms of the records, read and written back byte for byte; an independent reader
// (python3) decodes and re-encodes each golden to the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "model/core_messages.h"
#include "model/profile.h"
#include "model/settings.h"

namespace tessik::app {
namespace {

std::string goldenPath(const std::string& name) {
  return std::string(TESSIK_APP_DIR) + "/model/testdata/golden/" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <Record R>
R roundTrip(const std::string& name) {
  const std::string text = readFile(goldenPath(name));
  EXPECT_FALSE(text.empty()) << name;
  R record = fromJson<R>(Json::parse(text));
  EXPECT_EQ(dumpJson(toJson(record)), text) << name;
  EXPECT_EQ(toJsonText(record), text) << name;  // the direct writer gives the same bytes
  // A second reading of the written form is the same record.
  EXPECT_EQ(fromJson<R>(toJson(record)), record) << name;
  return record;
}

TEST(Golden, RecordsReadAndWriteBackByteForByte) {
  EXPECT_EQ(roundTrip<Config>("config_default.json"), Config{});
  const Config full = roundTrip<Config>("config_full.json");
  EXPECT_EQ(full.currentProfileId, 9007199254740993);  // above 2^53, exact
  EXPECT_EQ(full.patchKorvexConfig.proxyGroups.at(0).type, GroupType::URLTest);
  EXPECT_EQ(full.patchKorvexConfig.proxyGroups.at(1).proxies, std::nullopt);
  const Profile profile = roundTrip<Profile>("profile.json");
  EXPECT_EQ(profile.id, 9223372036854775807);
  EXPECT_EQ(profile.scriptId, 9007199254740993);
  EXPECT_EQ(profile.autoUpdateDuration, std::chrono::hours(24));
  roundTrip<Profile>("profile_minimal.json");
  EXPECT_EQ(roundTrip<Rule>("rule.json").id, 9007199254740995);
  EXPECT_TRUE(roundTrip<Script>("script.json").lastUpdateTime.isUtc());
  EXPECT_EQ(roundTrip<ActionResult>("action_result.json").method, ActionMethod::getProxies);
  EXPECT_EQ(roundTrip<ActionResult>("action_result_pushed.json").code, ResultType::error);
  roundTrip<CoreEvent>("core_event.json");
  roundTrip<InitParams>("init_params.json");
  roundTrip<SetupParams>("setup_params.json");
  roundTrip<UpdateParams>("update_params.json");
  roundTrip<ChangeProxyParams>("change_proxy_params.json");
  roundTrip<UpdateGeoDataParams>("update_geo_data_params.json");
  EXPECT_EQ(roundTrip<Delay>("delay.json").value, -1);
  EXPECT_EQ(roundTrip<ExternalProvider>("external_provider.json").updateAt.micros() % 1000000,
            123456);
  const ProxiesData proxies = roundTrip<ProxiesData>("proxies_data.json");
  roundTrip<TrackerInfo>("tracker_info.json");
  roundTrip<Traffic>("traffic.json");
  roundTrip<SubscriptionInfo>("subscription_info.json");

  // The getProxies reply gives its groups in the core's order.
  auto groups = groupsOf(proxies);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "GLOBAL");
  EXPECT_EQ(groups[0].all.at(1).now, "HK 01");
  EXPECT_EQ(groups[1].type, GroupType::URLTest);
}

TEST(Golden, IndependentReaderWritesTheSameBytes) {
  const std::string dir = goldenPath("");
  const std::string script =
      "import json, os, sys\n"
      "d = sys.argv[1]\n"
      "for name in sorted(os.listdir(d)):\n"
      "    raw = open(os.path.join(d, name), encoding='utf-8').read()\n"
      "    again = json.dumps(json.loads(raw), separators=(',', ':'), ensure_ascii=False)\n"
      "    print(name, 'same' if again == raw else 'differs')\n";
  const std::string cmd = "python3 -c \"$SCRIPT\" '" + dir + "'";
  setenv("SCRIPT", script.c_str(), 1);
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  int checked = 0;
  while (std::fgets(line, sizeof line, pipe)) {
    EXPECT_NE(std::string(line).find(" same"), std::string::npos) << line;
    ++checked;
  }
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_GE(checked, 20);
}

}  // namespace
}  // namespace tessik::app
