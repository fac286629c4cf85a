// The home screens against bare Qt in the same run (offscreen): the proxies page with 5,000
// nodes in 4 groups opened against a bare QListView of the names, the frames of scrolling its
// cards, the latency test of 200 nodes against the same 200 calls made bare, and the CPU of
// the connections page with 2,000 live connections.
#include <sys/resource.h>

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

// 200 latency tests whose answers come after 20 ms each, through the home screens' test
// (batches, stored results, one group refresh) and as 200 bare calls awaited together.
void latencyTest() {
  state::Container c;
  AppController controller;
  controller.attach(c);
  int refreshes = 0;
  CoreCalls core;
  core.scheduleUpdateGroups = [&] { ++refreshes; };
  core.testDelay = [](std::string name, std::string url) {
    tessik::app::async::Promise<Delay> done;
    QTimer::singleShot(20, [done, name, url] { done.set(Delay{name, url, Int(20)}); });
    return done.future();
  };
  std::vector<std::string> nodes;
  for (int i = 0; i < 200; ++i) nodes.push_back("node-" + std::to_string(i));

  std::vector<double> home, bare;
  for (int run = 0; run < 5; ++run) {
    QElapsedTimer t;
    t.start();
    bool finished = false;
    runHomeLatencyTests(c, core, nodes, std::string("http://cp.test/generate_204"))
        .then([&](const auto&) { finished = true; });
    while (!finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    home.push_back(ms(t));
    t.restart();
    int left = static_cast<int>(nodes.size());
    for (const auto& n : nodes)
      core.testDelay(n, "http://cp.test/generate_204").then([&](const auto&) { --left; });
    while (left > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    bare.push_back(ms(t));
  }
  std::printf(
      "latency test, 200 nodes (20 ms answers): %.1f ms, bare calls %.1f ms, ratio %.2f, "
      "%d group refresh(es) per run\n",
      median(home), median(bare), median(home) / median(bare), refreshes / 5);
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
  QApplication app(argc, argv);
  proxiesPage();
  latencyTest();
  connectionsPage();
  return 0;
}
