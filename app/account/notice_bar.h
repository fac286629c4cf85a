#pragma once

// The home page's notice line: the newest shown notice as one line of plain text that scrolls
// sideways in a rounded bar; a tap opens the notice centre. No bar at all while it loads, when
// the panel has no shown notice, or when the notice holds nothing readable (only tags or
// blanks).
//
// Threads: the event loop's thread.

#include <QAbstractButton>
#include <QVariantAnimation>
#include <memory>
#include <optional>
#include <vector>

#include "account/account_services.h"
#include "model/json.h"
#include "ui/app_activity.h"

namespace tessik::app::account {

// The content of the newest shown notice (the greatest "created_at"; the panel's first among
// equals) as plain text on one line; none when there is no shown notice or no text in it. A
// broken "show" throws, as in the notice centre.
std::optional<QString> latestNoticeText(const std::vector<Json>& notices);

// The scroll's period: 35 ms per pixel of a cycle, held within 45 to 180 seconds.
int marqueePeriodMs(int cycleWidth);

class NoticeBar : public QAbstractButton {
 public:
  struct Options {
    AccountServices services;
    // The tap: opens the notice centre over the bar.
    std::function<void(QWidget* context)> open;
    // The app's lifecycle: the scroll stands still while the app is in the background.
    std::shared_ptr<ui::AppActivity> activity;
  };
  NoticeBar(Options options, QWidget* parent = nullptr);
  ~NoticeBar() override;

  // Reads the notices once; a failure leaves no bar (the home page has nothing to say then).
  async::Future<void> loadLatestNotice();
  bool loading() const { return loading_; }
  const std::optional<QString>& text() const { return text_; }
  // The text's width plus the gap between repetitions.
  int cycleWidth() const { return cycleWidth_; }
  QVariantAnimation* animation() const { return marquee_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void startMarquee();

  Options o_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool loading_ = true;
  std::optional<QString> text_;
  int cycleWidth_ = 0;
  QVariantAnimation* marquee_ = nullptr;
  std::unique_ptr<ui::ActivityWatch> watch_;
};

}  // namespace tessik::app::account
