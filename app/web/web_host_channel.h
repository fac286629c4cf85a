#pragma once

// The channel between the app and its web host process (the program that runs the support
// chats' web engine, so the engine's memory goes with the last chat): a local socket whose
// random name the app makes, reachable by the user alone, and on it one JSON object per frame
// (a 4-byte big-endian length, then the UTF-8 text). Each end checks that the process at the
// other end is the one it expects: the app its own child, the host its parent.
//
// Threads: any; the reader is used by one thread at a time.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/app_module.h"

namespace tessik::app::web {

using HostMessage = nlohmann::ordered_json;

// The host program, beside the app.
QString webHostPath();

// A frame above this is a broken peer: attachments (20 MiB, in Base64) fit well below it.
inline constexpr qint64 kMaxHostFrameBytes = 64LL * 1024 * 1024;

QByteArray encodeHostMessage(const HostMessage& message);

class HostMessageReader {
 public:
  void feed(const QByteArray& bytes) { buffer_.append(bytes); }
  // The next whole message; none while it is incomplete. A frame that is too long or not a
  // JSON object sets `broken` (the channel is then closed by its owner).
  std::optional<HostMessage> next(bool* broken);

 private:
  QByteArray buffer_;
};

// Whether the display lets one process show another's window inside its own (X11, Windows;
// not offscreen, nor Wayland): then the host hands its views' windows to the app.
bool displayEmbedsForeignWindows();

// The URL schemes of the views' own (the Crisp chat's "crisp"): the host registers them before
// its engine starts; a view that names one in its "create" message gets every request for it
// reported to the app, which answers each, and none of it reaches the network or the desktop.
QStringList hostedOwnSchemes();

// The origin (scheme, host, port) of an address, as both ends compare them.
QString originText(const QUrl& url);

}  // namespace tessik::app::web
