// The home screens against bare Qt in the same run (offscreen): the proxies page with 5,000
// nodes in 4 groups opened against a bare QListView of the names, the frames of scrolling its
// cards, the latency test of 200 nodes through the app's channel against the same 200 calls
// from a bare channel client, and the CPU of the connections page with 2,000 live connections.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "../lib/stand_in_core.h"
#include "core/core_controller.h"
#include "core/debouncer.h"
#include "home/connections_page.h"
#include "home/home_logic.h"
#include "home/proxies_page.h"
#include "model/providers.h"
#include "model/qt_post.h"

using namespace tessik::app;
using namespace tessik::app::home;
using namespace tessik::app::providers;

namespace {

const std::string kFakeCore = std::string(TESSIK_APP_DIR) + "/core/testdata/fake_core.py";
constexpr int kAnswerMs = 20;

double ms(const QElapsedTimer& t) {
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Shows `w` and waits until its first frame is painted.
void showAndPaint(QWidget* w) {
  w->resize(900, 640);
  w->show();
  QCoreApplication::processEvents();
  w->repaint();
}

std::vector<Group> bigGroups(int nodes, int groups) {
  std::vector<Group> out;
  for (int g = 0; g < groups; ++g) {
    Group group;
    group.name = "G" + std::to_string(g);
    group.type = GroupType::Selector;
    for (int i = g; i < nodes; i += groups)
      group.all.push_back(Proxy{"node-" + std::to_string(i), "Shadowsocks", std::nullopt});
    group.now = group.all.front().name;
    out.push_back(std::move(group));
  }
  return out;
}

void proxiesPage() {
  state::Container c;
  AppController controller;
  controller.attach(c);
  c.set(groupsProvider, bigGroups(5000, 4));
  CoreCalls core;
  core.scheduleUpdateGroups = [] {};
  ChangeProxyContext change{&c, &controller, &Debouncer::instance(), &core, {}};
  QStringList names;
  for (const auto& g : c.read(groupsProvider))
    for (const auto& p : g.all) names << QString::fromStdString(p.name);

  std::vector<double> page, bare;
  for (int run = 0; run < 9; ++run) {
    QElapsedTimer t;
    t.start();
    auto* p = new ProxiesPage(c, {change, &core});
    showAndPaint(p);
    page.push_back(ms(t));
    delete p;
    t.restart();
    auto* view = new QListView;
    auto* model = new QStringListModel(names, view);
    view->setModel(model);
    showAndPaint(view);
    bare.push_back(ms(t));
    delete view;
  }
  std::printf(
      "proxies page open, 5000 nodes in 4 groups: %.1f ms, bare QListView %.1f ms, ratio %.2f\n",
      median(page), median(bare), median(page) / median(bare));

  // Scrolling: one frame per step of a third of the view, down the largest group.
  auto* p = new ProxiesPage(c, {change, &core});
  showAndPaint(p);
  QScrollBar* bar = p->view()->verticalScrollBar();
  std::vector<double> frames;
  for (int value = 0; value <= bar->maximum() && frames.size() < 400;
       value += std::max(1, p->view()->viewport()->height() / 3)) {
    QElapsedTimer t;
    t.start();
    bar->setValue(value);
    p->view()->viewport()->repaint();
    frames.push_back(ms(t));
  }
  std::printf("proxies page scroll: %zu frames, p50 %.2f ms, p99 %.2f ms (budget 16 ms)\n",
              frames.size(), percentile(frames, 0.5), percentile(frames, 0.99));
  delete p;
}

// A bare channel client: the stand-in core dials our listening socket; all `calls`
// "asyncTestDelay" lines are written at once and the replies read until the last has come.
class BareChannel {
 public:
  bool start() { return core_.start("/usr/bin/python3", {QString::fromStdString(kFakeCore)}); }
  // False when the stand-in went away.
  bool run(const std::vector<std::string>& nodes, const std::string& url) {
    std::string out;
    for (const auto& n : nodes) {
      out += R"({"method":"asyncTestDelay","data":")" + escaped(n, url) + R"(","id":"d#)" +
             std::to_string(next_++) + "\"}\n";
    }
    if (::write(core_.fd(), out.data(), out.size()) != static_cast<ssize_t>(out.size()))
      return false;
    std::size_t left = nodes.size();
    char buf[65536];
    while (left > 0) {
      const ssize_t n = ::read(core_.fd(), buf, sizeof buf);
      if (n <= 0) return false;
      left -= static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
    }
    return true;
  }

 private:
  static std::string escaped(const std::string& node, const std::string& url) {
    return R"({\"proxy-name\":\")" + node + R"(\",\"timeout\":5000,\"test-url\":\")" + url +
           R"(\"})";
  }
  int next_ = 0;
  tessik::bench::StandInCore core_;
};

// 200 latency tests answered by a stand-in core after 20 ms each: from the tap on the proxies
// page (through the app's channel, its batches and stored results, one group refresh) until
// the page has taken the last result, against the same 200 "asyncTestDelay" lines from a bare
// channel client to the same stand-in.
void latencyTest() {
  BareChannel bare;
  if (!bare.start()) {
    std::printf("latency test: no stand-in core, skipped\n");
    return;
  }
  CoreConnection::Options options;
  options.program = {"/usr/bin/python3", {kFakeCore}};
  CoreController controller(std::move(options));
  auto started = controller.startCore(false, "/tmp");
  while (!started.ready()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (!started.get().empty()) {
    std::printf("latency test: stand-in core not started: %s\n", started.get().c_str());
    return;
  }

  state::Container c;
  AppController app;
  app.attach(c);
  c.set(groupsProvider, bigGroups(200, 1));
  int refreshes = 0;
  CoreCalls core;
  core.scheduleUpdateGroups = [&] { ++refreshes; };
  core.testDelay = [&controller](std::string name, std::string url) {
    return controller.testProxyDelay(std::move(name), std::move(url));
  };
  ChangeProxyContext change{&c, &app, &Debouncer::instance(), &core, {}};
  auto* page = new ProxiesPage(c, {change, &core});
  showAndPaint(page);
  std::vector<std::string> nodes;
  const std::vector<Group> groups = c.read(groupsProvider);
  for (const auto& p : groups.front().all) nodes.push_back(p.name);
  const std::string url = "http://cp.test/generate_204";

  constexpr int kRuns = 15;
  std::vector<double> home, direct;
  for (int run = 0; run < kRuns; ++run) {
    QElapsedTimer t;
    t.start();
    bool finished = false;
    runHomeLatencyTests(c, core, nodes, url).then([&](const auto&) { finished = true; });
    while (!finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The page repaints its cards with the stored results.
    QCoreApplication::processEvents();
    page->view()->viewport()->repaint();
    home.push_back(ms(t));
    t.restart();
    if (!bare.run(nodes, url)) {
      std::printf("latency test: the bare client's stand-in went away\n");
      break;
    }
    direct.push_back(ms(t));
  }
  delete page;
  if (direct.empty()) return;
  // Each run's two sides ran one after the other: their ratio cancels a load that drifts.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < direct.size(); ++i) ratios.push_back(home[i] / direct[i]);
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "latency test, 200 nodes (%d ms answers): tap to last result %.1f ms, bare channel "
      "client %.1f ms, per-run ratio median %.2f (range %.2f-%.2f, goal 1.2), %.1f group "
      "refresh(es) per test\n",
      kAnswerMs, median(home), median(direct), median(ratios), ratios.front(), ratios.back(),
      static_cast<double>(refreshes) / kRuns);
}

void connectionsPage() {
  state::Container c;
  std::vector<TrackerInfo> live;
  for (int i = 0; i < 2000; ++i) {
    TrackerInfo t;
    t.id = "c" + std::to_string(i);
    t.metadata.network = "tcp";
    t.metadata.host = "host-" + std::to_string(i) + ".test";
    t.metadata.destinationPort = "443";
    t.chains = {"S", "PROXY"};
    t.rule = "Match";
    live.push_back(std::move(t));
  }
  CoreCalls core;
  int reads = 0;
  core.getConnections = [&] {
    // Live figures change between polls, as a running proxy's do.
    ++reads;
    for (auto& t : live) {
      t.download += 1500;
      t.upload += 100;
    }
    return tessik::app::async::Future<std::vector<TrackerInfo>>::ready(live);
  };
  auto* page = new ConnectionsPage(c, &core);
  showAndPaint(page);
  const double cpu0 = cpuSeconds();
  QElapsedTimer t;
  t.start();
  QEventLoop loop;
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  const double cpu = (cpuSeconds() - cpu0) / (static_cast<double>(t.elapsed()) / 1000.0);
  std::printf(
      "connections page, 2000 live connections, %d polls in 10 s: %.1f %% of one core "
      "(budget 5 %%, ratio %.2f)\n",
      reads, cpu * 100, cpu * 100 / 5);
  delete page;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The stand-in cores answer each latency test after this long, in parallel.
  qputenv("TESSIK_FAKE_DELAY_MS", QByteArray::number(kAnswerMs));
  QApplication app(argc, argv);
  // A name given runs that part alone (for a profiler): proxies, latency or connections.
  const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  if (only.isEmpty() || only == "proxies") proxiesPage();
  if (only.isEmpty() || only == "latency") latencyTest();
  if (only.isEmpty() || only == "connections") connectionsPage();
  return 0;
}
