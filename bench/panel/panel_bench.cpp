// The panel client against peers doing the same work in the same run:
// - limited calls: 1,000 calls through the limiter (ten at a time) to a stand-in path that
//   answers after 10 ms, against curl --parallel --parallel-max 10 over the same URLs;
// - the plan list: a 5 MB reply read into plan records, against python3's json.loads of the
//   same bytes (which builds plain objects only).
// Prints the figures and their ratios; never fails on them.
#include <QCoreApplication>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "panel/panel_client.h"
#include "panel/panel_replies.h"

using namespace tessik::app;
using namespace tessik::app::panel;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kStandIn = std::string(TESSIK_APP_DIR) + "/../tests/panel/standin.py";

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool runEventLoopUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done() && Clock::now() < end)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  return done();
}

std::string planList(std::size_t targetBytes) {
  std::string out = R"({"data":[)";
  for (int i = 0; out.size() < targetBytes; ++i) {
    if (i) out += ',';
    out += R"({"id":)" + std::to_string(i) +
           R"(,"group_id":2,"transfer_enable":107374182400,)"
           R"("device_limit":3,"name":"Plan )" +
           std::to_string(i) + R"(","speed_limit":null,"show":true,"sort":)" + std::to_string(i) +
           R"(,"renew":1,"content":"<p>Fast lines, )" + std::string(600, 'x') +
           R"(</p>","month_price":1500,"quarter_price":"4000","half_year_price":7500,)"
           R"("year_price":14000,"two_year_price":null,"three_year_price":null,)"
           R"("onetime_price":null,"reset_price":500,"reset_traffic_method":0,)"
           R"("capacity_limit":null,"created_at":1700000000,"updated_at":1700000001})";
  }
  out += R"(],"message":""})";
  return out;
}

void planListBench() {
  const std::string text = planList(5 * 1000 * 1000);
  const std::string path = "/tmp/tessik-panel-bench-plans.json";
  std::ofstream(path) << text;
  double best = 1e9;
  std::size_t plans = 0;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    const PlanResponse r = PlanResponse::fromText(text);
    best = std::min(best, seconds(Clock::now() - start));
    plans = r.data.size();
  }
  QProcess py;
  py.start("python3", {"-c",
                       "import json,time,sys\n"
                       "b=open(sys.argv[1],'rb').read()\n"
                       "t=[]\n"
                       "for _ in range(15):\n"
                       "  s=time.perf_counter(); json.loads(b); t.append(time.perf_counter()-s)\n"
                       "print(min(t))\n",
                       QString::fromStdString(path)});
  py.waitForFinished(120000);
  const double python = py.readAllStandardOutput().trimmed().toDouble();
  std::printf(
      "plan list: %zu bytes, %zu plans: records %.1f ms, python3 json.loads %.1f ms, "
      "ratio %.2f (goal <= 0.5)\n",
      text.size(), plans, best * 1000, python * 1000, python > 0 ? best / python : 0.0);
  std::remove(path.c_str());
}

void limiterBench() {
  QProcess standIn;
  standIn.setProcessChannelMode(QProcess::SeparateChannels);
  standIn.start("python3", {QString::fromStdString(kStandIn)});
  if (!standIn.waitForStarted(10000) || !standIn.waitForReadyRead(20000)) {
    std::printf("limited calls: the stand-in did not start, skipped\n");
    return;
  }
  const int port = standIn.readLine().trimmed().toInt();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  {
    QProcess curl;
    const std::string table = R"({"GET /slow": {"json": {"data": 1}, "delayMs": 10}})";
    curl.start("curl", {"-s", "-X", "POST", "--data-binary", QString::fromStdString(table),
                        QString::fromStdString(origin + "/__standin/routes")});
    curl.waitForFinished(10000);
  }
  constexpr int kCalls = 1000;
  MemoryCredentialStore secrets;
  PanelApiClient client({nullptr, &secrets, nullptr, nullptr, {}, {}});
  client.setApiBaseUrlValue(origin);
  int done = 0;
  const auto start = Clock::now();
  std::vector<async::Future<int>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(
        client.limitedCall<int>([&client](SharedCancelToken cancel) -> async::Future<int> {
          HttpRequest r;
          r.path = "/slow";
          r.cancel = std::move(cancel);
          co_await client.send(std::move(r));
          co_return 1;
        }));
    calls.back().then([&done](const async::Future<int>& f) {
      f.ignoreFailure();
      ++done;
    });
  }
  runEventLoopUntil([&] { return done == kCalls; }, 120000);
  const double ours = seconds(Clock::now() - start);
  // curl with the same URLs, ten at a time.
  const std::string config = "/tmp/tessik-panel-bench-curl.txt";
  {
    std::ofstream f(config);
    for (int i = 0; i < kCalls; ++i) f << "url = \"" << origin << "/slow\"\noutput = /dev/null\n";
  }
  QProcess curl;
  const auto curlStart = Clock::now();
  curl.start("curl",
             {"-s", "--parallel", "--parallel-max", "10", "-K", QString::fromStdString(config)});
  curl.waitForFinished(120000);
  const double theirs = seconds(Clock::now() - curlStart);
  std::remove(config.c_str());
  standIn.kill();
  standIn.waitForFinished(5000);
  std::printf(
      "limited calls: %d of %d in %.2f s, curl --parallel-max 10 %.2f s, ratio %.2f "
      "(goal <= 1.2)\n",
      done, kCalls, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  planListBench();
  limiterBench();
  return 0;
}
