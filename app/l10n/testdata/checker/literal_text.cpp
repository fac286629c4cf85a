// A view that shows a fixed English word: the checker must refuse it.
#include <QLabel>

void showStart(QLabel* label) {
  label->setText("Start");
}
