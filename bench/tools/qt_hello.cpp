// The smallest Qt Widgets program with the app's CJK title: the peer of bench/app_start.sh.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label(QString::fromUtf8("Selvane网络加速器"));
  label.setWindowTitle(QString::fromUtf8("Selvane网络加速器"));
  label.resize(900, 600);
  label.show();
  return app.exec();
}
