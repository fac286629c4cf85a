#pragma once

// The object a hosted page's shim talks to: each handler call goes to the app, and the app's
// answer comes back through `answered` with the call's id.
//
// Threads: the event loop's thread.

#include <QObject>
#include <QString>

namespace tessik::app::web {

class HostBridge : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  Q_INVOKABLE void call(const QString& name, const QString& argsJson, int callId) {
    emit called(name, argsJson, callId);
  }

 signals:
  void called(const QString& name, const QString& argsJson, int callId);
  void answered(int callId, const QString& resultJson);
};

}  // namespace tessik::app::web
