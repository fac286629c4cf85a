// The settings screens against bare Qt in the same run (offscreen): the DNS page (21 tiles)
// opened to its first frame, and wholly built, against a bare QListWidget of 21 rows; the
// tiles one change repaints (paint events counted); and the Logs test's 1000 masked lines
// against filling a bare QListView with the same lines, and the longest stall of the event
// loop that follows each.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QListView>
#include <QListWidget>
#include <QStringListModel>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "core/core_events.h"
#include "home/home_logic.h"
#include "home/logs_page.h"
#include "model/providers.h"
#include "settings/settings_logic.h"
#include "settings/settings_pages.h"

using namespace tessik::app;
using namespace tessik::app::providers;

namespace {

double ms(const QElapsedTimer& t) {
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Shows `w` at the configuration pages' width and paints its first frame.
void showAndPaint(QWidget* w) {
  w->resize(400, 640);
  w->show();
  QCoreApplication::processEvents();
  w->repaint();
}

int shownTiles(QWidget* page) {
  int n = 0;
  for (auto* tile : page->findChildren<tessik::app::controls::SettingItem*>())
    n += tile->isVisible() ? 1 : 0;
  return n;
}

// Counts the paint events of the setting tiles under a page.
struct PaintCounter : QObject {
  int tiles = 0;
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Paint && qobject_cast<tessik::app::controls::SettingItem*>(watched))
      ++tiles;
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  state::Container c;
  c.set(patchKorvexConfigProvider, KorvexConfig{});
  c.set(overrideDnsProvider, false);

  std::vector<double> page, bare;
  for (int round = 0; round < 15; ++round) {
    QElapsedTimer t;
    t.start();
    QWidget* dns = settings::makeDnsPage(c);
    showAndPaint(dns);
    page.push_back(ms(t));
    delete dns;
    t.restart();
    auto* list = new QListWidget;
    for (int i = 0; i < 21; ++i) list->addItem(QStringLiteral("DNS tile %1").arg(i));
    showAndPaint(list);
    bare.push_back(ms(t));
    delete list;
  }
  const double dnsMs = median(page), listMs = median(bare);
  std::printf("dns page open: %.2f ms, bare QListWidget of 21 rows: %.2f ms, ratio %.2fx\n", dnsMs,
              listMs, dnsMs / listMs);

  // The whole page, the tiles below the first screen included.
  std::vector<double> whole;
  for (int round = 0; round < 15; ++round) {
    QElapsedTimer t;
    t.start();
    QWidget* dns = settings::makeDnsPage(c);
    showAndPaint(dns);
    // The tiles below the first screen come after its first frame; each pass of the loop may
    // bring and show more of them.
    while (shownTiles(dns) < 21) QCoreApplication::processEvents();
    dns->repaint();
    whole.push_back(ms(t));
    delete dns;
  }
  std::printf("dns page, all 21 tiles built and painted: %.2f ms, ratio %.2fx\n", median(whole),
              median(whole) / listMs);

  // One change: the tiles repainted.
  QWidget* dns = settings::makeDnsPage(c);
  showAndPaint(dns);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  PaintCounter counter;
  for (auto* tile : dns->findChildren<tessik::app::controls::SettingItem*>())
    tile->installEventFilter(&counter);
  c.update(patchKorvexConfigProvider, [](KorvexConfig k) {
    k.dns.ipv6 = !k.dns.ipv6;
    return k;
  });
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  std::printf("one DNS field changed: %d tile paint events\n", counter.tiles);
  delete dns;

  // The Logs test's lines, masked, into the shown logs page, against a shown bare QListView
  // given the same lines; each timed to its next painted frame. Then the event loop runs on
  // for 600 ms with a 1 ms timer: the longest gap between its ticks, from the step that
  // takes the lines on, is the longest stall (a list that lays its rows out in batches
  // spreads the work over several turns).
  std::vector<double> fill, view, stall, bareStall;
  home::LogsPage logsPage(c);
  showAndPaint(&logsPage);
  QStringListModel model;
  QListView list;
  list.setModel(&model);
  showAndPaint(&list);
  const auto longestGap = [](QElapsedTimer& since) {
    double longest = ms(since), last = longest;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const double now = ms(since);
      longest = std::max(longest, now - last);
      last = now;
    });
    tick.start(1);
    while (ms(since) < 600) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return longest;
  };
  for (int round = 0; round < 7; ++round) {
    std::mt19937 random(static_cast<unsigned>(round));
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) lines.push_back(settings::testLogLine(i, random));
    QElapsedTimer t;
    t.start();
    BoundedList<Log> logs(1000);
    for (const auto& line : lines)
      logs = logs.added(Log{LogLevel::info, maskLogText(line), home::nowDateTimeText()});
    c.set(logsProvider, std::move(logs));
    QCoreApplication::processEvents();
    logsPage.repaint();
    fill.push_back(ms(t));
    stall.push_back(longestGap(t));
    t.restart();
    QStringList texts;
    for (const auto& line : lines) texts << QString::fromStdString(line);
    model.setStringList(texts);
    QCoreApplication::processEvents();
    list.repaint();
    view.push_back(ms(t));
    bareStall.push_back(longestGap(t));
  }
  const double fillMs = median(fill), viewMs = median(view);
  std::printf(
      "logs test, 1000 masked lines: %.2f ms, bare QListView of the lines: %.2f ms, "
      "ratio %.2fx; longest stall %.2f ms (median of the rounds), bare %.2f ms\n",
      fillMs, viewMs, fillMs / viewMs, median(stall), median(bareStall));
  return 0;
}
