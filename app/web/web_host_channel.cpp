#include "web/web_host_channel.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtEndian>

namespace tessik::app::web {

QString webHostPath() {
#ifdef Q_OS_WIN
  return besideTheApp(QStringLiteral("tessik_web_host.exe"));
#else
  return besideTheApp(QStringLiteral("tessik_web_host"));
#endif
}

QByteArray encodeHostMessage(const HostMessage& message) {
  const std::string text = message.dump(-1, ' ', false, HostMessage::error_handler_t::replace);
  QByteArray frame(4, '\0');
  qToBigEndian(static_cast<quint32>(text.size()), frame.data());
  frame.append(text.data(), static_cast<qsizetype>(text.size()));
  return frame;
}

std::optional<HostMessage> HostMessageReader::next(bool* broken) {
  *broken = false;
  if (buffer_.size() < 4) return std::nullopt;
  const quint32 length = qFromBigEndian<quint32>(buffer_.constData());
  if (length > kMaxHostFrameBytes) {
    *broken = true;
    return std::nullopt;
  }
  if (buffer_.size() < 4 + static_cast<qsizetype>(length)) return std::nullopt;
  HostMessage message =
      HostMessage::parse(buffer_.constData() + 4, buffer_.constData() + 4 + length, nullptr, false);
  buffer_.remove(0, 4 + static_cast<qsizetype>(length));
  if (!message.is_object()) {
    *broken = true;
    return std::nullopt;
  }
  return message;
}

bool displayEmbedsForeignWindows() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("xcb") || platform == QLatin1String("windows");
}

QStringList hostedOwnSchemes() {
  return {QStringLiteral("crisp")};
}

QString originText(const QUrl& url) {
  return url
      .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
      .toString(QUrl::FullyEncoded)
      .toLower();
}

}  // namespace tessik::app::web
