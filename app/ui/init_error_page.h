#pragma once

// What the user sees when start-up fails: the error and its stack trace, selectable, and a
// button that copies both. Fixed English texts: the message catalogues may be what failed.

#include <QString>
#include <QWidget>

namespace tessik::app::ui {

// The clipboard text of the copy button.
QString errorDetailsText(const QString& error, const QString& stack);

class InitErrorPage : public QWidget {
 public:
  InitErrorPage(QString error, QString stack);
  void copyErrorDetails();

 private:
  QString error_;
  QString stack_;
  QWidget* snack_ = nullptr;
};

}  // namespace tessik::app::ui
