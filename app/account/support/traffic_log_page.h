#pragma once

// "Traffic detail": the signed-in user's traffic per day as the panel records it: upload,
// download, their total and the rate multiplier the panel applied.
//
// Threads: the event loop's thread.

#include <QToolButton>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/support/support_records.h"
#include "account/support/support_services.h"
#include "core/async.h"

namespace tessik::app::support {

class TrafficLogPage : public QWidget {
 public:
  explicit TrafficLogPage(SupportServices services, QWidget* parent = nullptr);
  ~TrafficLogPage() override;

  async::Future<void> loadTrafficLog();
  // The title bar's Refresh: the load, then the indicator stays 500 ms more.
  async::Future<void> refreshTrafficLog();

  bool loading() const { return loading_; }
  bool refreshing() const { return refreshing_; }
  const std::optional<std::string>& errorText() const { return error_; }
  const std::vector<TrafficLog>& records() const { return records_; }
  QToolButton* refreshButton() const { return refresh_; }

 private:
  void render();

  SupportServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<TrafficLog> records_;
  bool loading_ = true;
  std::optional<std::string> error_;
  bool refreshing_ = false;
  QWidget* body_ = nullptr;
  QToolButton* refresh_ = nullptr;
};

void openTrafficLog(QWidget* context, const SupportServices& s);

}  // namespace tessik::app::support
