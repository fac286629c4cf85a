// The notice centre with 500 notices against bare Qt in the same run (offscreen): from the
// panel's reply (its JSON text) to the first frame the page paints, and the expansion of one
// notice into its rich text to the next frame, against a bare QListView of the 500 titles from
// its model to its first frame. Medians of 9 rounds. Prints figures; never fails on them.
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QStringListModel>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "account/notice_centre.h"
#include "model/state.h"
#include "model/timers.h"

using namespace tessik::app;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string reply500() {
  Json list = Json::array();
  for (int i = 1; i <= 500; ++i) {
    list.push_back(Json{{"id", i},
                        {"show", i % 10 == 0 ? 0 : 1},
                        {"title", "Notice " + std::to_string(i) + ": new lines and maintenance"},
                        {"created_at", 1'750'000'000 + i * 3600},
                        {"content", "## Update " + std::to_string(i) +
                                        "\n\n**Servers** restart at 02:00.\n\n| Line | Down |\n"
                                        "|---|---|\n| HK | 10 min |\n\n- one\n- two\n"}});
  }
  return Json{{"data", list}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const std::string body = reply500();
  std::vector<double> ours, expand, bare;
  for (int round = 0; round < 9; ++round) {
    account::AccountServices s;
    s.timers = std::make_shared<FakeTimers>();
    account::NoticeCentrePage::Options o;
    o.services = s;
    o.loadOnStart = false;
    account::NoticeCentrePage page(o);
    page.resize(400, 700);
    page.show();
    QCoreApplication::processEvents();

    QElapsedTimer t;
    t.start();
    Json reply = Json::parse(body);
    page.showNotices(account::shownNotices(reply["data"].get<std::vector<Json>>()));
    // The layouts settle on the event loop before the frame is painted.
    QCoreApplication::processEvents();
    page.repaint();
    ours.push_back(t.nsecsElapsed() / 1e6);
    if (page.cards().size() != 450) return 1;

    t.restart();
    page.toggle(0);
    QCoreApplication::processEvents();
    page.repaint();
    expand.push_back(t.nsecsElapsed() / 1e6);

    t.restart();
    Json titles = Json::parse(body);
    QStringList names;
    for (const Json& n : titles["data"])
      names << QString::fromStdString(n["title"].get<std::string>());
    QStringListModel model(names);
    QListView view;
    view.setModel(&model);
    view.resize(400, 700);
    view.show();
    QCoreApplication::processEvents();
    view.repaint();
    bare.push_back(t.nsecsElapsed() / 1e6);
  }
  const double o = median(ours), e = median(expand), b = median(bare);
  std::printf(
      "notice centre, 500 notices (450 shown): reply to first frame %.2f ms (goal <= 200), "
      "expanding one %.2f ms (goal <= 30); bare QListView of the 500 titles %.2f ms; ratio "
      "%.1fx\n",
      o, e, b, o / b);
  return 0;
}
