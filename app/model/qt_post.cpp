#include "model/qt_post.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace tessik::app {

Post eventLoopPost(QObject* context) {
  QPointer<QObject> target = context ? context : QCoreApplication::instance();
  return [target](std::function<void()> task) {
    QObject* receiver = target.data();
    if (receiver == nullptr) return;
    QMetaObject::invokeMethod(receiver, std::move(task), Qt::QueuedConnection);
  };
}

}  // namespace tessik::app
