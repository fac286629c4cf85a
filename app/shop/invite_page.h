#pragma once

// The invitations page: the user's invite codes (create, copy as a link, share as a QR image
// saved to PNG), the invite statistics, the balances with the commission withdrawal and
// transfer, and the commission records, first loaded when their tab is opened.
//
// Threads: the event loop's thread.

#include <QPushButton>
#include <QTabWidget>
#include <QWidget>
#include <memory>

#include "panel/panel_replies.h"
#include "shop/shop_services.h"

namespace tessik::app::shop {

class InvitePage : public QWidget {
 public:
  InvitePage(ShopServices services, controls::ModalAnswer<bool> answer, QWidget* parent = nullptr);
  ~InvitePage() override;

  bool inviteLoading() const { return inviteLoading_; }
  const std::optional<panel::InviteCodeResponse>& inviteData() const { return inviteData_; }
  const std::optional<panel::CommissionRecordsResponse>& records() const { return records_; }
  QPushButton* createButton() const { return create_; }
  QPushButton* withdrawButton() const { return withdraw_; }
  QPushButton* transferButton() const { return transfer_; }
  QTabWidget* tabs() const { return tabs_; }

  void loadInviteData();
  void loadCommissionRecords();
  void createInviteCodeThrottled();
  void copyInviteLink(const std::string& code);
  void showInviteQrDialog(const std::string& code);
  void startWithdraw();
  void startTransfer();

 private:
  async::Future<void> loadInviteFlow();
  async::Future<void> loadRecordsFlow();
  async::Future<void> createFlow();
  async::Future<void> withdrawFlow();
  async::Future<void> transferFlow();
  async::Future<void> qrFlow(std::string code);
  void render();
  void snack(const QString& text, int ms = 4000);

  ShopServices s_;
  controls::ModalAnswer<bool> answer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool inviteLoading_ = true;
  std::optional<std::string> inviteError_;
  std::optional<panel::InviteCodeResponse> inviteData_;
  std::optional<panel::UserInfo> userInfo_;
  bool commissionLoading_ = false;
  std::optional<std::string> commissionError_;
  std::optional<panel::CommissionRecordsResponse> records_;
  std::optional<Int> lastCreateAt_, lastWithdrawAt_, lastTransferAt_;
  bool withdrawBusy_ = false, transferBusy_ = false;
  int tabIndex_ = 0;
  QWidget* body_ = nullptr;
  QWidget* content_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QPushButton* create_ = nullptr;
  QPushButton* withdraw_ = nullptr;
  QPushButton* transfer_ = nullptr;
};

// The page over `context` (the account centre's entry), 450 wide.
void openInvitePage(QWidget* context, const ShopServices& services);

}  // namespace tessik::app::shop
