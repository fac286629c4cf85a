#include "shell/single_instance.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QPointer>

namespace tessik::app::shell {

QString singleInstanceSocketPath() {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty()) dir = QDir::tempPath();
  return dir + "/tessik";
}

QByteArray encodeArguments(const std::vector<std::string>& args) {
  QJsonArray array;
  for (const auto& a : args) array.append(QString::fromStdString(a));
  return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<std::vector<std::string>> decodeArguments(const QByteArray& bytes) {
  if (bytes.size() > kMaxArgumentsBytes) return std::nullopt;
  QJsonParseError error;
  const auto doc = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : doc.array()) {
    if (!v.isString()) return std::nullopt;
    out.push_back(v.toString().toStdString());
  }
  return out;
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)) {}

bool SingleInstance::handOver(const std::vector<std::string>& args, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  QByteArray bytes = encodeArguments(args);
  if (bytes.size() > kMaxArgumentsBytes) bytes = encodeArguments({});
  socket.write(bytes);
  socket.flush();
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
  return true;
}

bool SingleInstance::listen(std::function<void(std::vector<std::string>)> onActivated) {
  onActivated_ = std::move(onActivated);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(path_)) {
    // Only reached after handOver found no one answering: the file is a dead run's.
    if (server_.serverError() != QAbstractSocket::AddressInUseError) return false;
    QLocalServer::removeServer(path_);
    if (!server_.listen(path_)) return false;
  }
  QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      auto buffer = std::make_shared<QByteArray>();
      QPointer<QLocalSocket> s(socket);
      auto finish = [this, s, buffer] {
        if (!s) return;
        s->deleteLater();
        const auto args = decodeArguments(*buffer);
        if (onActivated_) onActivated_(args.value_or(std::vector<std::string>{}));
      };
      QObject::connect(socket, &QLocalSocket::readyRead, this, [s, buffer] {
        if (!s) return;
        buffer->append(s->readAll());
        // A peer that sends more than any argument list is cut off.
        if (buffer->size() > kMaxArgumentsBytes) s->abort();
      });
      QObject::connect(socket, &QLocalSocket::disconnected, this, finish);
    }
  });
  return true;
}

}  // namespace tessik::app::shell
