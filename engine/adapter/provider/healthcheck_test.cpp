#include "adapter/provider/healthcheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapter/parser.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "testing/stub_proxy.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::provider {
namespace {

using testing::StubProxy;

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

struct Peak {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> total{0};
};

// Proxies whose tests stay in flight for a few turns of the worker, recording the peak.
std::vector<constant::ProxyPtr> Held(size_t n, const std::shared_ptr<Peak>& peak) {
  std::vector<constant::ProxyPtr> out;
  for (size_t i = 0; i < n; ++i) {
    auto stub = std::make_shared<StubProxy>("p" + std::to_string(i));
    stub->onTest = [peak]() -> Task<void> {
      const int running = ++peak->now;
      ++peak->total;
      int seen = peak->peak.load();
      while (running > seen && !peak->peak.compare_exchange_weak(seen, running)) {
      }
      auto executor = co_await asio::this_coro::executor;
      for (int turn = 0; turn < 20; ++turn) co_await asio::post(executor, asio::use_awaitable);
      --peak->now;
    };
    out.push_back(stub);
  }
  return out;
}

TEST(HealthCheck, AtMostTenTestsAtOnceOverAllUrls) {
  auto peak = std::make_shared<Peak>();
  auto hc = NewHealthCheck(Held(25, peak), "http://own.test/", 0, 0, true, {});
  hc->registerHealthCheckTask("http://extra.test/", {}, "", 0);
  Await(hc->check());
  EXPECT_EQ(peak->total.load(), 50);
  EXPECT_EQ(peak->peak.load(), static_cast<int>(kHealthCheckConcurrency));
  // Within a second of the last run, a check sends nothing.
  Await(hc->check());
  EXPECT_EQ(peak->total.load(), 50);
}

// 25 "direct" proxies tested against two URLs of an origin that holds every request 200 ms.
TEST(HealthCheck, RealOriginSeesAtMostTenRequestsAtOnce) {
  testing::TempDir dir;
  auto python = testing::FindProgram("python3");
  ASSERT_TRUE(python);
  auto origin = testing::PeerProcess::Start(
      {*python, TESSIK_ENGINE_DIR "/adapter/provider/testdata/slow_origin.py", "200"},
      dir.path() + "/origin.log");
  ASSERT_TRUE(origin) << origin.error().Text();
  auto port = (*origin)->WaitForPortLine("PORT ");
  ASSERT_TRUE(port) << port.error().Text();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  std::vector<constant::ProxyPtr> proxies;
  for (int i = 0; i < 25; ++i) {
    utils::Value map = {{"name", "d" + std::to_string(i)}, {"type", "direct"}};
    auto proxy = adapter::ParseProxy(map);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    proxies.push_back(*proxy);
  }
  // "<requests> <most held at once>". The limit is the bound; how close the origin comes to it
  // depends on how fast it takes each request (a loaded machine may finish one hold before the
  // tenth request arrives), and the exact peak is checked against stubs above.
  auto seen = [&base] {
    auto stats = testing::RunBounded({"/usr/bin/curl", "-s", base + "/stats"}, "",
                                     std::chrono::seconds(10));
    int total = -1, peak = -1;
    std::sscanf(stats.out.c_str(), "%d %d", &total, &peak);
    return std::pair{total, peak};
  };
  auto hc = NewHealthCheck(proxies, base + "/a", 0, 0, true, {});
  hc->registerHealthCheckTask(base + "/b", {}, "", 0);
  Await(hc->check());
  auto [total, peak] = seen();
  EXPECT_EQ(total, 50);
  EXPECT_LE(peak, static_cast<int>(kHealthCheckConcurrency));
  EXPECT_GE(peak, 2);
  EXPECT_TRUE(proxies[0]->AliveForTestUrl(base + "/b"));
  EXPECT_GE(proxies[0]->LastDelayForTestUrl(base + "/a"), 200);

  // A second check right after the run sends nothing: runs coalesce for a second.
  Await(hc->check());
  EXPECT_EQ(seen(), std::pair(total, peak));
}

TEST(HealthCheck, ConstructionAndRegistrationRules) {
  auto none = NewHealthCheck({}, "", 0, 300, true, *utils::NewUnsignedRanges<uint16_t>("204"));
  EXPECT_EQ(none->interval().count(), 0);
  EXPECT_TRUE(none->expectedStatus().empty());
  EXPECT_EQ(none->timeout().count(), 5000);

  log::SetLevel(log::LogLevel::DEBUG);
  testing::LogCapture log;
  auto hc = NewHealthCheck({}, "http://own.test/", 1000, 0, true, {});
  hc->registerHealthCheckTask(" http://own.test/ ", {}, "", 60);
  hc->registerHealthCheckTask("  ", {}, "", 60);
  EXPECT_EQ(log.Count("ignore invalid health check url: "), 2);
  EXPECT_EQ(hc->interval().count(), 0);

  hc->registerHealthCheckTask("http://g.test/", *utils::NewUnsignedRanges<uint16_t>("204"), "", 60);
  hc->registerHealthCheckTask("http://g.test/", *utils::NewUnsignedRanges<uint16_t>("200"),
                              " ^hk ` ^us` ", 30);
  EXPECT_EQ(hc->interval().count(), 60);  // the first registration switched periodic runs on
  auto extra = hc->extra();
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra.begin()->second.expectedStatus.String(), "204");
  EXPECT_EQ(extra.begin()->second.filters, (std::set<std::string>{"^hk", "^us"}));
  EXPECT_TRUE(log.Contains("health check url: http://g.test/ exists"));
  log::SetLevel(log::LogLevel::INFO);
}

