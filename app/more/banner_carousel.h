#pragma once

// The remote configuration's banner pictures as a sliding banner with page dots: with two or
// more it wraps around and moves on by itself every 4 seconds; a tap opens the banner's link
// through the link launcher.
//
// Threads: the event loop's thread.

#include <QImage>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/panel_records.h"

namespace tessik::app::more {

// 180 high in a window at least 400 wide, else 130.
int bannerHeightFor(int windowWidth);

class BannerCarousel : public QWidget {
 public:
  // `warn`: the snack bar's text when a link cannot be opened (while the carousel is shown).
  BannerCarousel(std::vector<CarouselItem> items, std::function<void(const std::string&)> warn,
                 QWidget* parent = nullptr);
  int currentIndex() const { return index_; }
  bool showsDots() const { return items_.size() > 1; }
  bool advances() const { return timer_.isActive(); }
  // 0 loading, 1 shown, 2 failed.
  int pictureState(int index) const { return pictures_.at(static_cast<std::size_t>(index)).state; }
  void showIndex(int index);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Picture {
    int state = 0;
    QImage image;
  };
  void paintBanner(QPainter& p, int index, QRectF box);
  void openUrlOrWarn(const std::string& link);

  std::vector<CarouselItem> items_;
  std::vector<Picture> pictures_;
  std::function<void(const std::string&)> warn_;
  QNetworkAccessManager network_;
  QTimer timer_;
  QVariantAnimation slide_;
  // The dots' change from the last current banner to the new one.
  QVariantAnimation dots_;
  int dotFrom_ = 0;
  int dotTo_ = 0;
  int index_ = 0;
  // 0..1 of the way from `index_` to the next banner while sliding.
  double offset_ = 0;
  std::optional<double> pressX_;
};

}  // namespace tessik::app::more
