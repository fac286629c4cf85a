#include "web/web_display.h"

#include <QCoreApplication>
#include <QDir>

namespace tessik::app::web {

void prepareDisplayForWebPages() {
  if (QCoreApplication::instance()) return;
  // The engine renders into GL contexts it shares with the toolkit's.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Without a GPU the engine renders in software and needs no GL stack, which would otherwise
  // load at every start and leak on the way out of a start that only hands over to the
  // running instance.
  if (!QDir(QStringLiteral("/dev/dri"))
           .entryList({QStringLiteral("renderD*"), QStringLiteral("card*")}, QDir::System)
           .isEmpty())
    return;
  if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
}

}  // namespace tessik::app::web