TEST(HealthCheck, ExtraUrlsTestOnlyFilteredNamesAndEmptyUrlsAreSkipped) {
  log::SetLevel(log::LogLevel::DEBUG);
  testing::LogCapture log;
  auto hk = std::make_shared<StubProxy>("hk-1");
  auto us = std::make_shared<StubProxy>("us-1");
  auto hc = NewHealthCheck({hk, us}, "", 0, 0, true, {});
  hc->registerHealthCheckTask("http://g.test/", {}, "^hk", 0);
  Await(hc->check());
  EXPECT_EQ(hk->tests.load(), 1);
  EXPECT_EQ(us->tests.load(), 0);
  EXPECT_TRUE(log.Contains("Health Check has been skipped due to testUrl is empty"));
  EXPECT_TRUE(log.Contains("Health Checked, proxy: hk-1, url: http://g.test/, alive: true"));
  EXPECT_TRUE(log.Contains("Start New Health Checking {"));
  EXPECT_TRUE(log.Contains("Finish A Health Checking {"));
  log::SetLevel(log::LogLevel::INFO);
}

TEST(HealthCheck, LazyLoopSkipsUntouchedTicks) {
  log::SetLevel(log::LogLevel::DEBUG);
  testing::LogCapture log;
  auto stub = std::make_shared<StubProxy>("a");
  auto hc = NewHealthCheck({stub}, "http://own.test/", 0, 1, true, {});
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Spawn(Workers::Default().Next(), [hc, ended]() -> Task<void> {
    co_await hc->process();
    *ended = true;
  });
  // One run at the start of the loop, then a skipped tick since nobody touched the provider.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log.Contains("Skip once health check because we are lazy"); }));
  EXPECT_EQ(stub->tests.load(), 1);
  ASSERT_TRUE(testing::WaitUntil([&] {
    hc->touch();
    return stub->tests.load() == 2;
  }));
  hc->close();
  // A check in flight at the close still runs to its end and logs; wait for both checks and
  // the loop to end, so that none of it lands in the next test's log.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return ended->load() && log.Count("Finish A Health Checking {") == 2; }));
  log::SetLevel(log::LogLevel::INFO);
}

TEST(HealthCheck, EmptyListDoesNothing) {
  log::SetLevel(log::LogLevel::DEBUG);
  testing::LogCapture log;
  auto hc = NewHealthCheck({}, "http://own.test/", 0, 0, true, {});
  Await(hc->check());
  EXPECT_FALSE(log.Contains("Health Checking"));
  log::SetLevel(log::LogLevel::INFO);
}

}  // namespace
}  // namespace tessik::provider
