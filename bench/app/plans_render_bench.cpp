// The plans page against bare Qt in the same run (offscreen): 50 plans, half with HTML content
// and half with feature lists, from the panel's reply arriving to the first frame the page
// paints, against a bare QWidget of 50 QLabel cards with the same texts from construction to
// its first frame. The reply comes from an HTTP server in this process on 127.0.0.1.
#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "model/credential_store.h"
#include "model/qt_post.h"
#include "panel/panel_services.h"
#include "shop/plan_pages.h"

using namespace tessik::app;

namespace {

Json plans50() {
  Json list = Json::array();
  for (int i = 1; i <= 50; ++i) {
    Json p{{"id", i},
           {"group_id", 1},
           {"name", "Plan " + std::to_string(i)},
           {"show", 1},
           {"renew", 1},
           {"transfer_enable", 100 + i},
           {"month_price", 1000 + i},
           {"year_price", 9000 + i},
           {"created_at", 1},
           {"updated_at", 1}};
    if (i % 2) {
      p["content"] = "<p>Fast <strong>nodes</strong> in " + std::to_string(i) +
                     " regions</p><ul><li>Streaming</li><li>Games</li></ul>";
    } else {
      p["content"] = Json::array({{{"feature", "Devices " + std::to_string(i)}, {"support", true}},
                                  {{"feature", "Dedicated line"}, {"support", false}},
                                  {{"feature", "Support"}, {"support", true}}})
                         .dump();
    }
    list.push_back(p);
  }
  return list;
}

// Answers every request with the plan list.
class PlanServer : public QTcpServer {
 public:
  explicit PlanServer(QByteArray body) : body_(std::move(body)) {
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (!s->readAll().contains("\r\n\r\n")) return;
          s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
    listen(QHostAddress::LocalHost, 0);
  }

 private:
  QByteArray body_;
};

class PaintMark : public QWidget {
 public:
  bool painted = false;

 protected:
  void paintEvent(QPaintEvent* e) override {
    QWidget::paintEvent(e);
    painted = true;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const Json plans = plans50();
  PlanServer server(QByteArray::fromStdString(Json{{"data", plans}}.dump()));
  QTemporaryDir dir;
  Preferences prefs(dir.filePath("prefs.json").toStdString(), eventLoopPost());
  MemoryCredentialStore secrets;
  panel::PanelServices::Options o;
  o.preferences = &prefs;
  o.secrets = &secrets;
  o.settings.configSources = {};
  panel::PanelServices services(o);
  services.client().setApiBaseUrlValue("http://127.0.0.1:" + std::to_string(server.serverPort()) +
                                       "/api/v1");
  services.client().setTokenValue("TOKEN");
  state::Container c{{}, eventLoopPost()};
  shop::ShopServices s;
  s.container = &c;
  s.panel = &services;
  s.timers = makeEventLoopTimers();

  std::vector<double> page, bare;
  for (int run = 0; run < 9; ++run) {
    QWidget window;
    window.resize(1000, 800);
    window.show();
    QElapsedTimer t;
    bool done = false;
    auto* p = new shop::PlansPage(s, &window);
    p->resize(1000, 800);
    p->onPlansArrived = [&] { t.start(); };
    p->onPainted = [&] {
      page.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
      done = true;
    };
    p->show();
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);

    // The same texts as bare labels.
    QElapsedTimer b;
    b.start();
    auto* root = new PaintMark;
    root->setParent(&window);
    root->resize(1000, 800);
    auto* grid = new QGridLayout(root);
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const Json& pl = plans[i];
      QString text = QString::fromStdString(pl["name"].get<std::string>()) + "\n100 GB\n¥10.00";
      const std::string content = pl["content"].get<std::string>();
      auto* l = new QLabel(text + "\n" + QString::fromStdString(content), root);
      l->setWordWrap(true);
      grid->addWidget(l, static_cast<int>(i) / 3, static_cast<int>(i) % 3);
    }
    root->show();
    root->raise();
    while (!root->painted) QApplication::processEvents(QEventLoop::AllEvents, 10);
    bare.push_back(static_cast<double>(b.nsecsElapsed()) / 1e6);
  }
  const double pm = median(page), bm = median(bare);
  std::printf("plans page: reply to first frame, 50 plans: %.1f ms (median of 9; goal <= 200)\n",
              pm);
  std::printf("bare QWidget of 50 QLabel cards, construction to first frame: %.1f ms\n", bm);
  std::printf("ratio plans page / bare: %.2f\n", pm / bm);
  return pm <= 200 ? 0 : 1;
}
