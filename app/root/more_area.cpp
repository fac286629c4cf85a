#include <QDateTime>

#include "controls/message_layer.h"
#include "model/timers.h"
#include "more/more_page.h"
#include "root/app_root.h"
#include "root/areas.h"

namespace tessik::app::root {

void installMorePage(AppRoot& root) {
  root.pages().add(PageLabel::more, [&root](QWidget* parent) -> QWidget* {
    more::MorePage::Options o;
    o.services.container = &root.container();
    o.services.panel = &root.panel();
    o.services.nowMs = [] { return Int{QDateTime::currentMSecsSinceEpoch()}; };
    o.snack = [&root](const std::string& text, int ms) {
      root.messageLayer().showMessage(QString::fromStdString(text), std::nullopt, ms);
    };
    o.errorSnack = [&root](const std::string& text, int ms) {
      root.messageLayer().showMessage(QString::fromStdString(text), std::nullopt, ms, true);
    };
    return new more::MorePage(std::move(o), parent);
  });
}

}  // namespace tessik::app::root
