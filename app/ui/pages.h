#pragma once

// The plain page the home shell shows for what this version does not offer yet (a page of
// another area until it is linked in). Its title follows the text scale and the language.

#include <QEvent>
#include <QLabel>
#include <QWidget>
#include <string>

namespace tessik::app::ui {

// A page this version does not offer yet, titled by the text of a message key.
class PlaceholderPage : public QWidget {
 public:
  PlaceholderPage(std::string titleKey, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retext();
  std::string titleKey_;
  QLabel* title_ = nullptr;
  QLabel* note_ = nullptr;
};

}  // namespace tessik::app::ui
