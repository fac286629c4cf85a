#include "panel/standin_testing.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

namespace tessik::app::testing {

QString standInScript() {
  return QString(TESSIK_APP_DIR) + "/../tests/panel/standin.py";
}

std::unique_ptr<StandIn> StandIn::start(bool tls, std::uint16_t port, StandInPlace place) {
  std::unique_ptr<StandIn> s(new StandIn);
  s->tls_ = tls;
  s->host_ = place.host;
  QStringList args{standInScript(), "--host", QString::fromStdString(place.host)};
  if (tls) args << "--tls" << QString::fromStdString(s->dir_.file("tls"));
  if (port != 0) args << "--port" << QString::number(port);
  QString program = "python3";
  if (!place.netns.empty()) {
    // `ip netns exec` runs python3 in place of itself: the process id stays the stand-in's.
    args = QStringList{"netns", "exec", QString::fromStdString(place.netns), "python3"} + args;
    program = "ip";
  }
  s->peer_ = Peer::start(program, args, s->dir_.file("standin.log"));
  if (!s->peer_) return nullptr;
  const auto bound = s->peer_->waitPortLine(20000);
  if (!bound) return nullptr;
  s->port_ = *bound;
  return s;
}

StandIn::~StandIn() {
  stop();
}

void StandIn::stop() {
  if (peer_) peer_->stop();
}

std::string StandIn::origin() const {
  return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_);
}

// A blocking exchange of its own: the control never runs the event loop, so the app's
// requests in flight are not advanced behind the test's back.
Json StandIn::control(const std::string& path, const Json& body) {
  QSslSocket socket;
  if (tls_) {
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caFile())));
    socket.setSslConfiguration(c);
    socket.connectToHostEncrypted(QString::fromStdString(host_), port_);
    if (!socket.waitForEncrypted(10000)) return nullptr;
  } else {
    socket.connectToHost(QString::fromStdString(host_), port_);
    if (!socket.waitForConnected(10000)) return nullptr;
  }
  const std::string text = body.is_null() ? "" : body.dump();
  const std::string request = (text.empty() ? "GET " : "POST ") + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Length: " +
                              std::to_string(text.size()) + "\r\n\r\n" + text;
  socket.write(request.data(), static_cast<qint64>(request.size()));
  socket.flush();
  QByteArray reply;
  while (socket.state() == QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) {
    if (!socket.waitForReadyRead(10000)) {
      reply += socket.readAll();
      break;
    }
    reply += socket.readAll();
  }
  const int at = reply.indexOf("\r\n\r\n");
  if (at < 0) return nullptr;
  return parseJson(reply.mid(at + 4).toStdString()).value_or(Json(nullptr));
}

void StandIn::routes(const Json& table) {
  control("/__standin/routes", table);
}

void StandIn::reset() {
  control("/__standin/reset", Json::object());
}

void StandIn::release(const std::string& key) {
  control("/__standin/release", key.empty() ? Json::object() : Json{{"key", key}});
}

Json StandIn::log() {
  return control("/__standin/log", nullptr);
}

std::vector<Json> StandIn::requests(const std::string& key) {
  std::vector<Json> out;
  const Json all = log();
  if (!all.is_array()) return out;
  for (const Json& e : all)
    if (e.value("method", "") + " " + e.value("path", "") == key) out.push_back(e);
  return out;
}

}  // namespace tessik::app::testing
