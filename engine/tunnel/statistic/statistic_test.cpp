#include "tunnel/statistic/statistic.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/chained_conn.h"
#include "testing/run_task.h"

namespace tessik::statistic {
namespace {

// Accepts every write; each read gives two bytes.
class SinkConn final : public net::Conn {
 public:
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    co_return std::min<size_t>(2, b.size());
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
};

std::unique_ptr<constant::Conn> Chained(constant::Chain chain) {
  return std::make_unique<testing::ChainedConn>(std::make_unique<SinkConn>(), std::move(chain),
                                                "1.2.3.4:80");
}

TEST(StatisticTest, SnapshotJsonAndCounting) {
  Manager m;
  nlohmann::ordered_json empty;
  to_json(empty, m.GetSnapshot());
  EXPECT_EQ(empty.dump(), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");

  int joined = 0;
  m.SetJoinHook([&](const TrackerPtr&) { ++joined; });
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "web.test";
  auto t = NewTCPTracker(Chained({"DIRECT"}), m, md, nullptr, 5, 0, true);
  EXPECT_EQ(joined, 1);
  EXPECT_EQ(md->RemoteDst, "1.2.3.4:80");
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{5, 0}));

  testing::RunTask([&]() -> Task<int> {
    uint8_t out[3] = {1, 2, 3};
    (void)co_await t->Write(out);
    uint8_t in[8];
    (void)co_await t->Read(in);
    co_return 0;
  }());
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{8, 2}));
  // DIRECT traffic is not proxied traffic.
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{8, 2}));
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));

  nlohmann::ordered_json j;
  to_json(j, m.GetSnapshot());
  ASSERT_EQ(j["connections"].size(), 1u);
  const auto& c = j["connections"][0];
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start",
                                            "chains", "providerChains", "rule", "rulePayload"}));
  EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(c["upload"], 8);
  EXPECT_EQ(c["download"], 2);
  EXPECT_EQ(c["chains"], nlohmann::ordered_json::array({"DIRECT"}));
  EXPECT_EQ(c["rule"], "");
  EXPECT_EQ(c["metadata"]["host"], "web.test");

  // Closing from the table closes the socket; the owner's Close removes the entry.
  std::string id = c["id"];
  ASSERT_NE(m.Get(id), nullptr);
  EXPECT_TRUE(t->Close());
  EXPECT_EQ(m.Get(id), nullptr);

  m.ResetStatistic();
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(StatisticTest, ProxiedAndUncountedTrackers) {
  Manager m;
  auto proxied = NewTCPTracker(Chained({"node-1", "Proxy"}), m, nullptr, nullptr, 4, 0, true);
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{4, 0}));
  // Not pushed: listed, but the totals stay.
  auto quiet = NewTCPTracker(Chained({}), m, nullptr, nullptr, 7, 0, false);
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{4, 0}));
  EXPECT_EQ(m.GetSnapshot().Connections.size(), 2u);
  int closed = 0;
  m.Range([&](const TrackerPtr& t) {
    t->Close();
    ++closed;
    return true;
  });
  EXPECT_EQ(closed, 2);
  quiet.reset();
  proxied.reset();
  EXPECT_TRUE(m.GetSnapshot().Connections.empty());
}

}  // namespace
}  // namespace tessik::statistic
