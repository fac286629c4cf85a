#pragma once

// The More page: the remote configuration's banner pictures above the operator's groups of link
// tiles, with its loading, error (Retry) and empty views and a refresh that may run at most
// once a second.
//
// Threads: the event loop's thread.

#include <QGridLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/account_services.h"
#include "more/more_links.h"

namespace tessik::app::more {

class BannerCarousel;

class MorePage : public QWidget {
 public:
  struct Options {
    account::AccountServices services;
    // A snack bar's text while the page is shown, for `ms` milliseconds.
    std::function<void(const std::string& text, int ms)> snack;
    // The same in the error colour (the banner's link that cannot open); `snack` when none.
    std::function<void(const std::string& text, int ms)> errorSnack;
  };
  explicit MorePage(Options options, QWidget* parent = nullptr);
  ~MorePage() override;

  enum View { loadingView, errorView, emptyView, contentView };
  View shownView() const { return static_cast<View>(stack_->currentIndex()); }
  const std::optional<MoreLinks>& links() const { return links_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::vector<CarouselItem>& banners() const { return banners_; }
  BannerCarousel* carousel() const { return carousel_; }

  async::Future<void> loadMoreLinks();
  void reloadMoreLinks();
  async::Future<void> refreshMoreLinks();
  // A pull at the content's top: a load and the banners again, without the refresh's limit.
  async::Future<void> pullMoreLinks();
  void openMoreLink(const MoreLinkItem& item);

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  void fillContent();
  QWidget* tile(const MoreLinkItem& item, int width, QWidget* parent);
  bool shown() const { return isVisible(); }
  int contentWidth() const;

  Options o_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool started_ = false;
  bool loading_ = true;
  bool initializing_ = true;
  std::optional<MoreLinks> links_;
  std::optional<std::string> error_;
  std::vector<CarouselItem> banners_;
  std::optional<Int> lastRefresh_;
  int columns_ = 0;
  int laidOutWidth_ = -1;
  QStackedWidget* stack_ = nullptr;
  QLabel* errorText_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  BannerCarousel* carousel_ = nullptr;
  QNetworkAccessManager network_;
};

}  // namespace tessik::app::more
