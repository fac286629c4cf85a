#include "ui/language_change.h"

#include <QEvent>

namespace tessik::app::ui {

namespace {

class LanguageChangeFilter : public QObject {
 public:
  LanguageChangeFilter(QWidget* widget, std::function<void()> retext)
      : QObject(widget), retext_(std::move(retext)) {
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent() && event->type() == QEvent::LanguageChange && retext_) retext_();
    return false;
  }

 private:
  std::function<void()> retext_;
};

}  // namespace

void onLanguageChange(QWidget* widget, std::function<void()> retext) {
  new LanguageChangeFilter(widget, std::move(retext));
}

}  // namespace tessik::app::ui
